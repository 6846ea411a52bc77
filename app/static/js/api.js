// Talks to the local server. Every refusal comes back as {"detail": ...}; this module turns it
// into one Japanese sentence the screens can show as it is.

export class ApiError extends Error {
  constructor(status, message, detail, code = null) {
    super(message);
    this.status = status;
    this.detail = detail;
    // The stable reason code some refusals carry beside their text ("duplicate.unknown", ...).
    this.code = code;
  }
}

const WHOLE_REQUEST = "入力内容";
// Members whose own names would otherwise be shown in English.
const FIELD_NAMES = { body: "本文", subject: "件名" };

// A 422 answer lists each faulty member; show them as "項目: 理由" lines. The first element of
// a location says where the member was (the request body, the query), not which member it is.
export function describeDetail(detail) {
  if (typeof detail === "string") return detail;
  if (Array.isArray(detail)) {
    return detail
      .map((e) => {
        const loc = Array.isArray(e.loc) ? e.loc.slice(e.loc[0] === "body" || e.loc[0] === "query" ? 1 : 0) : [];
        const name = loc.length ? loc.map((x) => FIELD_NAMES[x] || x).join(".") : WHOLE_REQUEST;
        return `${name}: ${e.msg}`;
      })
      .join("\n");
  }
  if (detail && typeof detail === "object") return JSON.stringify(detail);
  return "不明なエラーです";
}

// While the team's shared database cannot be reached, every screen says so above its content,
// until the emergency stop's state (read from the database every few seconds) comes through again.
const TEAM_UNREACHABLE = "storage.team_unreachable";
// Once a screen shows copies, the banner says from when, whatever other requests answer.
let showingCopy = false;
function teamBanner(text, copy = false) {
  const el = typeof document !== "undefined" ? document.getElementById("team-db-banner") : null;
  if (!el) return;
  if (text && !copy && showingCopy) return;
  showingCopy = Boolean(text) && copy;
  el.hidden = !text;
  el.textContent = text || "";
}

function copyNotice(readAt) {
  const hhmm = `${readAt.getHours()}:${String(readAt.getMinutes()).padStart(2, "0")}`;
  return (
    "チームで共有するデータベース（PostgreSQL）に接続できません。" +
    `表示は ${hhmm} 時点の内容です（このパソコンに一時的に残した写し）。変更と送信はできません。`
  );
}

export async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError(0, "サーバに接続できません。Voramo が起動しているか確認してください。", null);
  }
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = text;
  }
  if (!res.ok) {
    const detail = data && typeof data === "object" && "detail" in data ? data.detail : data;
    const prefix = res.status === 422 ? "入力内容を確認してください:\n" : "";
    const code = data && typeof data === "object" && typeof data.code === "string" ? data.code : null;
    if (code === TEAM_UNREACHABLE) teamBanner(describeDetail(detail));
    throw new ApiError(res.status, prefix + describeDetail(detail), detail, code);
  }
  // While the team's database cannot be reached, reads of records may come from the copy this
  // desktop kept of their last answer; the header says when that answer was read.
  const copyOf = Number(res.headers.get("X-Voramo-Copy-Read-At"));
  if (copyOf > 0) teamBanner(copyNotice(new Date(copyOf * 1000)), true);
  // The stop's state is read from the database every few seconds: its answer says the database is back.
  else if (path.startsWith("/api/emergency-stop")) teamBanner(null);
  return data;
}

export const get = (path) => api("GET", path);
export const post = (path, body) => api("POST", path, body === undefined ? {} : body);
export const put = (path, body) => api("PUT", path, body);
export const del = (path) => api("DELETE", path);
