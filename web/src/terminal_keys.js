// What a key does before the terminal sees it: the Linux terminals' copy and
// paste keys, and find. Null for every other key.
export function keyAction(e) {
  if (e.type !== "keydown" || e.altKey || e.metaKey) return null;
  const code = e.code || "";
  if (e.ctrlKey && e.shiftKey && code === "KeyC") return "copy";
  if (e.ctrlKey && e.shiftKey && code === "KeyV") return "paste";
  if (e.ctrlKey && e.shiftKey && code === "KeyF") return "find";
  if (code === "Insert" && e.ctrlKey && !e.shiftKey) return "copy";
  if (code === "Insert" && e.shiftKey && !e.ctrlKey) return "paste";
  return null;
}
