// Times and numbers as a Japanese reader expects them.

// Dates on screen are in the zone of the settings (`timezone`, Japan time unless the user chose
// another), whatever zone the computer is set to; stored times stay UTC. The shell sets the zone
// from the server before the first screen is drawn and again whenever the settings change.
let zone = "Asia/Tokyo";
let formats = null;

export function setZone(name) {
  if (!name || name === zone) return;
  try {
    new Intl.DateTimeFormat("ja-JP", { timeZone: name });
  } catch {
    return; // a zone this browser does not know keeps the previous one
  }
  zone = name;
  formats = null;
}

function format(kind) {
  if (!formats) {
    const parts = { timeZone: zone, year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" };
    formats = {
      minutes: new Intl.DateTimeFormat("ja-JP", parts),
      seconds: new Intl.DateTimeFormat("ja-JP", { ...parts, second: "2-digit" }),
      day: new Intl.DateTimeFormat("en-US", { timeZone: zone, year: "numeric", month: "2-digit", day: "2-digit" }),
    };
  }
  return formats[kind];
}

// The API sends UTC times as ISO text ("2025-03-10 10:00:00.123456" or with "T"), with or
// without a zone; a time without one is UTC.
function parse(iso) {
  let text = String(iso).replace(" ", "T").replace(/\.(\d{3})\d*/, ".$1");
  if (!/([zZ]|[+-]\d\d:?\d\d)$/.test(text)) text += "Z";
  return new Date(text);
}

// The zone's name as headers say it: 「日本時間」 for Japan, else the zone's own name.
export function zoneLabel() {
  return zone === "Asia/Tokyo" ? "日本時間" : zone;
}

// "12/18（木）9:00": a moment ahead, as a sentence says it.
export function formatWhen(iso) {
  if (!iso) return "—";
  const d = parse(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat("ja-JP", { timeZone: zone, month: "numeric", day: "numeric", weekday: "short", hour: "numeric", minute: "2-digit", hourCycle: "h23" })
      .formatToParts(d)
      .map((p) => [p.type, p.value]),
  );
  return `${parts.month}/${parts.day}（${parts.weekday}）${parts.hour}:${parts.minute}`;
}

// A date as people type it (2025/3/31, 2025-03-31, full-width digits) in the one form the
// server reads; null for anything that is no date.
export function dateInput(text) {
  const t = String(text || "")
    .trim()
    .replace(/[０-９]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0xfee0))
    .replace(/[／]/g, "/");
  const m = /^(\d{4})[/-](\d{1,2})[/-](\d{1,2})$/.exec(t);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(Date.UTC(y, mo - 1, d));
  if (date.getUTCFullYear() !== y || date.getUTCMonth() !== mo - 1 || date.getUTCDate() !== d) return null;
  return `${m[1]}-${String(mo).padStart(2, "0")}-${String(d).padStart(2, "0")}`;
}

// "2025/03/10 19:00"; "—" when absent, the text itself when it is no time.
export function formatTime(iso) {
  if (!iso) return "—";
  const d = parse(iso);
  return Number.isNaN(d.getTime()) ? iso : format("minutes").format(d);
}

// "2025/03/10 19:00:00", for records where the second matters.
export function formatTimeSeconds(iso) {
  if (!iso) return "—";
  const d = parse(iso);
  return Number.isNaN(d.getTime()) ? iso : format("seconds").format(d);
}

// Characters as a person counts them (code points, so an emoji or a rare kanji is one).
export function charCount(text) {
  return [...(text || "")].length;
}

// Today's date in the settings' zone as YYYY-MM-DD.
export function todayText() {
  const parts = Object.fromEntries(
    format("day")
      .formatToParts(new Date())
      .map((p) => [p.type, p.value]),
  );
  return `${parts.year}-${parts.month}-${parts.day}`;
}
