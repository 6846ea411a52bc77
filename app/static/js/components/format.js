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
