// Unsaved edits on the screen: a screen registers how many it holds, and the shell asks before
// the user leaves the screen or closes the window while any are left.
const checks = new Set();

// `count()` gives the number of unsaved edits (0 or false for none). Returns the unregister.
export function guardUnsaved(count) {
  checks.add(count);
  return () => checks.delete(count);
}

export function unsavedCount() {
  let n = 0;
  for (const count of checks) {
    try {
      n += Number(count()) || 0;
    } catch {
      /* a screen already gone holds nothing */
    }
  }
  return n;
}

// Called by the shell when the screen is left.
export function clearGuards() {
  checks.clear();
}

export function leaveQuestion(n) {
  return `保存していない編集が${n > 1 ? ` ${n} 件` : ""}あります。このまま移動すると編集は失われます。移動しますか？`;
}
