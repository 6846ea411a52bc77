// Small DOM helpers shared by the screens.

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") el.className = v;
    else if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
    else if (k === "dataset") Object.assign(el.dataset, v);
    else if (v === true) el.setAttribute(k, "");
    else el.setAttribute(k, String(v));
  }
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export function alertBox(kind, message) {
  return h("div", { class: `alert ${kind}`, role: kind === "error" ? "alert" : "status" }, message);
}

// Shows a message in a slot, replacing what was there (null clears it).
export function show(slot, kind, message) {
  slot.replaceChildren();
  if (message) slot.append(alertBox(kind, message));
}

export function toast(kind, message, ms = 4000) {
  const box = document.getElementById("toast");
  const el = alertBox(kind, message);
  box.append(el);
  setTimeout(() => el.remove(), ms);
}

export function field(label, input, { required = false, help } = {}) {
  return h("label", { class: "field" }, h("span", { class: required ? "req" : "" }, label), input, help ? h("small", { class: "muted" }, help) : null);
}

export function panel(title, ...children) {
  return h("section", { class: "panel" }, h("h2", {}, title), ...children);
}

// Runs an async action with the button disabled; failures are shown in `slot`. Afterwards the
// button is enabled again unless `stillDisabled()` says there is nothing left to do with it.
export async function busy(button, slot, action, stillDisabled = () => false) {
  button.disabled = true;
  if (slot) show(slot, null, null);
  try {
    return await action();
  } catch (e) {
    if (slot) show(slot, "error", e.message);
    else toast("error", e.message);
    return undefined;
  } finally {
    button.disabled = stillDisabled();
  }
}

// Opens a file or folder with the computer's default application (desktop window only).
// The desktop launcher provides window.DesktopApi.open_path(path) -> Promise<boolean>.
export async function openPath(path) {
  if (window.DesktopApi && typeof window.DesktopApi.open_path === "function") {
    return Boolean(await window.DesktopApi.open_path(path));
  }
  return false;
}

export function canOpenPaths() {
  return Boolean(window.DesktopApi && typeof window.DesktopApi.open_path === "function");
}
