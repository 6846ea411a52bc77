// Times and numbers as a Japanese reader expects them.

// The API sends UTC times as ISO text, with or without a zone; shown in the computer's time.
export function formatTime(iso) {
  if (!iso) return "—";
  const text = /[zZ]|[+-]\d\d:?\d\d$/.test(iso) ? iso : iso.replace(" ", "T") + "Z";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString("ja-JP", { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}

// Characters as a person counts them (code points, so an emoji or a rare kanji is one).
export function charCount(text) {
  return [...(text || "")].length;
}

export function todayText() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}
