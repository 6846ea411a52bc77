// The companies chosen for a new campaign, handed from the company list or a search to the
// campaign screen. Kept for the browser tab only, so a reload does not lose the choice.
const KEY = "voramo.campaign.draft";

// origin: a short Japanese phrase naming where the companies came from.
export function setDraftCompanies(ids, origin) {
  const unique = [...new Set(ids.map(Number).filter((n) => Number.isInteger(n) && n > 0))];
  sessionStorage.setItem(KEY, JSON.stringify({ ids: unique, origin }));
}

export function draftCompanies() {
  try {
    const d = JSON.parse(sessionStorage.getItem(KEY) || "null");
    if (d && Array.isArray(d.ids) && d.ids.length) return { ids: d.ids, origin: String(d.origin || "") };
  } catch {
    // a damaged entry is dropped below
  }
  sessionStorage.removeItem(KEY);
  return null;
}

export function clearDraftCompanies() {
  sessionStorage.removeItem(KEY);
}
