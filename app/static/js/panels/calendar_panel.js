// The business calendar panel of 10. システム設定: the time zone that working days and hours
// are judged in, the company breaks, and the next days on which nothing is sent.
import { get, put } from "../api.js";
import { h, panel, field, show, busy, toast } from "../ui.js";

const ZONES = ["Asia/Tokyo", "UTC", "Asia/Seoul", "Asia/Shanghai", "Asia/Singapore", "Europe/London", "America/New_York", "America/Los_Angeles"];
const SHOWN_DAYS = 10;
// Enough days ahead that ten non-working days are always among them.
const LOOKAHEAD_DAYS = 120;

function weekdayOf(date) {
  const [y, m, d] = date.split("-").map(Number);
  return "日月火水木金土"[new Date(Date.UTC(y, m - 1, d)).getUTCDay()];
}

function upcomingList() {
  const box = h("div", { id: "non-working" }, h("p", { class: "muted" }, "読み込み中…"));
  get(`/api/calendar/non-working?days=${LOOKAHEAD_DAYS}`)
    .then((r) => {
      const days = r.days.slice(0, SHOWN_DAYS);
      if (!days.length) {
        box.replaceChildren(h("p", { class: "muted" }, "この先しばらく、送信しない日はありません。"));
        return;
      }
      box.replaceChildren(
        h(
          "table",
          { class: "data", id: "non-working-table" },
          h("thead", {}, h("tr", {}, h("th", {}, "日付"), h("th", {}, "送信しない理由"))),
          h(
            "tbody",
            {},
            days.map((d) => h("tr", {}, h("td", { class: "nowrap" }, `${d.date.replaceAll("-", "/")}（${weekdayOf(d.date)}）`), h("td", {}, d.reason))),
          ),
        ),
      );
    })
    .catch((e) => box.replaceChildren(h("div", { class: "alert error" }, e.message)));
  return box;
}

export function calendarPanel(ctx) {
  const app = ctx.settings.app;
  const cal = Object.assign({ holidays: true, year_end_break: true, obon_break: false }, app.calendar || {});
  const zone = h("input", { type: "text", id: "cal-timezone", value: app.timezone || "Asia/Tokyo", list: "cal-zones", size: 24 });
  const zones = h("datalist", { id: "cal-zones" }, ZONES.map((z) => h("option", { value: z })));
  const holidays = h("input", { type: "checkbox", id: "cal-holidays" });
  holidays.checked = cal.holidays !== false;
  const yearEnd = h("input", { type: "checkbox", id: "cal-year-end" });
  yearEnd.checked = Boolean(cal.year_end_break);
  const obon = h("input", { type: "checkbox", id: "cal-obon" });
  obon.checked = Boolean(cal.obon_break);
  const msg = h("div");
  const save = h("button", { class: "primary", id: "cal-save" }, "営業カレンダーを保存");
  save.addEventListener("click", () =>
    busy(save, msg, async () => {
      await put("/api/settings", {
        settings: { timezone: zone.value.trim(), calendar: { holidays: holidays.checked, year_end_break: yearEnd.checked, obon_break: obon.checked } },
      });
      toast("ok", "営業カレンダーを保存しました");
      await ctx.reload();
    }),
  );
  return panel(
    "営業カレンダー",
    h(
      "p",
      { class: "help" },
      "稼働日と稼働時間は、このパソコンの時刻ではなく下のタイムゾーン（既定は日本時間）で判定します。日本の祝日（振替休日・国民の休日を含む）と休業期間には送信しません。",
    ),
    h("div", { class: "row" }, field("タイムゾーン（IANA 名）", zone), zones),
    h(
      "div",
      { class: "days", style: "margin-top:8px" },
      h("label", {}, holidays, "日本の祝日は送信しない"),
      h("label", {}, yearEnd, "年末年始（12/29〜1/3）は送信しない"),
      h("label", {}, obon, "お盆（8/13〜8/16）は送信しない"),
    ),
    h("div", { class: "row", style: "margin-top:12px" }, save),
    msg,
    h("h3", {}, `今後の送信しない日（${SHOWN_DAYS}日分）`),
    upcomingList(),
  );
}
