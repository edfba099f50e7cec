// The page's own logic, free of the DOM so node's test runner covers it.

// --- git badges -------------------------------------------------------------

const BADGE = { modified: "M", added: "A", deleted: "D", renamed: "R", copied: "C", typechange: "T", conflict: "U", untracked: "U" };

// One badge letter per changed path (relative to the repository root), and a
// mark on every folder above a change so a collapsed folder still shows it.
export function gitBadges(status) {
  const files = new Map();
  const folders = new Set();
  if (!status || !status.isRepo) return { files, folders };
  for (const c of status.changes || []) {
    const path = c.path.replace(/\/$/, "");
    files.set(path, { letter: c.status === "untracked" ? "?" : BADGE[c.status] || "M", status: c.status });
    const parts = path.split("/");
    for (let i = 1; i < parts.length; i++) folders.add(parts.slice(0, i).join("/"));
  }
  return { files, folders };
}

// The path of `path` below `root`, or null when it is not below it.
export function relativeTo(root, path) {
  if (!root || !path) return null;
  const r = root.endsWith("/") ? root : root + "/";
  if (path === root || path + "/" === r) return "";
  return path.startsWith(r) ? path.slice(r.length) : null;
}

export function joinPath(dir, name) {
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

export function parentOf(path) {
  const i = path.replace(/\/+$/, "").lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

export function baseName(path) {
  const p = path.replace(/\/+$/, "");
  return p.slice(p.lastIndexOf("/") + 1) || p;
}

// A copy's default name beside its source: "a.txt" -> "a copy.txt".
export function copyName(name, word) {
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return `${name} ${word}`;
  return `${name.slice(0, dot)} ${word}${name.slice(dot)}`;
}

// A new name typed by the user must be one plain name, not a path.
export function validName(name) {
  return typeof name === "string" && name.trim() === name && name !== "" && name !== "." && name !== ".." && !name.includes("/") && !name.includes("\0");
}

// --- how a file is shown ----------------------------------------------------

const IMAGE = new Set(["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico", "avif", "heic", "tif", "tiff"]);
const OFFICE = new Set(["doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "rtf"]);
const PREVIEW = new Set(["html", "htm", "pdf"]);

export function extensionOf(path) {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
}

// "image", "office", "page" (shown by the preview scheme) or "text".
export function viewKind(path) {
  const ext = extensionOf(path);
  if (IMAGE.has(ext)) return "image";
  if (OFFICE.has(ext)) return "office";
  if (PREVIEW.has(ext)) return "page";
  return "text";
}

// A preview address for a file below a registered folder: each segment encoded.
export function previewUrl(key, relative) {
  return `preview://${key}/` + relative.split("/").map(encodeURIComponent).join("/");
}

// --- diff -------------------------------------------------------------------

// Unified diff lines with a class each: "add", "del", "hunk", "meta" or "ctx".
export function diffLines(text) {
  if (!text) return [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  let inHunk = false;
  return lines.map((line) => {
    if (line.startsWith("@@")) {
      inHunk = true;
      return { kind: "hunk", text: line };
    }
    if (!inHunk || line.startsWith("diff --git")) {
      inHunk = false;
      return { kind: "meta", text: line };
    }
    if (line.startsWith("+")) return { kind: "add", text: line };
    if (line.startsWith("-")) return { kind: "del", text: line };
    if (line.startsWith("\\")) return { kind: "meta", text: line };
    return { kind: "ctx", text: line };
  });
}

// --- saved terminals --------------------------------------------------------

// Which remembered terminals to restore: the tags the page kept that no live
// terminal carries, in the kept order, without repeats.
export function tagsToRestore(keptTags, liveTerminals) {
  const live = new Set(liveTerminals.map((t) => t.tag));
  const seen = new Set();
  const out = [];
  for (const tag of keptTags || []) {
    if (typeof tag !== "string" || tag === "" || live.has(tag) || seen.has(tag)) continue;
    seen.add(tag);
    out.push(tag);
  }
  return out;
}

// A saved record that has something to show.
export function savedHasContent(saved) {
  return !!saved && (saved.historyBytes > 0 || saved.updatedAtMs > 0);
}

// Live terminals in the order the page kept their tags; unknown ones after.
export function orderTerminals(liveTerminals, keptTags) {
  const rank = new Map((keptTags || []).map((t, i) => [t, i]));
  return [...liveTerminals].sort((a, b) => (rank.get(a.tag) ?? 1e9) - (rank.get(b.tag) ?? 1e9) || a.id - b.id);
}

// --- usage ------------------------------------------------------------------

// The window that stands for a profile: the headline, else the first.
export function headlineWindow(snapshot) {
  const windows = snapshot?.windows || [];
  return windows.find((w) => w.id === snapshot.headlineId) || windows[0] || null;
}

export function percent(fraction) {
  if (typeof fraction !== "number" || !Number.isFinite(fraction)) return null;
  return Math.round(fraction * 100);
}

// "ok", "watch" or "critical" after the notch preferences' limits.
export function usageLevel(fraction, prefs) {
  if (typeof fraction !== "number") return "ok";
  const critical = prefs?.criticalLimit ?? 0.7;
  const watch = prefs?.watchLimit ?? 0.5;
  if (fraction >= critical) return "critical";
  if (fraction >= watch) return "watch";
  return "ok";
}

// A duration in the largest whole unit: {n, unit} with unit "s", "min", "h" or "d".
export function roughDuration(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return { n: s, unit: "s" };
  const m = Math.floor(s / 60);
  if (m < 60) return { n: m, unit: "min" };
  const h = Math.floor(m / 60);
  if (h < 48) return { n: h, unit: "h" };
  return { n: Math.floor(h / 24), unit: "d" };
}

export function isStale(snapshot) {
  return snapshot?.status?.kind === "stale";
}

export function formatBytes(n) {
  if (typeof n !== "number" || !Number.isFinite(n)) return "";
  if (n < 1024) return `${n} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

// --- preferences ------------------------------------------------------------

// Sets a value at a path of keys in a copy of a JSON document.
export function setAt(doc, path, value) {
  if (path.length === 0) return value;
  const [head, ...rest] = path;
  const copy = Array.isArray(doc) ? [...doc] : { ...(doc || {}) };
  copy[head] = setAt(copy[head], rest, value);
  return copy;
}

// Splits a text field into a list (one item per line, blank lines dropped).
export function linesToList(text) {
  return String(text ?? "")
    .split("\n")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}
