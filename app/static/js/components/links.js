// Links to addresses that came from outside data (a CSV, a register, a company's own pages):
// only http and https become links, opened outside this window; anything else ("javascript:",
// "file:", "data:", a bare host name) is shown as plain text.
import { h } from "../ui.js";

export function isWebUrl(url) {
  if (typeof url !== "string" || url !== url.trim() || !/^https?:\/\/[^\s]+$/i.test(url)) return false;
  try {
    const u = new URL(url);
    return (u.protocol === "http:" || u.protocol === "https:") && Boolean(u.hostname);
  } catch {
    return false;
  }
}

// The address as a link when it is a web page, else its text (or `empty` when there is none).
export function outsideLink(url, text, { cls = "", empty = "—" } = {}) {
  if (url === null || url === undefined || url === "") return typeof empty === "string" ? h("span", { class: "muted" }, empty) : empty;
  const shown = text === undefined || text === null || text === "" ? url : text;
  if (!isWebUrl(url)) return h("span", { class: ["not-link", cls].filter(Boolean).join(" "), title: `リンクにしない形式です: ${url}` }, shown);
  return h("a", { href: url, target: "_blank", rel: "noopener noreferrer", class: cls || null, title: url }, shown);
}

// A "mailto:" address built by the server for answering a reply; anything else is no link.
export function mailtoLink(url, text, attrs = {}) {
  if (typeof url !== "string" || !/^mailto:/i.test(url)) return null;
  return h("a", { ...attrs, href: url }, text);
}
