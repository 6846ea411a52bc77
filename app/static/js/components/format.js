// Times and numbers as a Japanese reader expects them.

// Dates on screen are Japan time, whatever zone the computer is set to; stored times stay UTC.
const ZONE = "Asia/Tokyo";

// The API sends UTC times as ISO text, with or without a zone.
export function formatTime(iso) {
  if (!iso) return "—";
  const text = /[zZ]|[+-]\d\d:?\d\d$/.test(iso) ? iso : iso.replace(" ", "T") + "Z";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString("ja-JP", { timeZone: ZONE, year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}

// Characters as a person counts them (code points, so an emoji or a rare kanji is one).
export function charCount(text) {
  return [...(text || "")].length;
}

// Today's date in Japan as YYYY-MM-DD.
export function todayText() {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat("en-US", { timeZone: ZONE, year: "numeric", month: "2-digit", day: "2-digit" })
      .formatToParts(new Date())
      .map((p) => [p.type, p.value]),
  );
  return `${parts.year}-${parts.month}-${parts.day}`;
}
