// The page's own logic, free of the DOM so node's test runner covers it.

// --- git badges -------------------------------------------------------------

// The letters the common editors show: U is an untracked file, ! a conflict.
const BADGE = { modified: "M", added: "A", deleted: "D", renamed: "R", copied: "C", typechange: "T", conflict: "!", untracked: "U" };

// One badge per changed path (relative to the repository root) with its letter
// and where the change is (staged, in the working tree), and a mark on every
// folder above a change so a collapsed folder still shows it.
export function gitBadges(status) {
  const files = new Map();
  const folders = new Set();
  if (!status || !status.isRepo) return { files, folders };
  for (const c of status.changes || []) {
    const path = c.path.replace(/\/$/, "");
    const known = c.status in BADGE;
    files.set(path, {
      letter: known ? BADGE[c.status] : "M",
      status: known ? c.status : "modified",
      staged: !!c.staged,
      worktree: !!c.worktree,
      original: c.original ?? null,
    });
    const parts = path.split("/");
    for (let i = 1; i < parts.length; i++) folders.add(parts.slice(0, i).join("/"));
  }
  return { files, folders };
}

// The words of a badge's tooltip: {key, vars} of its state, and where the
// change lies ("staged", "worktree" or both) for a tracked file.
export function badgeTooltip(badge) {
  if (!badge) return [];
  if (badge.status === "inside") return [{ key: "git.inside" }];
  const out = [{ key: `git.status.${badge.status}` }];
  if (badge.original) out.push({ key: "git.from", vars: { path: badge.original } });
  if (badge.status !== "untracked" && badge.status !== "conflict") {
    if (badge.staged) out.push({ key: "git.staged" });
    if (badge.worktree) out.push({ key: "git.worktree" });
  }
  return out;
}

// Entries the tree leaves out: git's own folder (still opened by its path).
export function shownInTree(entry) {
  return entry?.name !== ".git";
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

const IMAGE = new Set(["png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "avif", "heic", "tif", "tiff"]);
const OFFICE = new Set(["doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "rtf"]);
const PAGE = new Set(["pdf"]);
// Text files the preview can also draw, opened in the editor with it beside.
const PREVIEWED_TEXT = new Set(["html", "htm", "svg"]);

export function extensionOf(path) {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
}

// "image", "office", "page" (shown by the preview scheme) or "text": every
// file that is not a picture, a document or a PDF opens in the editor (and
// one that proves binary when read is shown as such).
export function viewKind(path) {
  const ext = extensionOf(path);
  if (IMAGE.has(ext)) return "image";
  if (OFFICE.has(ext)) return "office";
  if (PAGE.has(ext)) return "page";
  return "text";
}

// A text file whose preview is offered beside its editor.
export function previewBeside(path) {
  return PREVIEWED_TEXT.has(extensionOf(path));
}

// Whether a preview address is drawn by the web view's PDF viewer, which
// needs its scripts in the frame's own origin.
export function isPdfUrl(url) {
  const path = String(url ?? "").split(/[?#]/)[0];
  return extensionOf(decodeURIComponent(path.slice(path.lastIndexOf("/") + 1))) === "pdf";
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

// The file before a unified diff, from the file after it: each hunk undone in
// place. Null when the text does not match the diff (it changed since).
export function textBeforeDiff(after, diff) {
  const lines = diffLines(diff);
  const hunks = [];
  for (const l of lines) {
    if (l.kind === "hunk") {
      const m = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/.exec(l.text);
      if (!m) return null;
      hunks.push({ newStart: Number(m[3]), newCount: m[4] == null ? 1 : Number(m[4]), body: [] });
    } else if (hunks.length && (l.kind === "add" || l.kind === "del" || l.kind === "ctx")) {
      hunks.at(-1).body.push(l);
    } else if (hunks.length && l.text.startsWith("\\")) {
      hunks.at(-1).body.push({ kind: "nonewline" });
    }
  }
  // An empty file has no last line to lack its newline.
  const endsWithNewline = after === "" || after.endsWith("\n");
  const src = after === "" ? [] : (endsWithNewline ? after.slice(0, -1) : after).split("\n");
  const out = [];
  let at = 0; // next line of `src` not yet copied
  let oldLacksNewline = false; // a removed or kept last line had none
  let newLacksNewline = false; // an added last line has none
  for (const h of hunks) {
    const start = h.newCount === 0 ? h.newStart : h.newStart - 1;
    if (start < at || start > src.length) return null;
    out.push(...src.slice(at, start));
    at = start;
    let last = null;
    for (const l of h.body) {
      if (l.kind === "nonewline") {
        if (last === "del" || last === "ctx") oldLacksNewline = true;
        if (last === "add") newLacksNewline = true;
        continue;
      }
      const text = l.text.slice(1);
      if (l.kind === "ctx" || l.kind === "add") {
        if (src[at] !== text) return null;
        at++;
      }
      if (l.kind === "ctx" || l.kind === "del") out.push(text);
      last = l.kind;
    }
  }
  out.push(...src.slice(at));
  if (out.length === 0) return "";
  const oldEndsWithNewline = oldLacksNewline ? false : newLacksNewline || endsWithNewline;
  return out.join("\n") + (oldEndsWithNewline ? "\n" : "");
}

// The lines of a text inside merge conflict blocks, each with its part:
// "marker" lines (<<<<<<<, |||||||, =======, >>>>>>>), "ours", "base" and
// "theirs". Line numbers count from 1; a block left open is not marked.
export function conflictLines(text) {
  const lines = String(text ?? "").split("\n");
  const out = [];
  let block = null; // {lines, part}
  lines.forEach((line, i) => {
    const n = i + 1;
    if (/^<{7}(?: |$)/.test(line)) {
      block = { lines: [{ n, part: "marker", side: "ours" }], part: "ours" };
      return;
    }
    if (!block) return;
    if (/^\|{7}(?: |$)/.test(line) && block.part === "ours") {
      block.lines.push({ n, part: "marker", side: "base" });
      block.part = "base";
    } else if (/^={7}$/.test(line) && block.part !== "theirs") {
      block.lines.push({ n, part: "marker", side: "separator" });
      block.part = "theirs";
    } else if (/^>{7}(?: |$)/.test(line) && block.part === "theirs") {
      block.lines.push({ n, part: "marker", side: "theirs" });
      out.push(...block.lines);
      block = null;
    } else {
      block.lines.push({ n, part: block.part });
    }
  });
  return out;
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

// Figures older than the notch's idle refresh period say their age in the
// strip itself: their age in ms, else null (fresh, or never fetched).
export const OLD_FIGURES_MS = 300000;
export function oldFiguresAge(snapshot, now) {
  const at = snapshot?.fetchedAtMs;
  if (typeof at !== "number" || !(at > 0)) return null;
  return now - at > OLD_FIGURES_MS ? now - at : null;
}

// The windows a profile shows in the strip: the headline first, then the
// weekly one when it is another window.
export function shownWindows(snapshot) {
  const head = headlineWindow(snapshot);
  if (!head) return [];
  const weekly = (snapshot.windows || []).find((w) => w.id === snapshot.weeklyId);
  return weekly && weekly !== head ? [head, weekly] : [head];
}

// How a window is named: {key, count?} of a page text for the kind words the
// core puts in `label`, or {raw} for any other label (a model's name).
export function windowLabel(w) {
  const label = w?.label ?? "";
  const kinds = { session: "limit.session", weeklyAll: "limit.weeklyAll", perModel: "limit.perModel", longWindow: "limit.long" };
  if (kinds[label]) return { key: kinds[label] };
  if (label === "duration") {
    const ms = w.durationMs;
    if (typeof ms !== "number" || ms < 1000) return { key: "limit.session" };
    if (ms < 3600000) return { key: "limit.minutes", count: Math.floor(ms / 60000) };
    if (ms < 86400000) return { key: "limit.hours", count: Math.floor(ms / 3600000) };
    const days = Math.floor(ms / 86400000);
    if (days === 7) return { key: "limit.weekly" };
    if (days === 30) return { key: "limit.monthly" };
    return { key: "limit.days", count: days };
  }
  return { raw: label };
}

// When a window resets, after the notch's reset-time preference: "remaining"
// always counts down; "automatic" counts down within a day and names the
// clock time (and the date past a day) beyond. {kind:"in", ms} or {kind:"at", date, sameDay}.
export function resetWhen(resetsAtMs, now, format) {
  if (typeof resetsAtMs !== "number" || !Number.isFinite(resetsAtMs)) return null;
  const left = resetsAtMs - now;
  if (format === "remaining" || left < 86400000) return { kind: "in", ms: Math.max(0, left) };
  return { kind: "at", date: new Date(resetsAtMs) };
}

// The notch preferences' profile list for the editor: every known profile in
// the preferences' order (listed ids first, an id listed twice at its last
// place), each with its stored preference or the default one.
export function notchProfileRows(allProfiles, prefs) {
  const order = prefs?.order || [];
  const position = new Map();
  order.forEach((id, i) => position.set(id, i));
  const rows = (allProfiles || []).map((p, i) => ({
    id: p.id,
    label: p.label,
    provider: p.provider,
    duplicate: !!p.duplicate,
    pref: { enabled: true, alias: null, muted: false, ...(prefs?.profiles?.[p.id] || {}) },
    index: i,
  }));
  rows.sort((a, b) => {
    const pa = position.get(a.id), pb = position.get(b.id);
    if (pa !== undefined && pb !== undefined) return pa - pb;
    if (pa !== undefined) return -1;
    if (pb !== undefined) return 1;
    return a.index - b.index;
  });
  return rows;
}

// The notch preferences with one profile's preference changed and the order
// written out as the editor shows it.
export function withProfilePref(prefs, rows, id, change) {
  const profiles = { ...(prefs?.profiles || {}) };
  const row = rows.find((r) => r.id === id);
  const current = profiles[id] || row?.pref || { enabled: true, alias: null, muted: false };
  const next = { ...current, ...change };
  if (typeof next.alias === "string" && next.alias.trim() === "") next.alias = null;
  profiles[id] = { enabled: !!next.enabled, alias: next.alias ?? null, muted: !!next.muted };
  return { ...prefs, profiles, order: rows.map((r) => r.id) };
}

// The order with the profile at `index` moved one place up (-1) or down (+1).
export function moveProfile(prefs, rows, index, step) {
  const to = index + step;
  if (index < 0 || index >= rows.length || to < 0 || to >= rows.length) return prefs;
  const ids = rows.map((r) => r.id);
  [ids[index], ids[to]] = [ids[to], ids[index]];
  return { ...prefs, order: ids };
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

// --- remote access ----------------------------------------------------------

// What a "tunnel://state" payload says: the supervisor's state word
// ({event:"tunnel.state", data:{state}}) or the sidecar's network state
// ({event:"net.state", data:{state, desktop, listen}}).
export function tunnelEvent(payload) {
  const data = payload?.data;
  if (!data || typeof data !== "object") return {};
  if (payload.event === "tunnel.state") return typeof data.state === "string" ? { supervisor: data.state } : {};
  if (payload.event === "net.state") {
    const net = {};
    for (const k of ["state", "desktop", "listen"]) if (k in data) net[k] = data[k];
    return { net };
  }
  return {};
}

// The pairing requests waiting for an answer after a "tunnel://pair" payload,
// and what to tell the user: "pair.request" adds one, its "pair.completed" or
// "pair.refused" (refusal or time-out) removes it, "pair.burnt" says the code
// died of wrong tries.
export function pairRequestsAfterEvent(requests, payload) {
  const data = payload?.data || {};
  const id = typeof data.requestId === "string" ? data.requestId : null;
  const drop = (list) => (id ? list.filter((r) => r.requestId !== id) : list);
  switch (payload?.event) {
    case "pair.request":
      if (!id) return { requests, note: null };
      return { requests: [...drop(requests), { requestId: id, name: String(data.name ?? ""), address: String(data.address ?? "") }], note: null };
    case "pair.refused":
      return { requests: drop(requests), note: data.reason === "timeout" ? { key: "remote.requestTimedOut" } : { key: "remote.refused" } };
    case "pair.completed":
      return { requests: drop(requests), note: null };
    case "pair.burnt":
      return { requests, note: { key: "remote.burnt", args: { n: Number(data.wrongTries) || 5 } }, codeGone: true };
    default:
      return { requests, note: null };
  }
}

// What a "tunnel://devices" payload changes: the device list is read again
// after "devices.changed"; a phone's session marks its device online until
// it closes. `online` maps the set of online device ids to the next one.
export function devicesAfterEvent(payload) {
  const id = payload?.data?.deviceId;
  switch (payload?.event) {
    case "devices.changed":
      return { reload: true, online: payload.data?.revoked && id ? (s) => without(s, id) : null };
    case "session.opened":
      return { reload: false, online: id ? (s) => new Set([...s, id]) : null };
    case "session.closed":
      return { reload: true, online: id ? (s) => without(s, id) : null };
    default:
      return { reload: false, online: null };
  }
}

function without(set, id) {
  const next = new Set(set);
  next.delete(id);
  return next;
}

// Whether an update answer says this build was made without the updater's
// settings (no public key, no endpoints): then no check can ever work, and the
// page says so instead of offering one.
export function updatesNotSetUp(reason) {
  return /^this build has no update (public key|endpoints)\b/.test(String(reason ?? ""));
}

// The sidecar words its notes on each way in as text of its own: the notes it
// is known to give are shown in the page's language by their code; any other
// note is shown as it came.
const SIDECAR_NOTES = [
  ["phone.lan", /^O telefone precisa estar na mesma rede local\./],
  ["phone.tor", /^O telefone precisa de um navegador com tor\b/],
  ["phone.loopback", /^Só este computador alcança este endereço\b/],
  ["tor.noOnion", /^O tor ainda não publicou o endereço \.onion\.?$/],
  ["phone.tailnet", /^O telefone precisa do Tailscale ligado\b/],
  ["tailnet.noHttps", /^Os certificados HTTPS não estão ativados nesta tailnet\b/],
];

// The tailnet client's failures have a hint of what to do on this computer.
const TAILNET_HINTS = new Set([
  "tailnet_missing",
  "tailnet_daemon",
  "tailnet_logged_out",
  "tailnet_stopped",
  "tailnet_not_ready",
  "tailnet_serve_denied",
  "tailnet_no_https",
  "tailnet_port_taken",
  "tailnet_timeout",
  "tailnet_invalid",
  "tailnet_failed",
]);
export function tailnetHint(error) {
  const code = error && typeof error === "object" ? error.code : null;
  return typeof code === "string" && TAILNET_HINTS.has(code) ? `remote.hint.${code}` : null;
}

// Whether the computer has a tailnet client to offer that way ("none" without one).
export function hasTailnetClient(status) {
  const v = status?.tailscale;
  return typeof v === "string" && v !== "" && v !== "none";
}

export function sidecarNote(note) {
  if (note && typeof note === "object" && typeof note.code === "string") return { code: note.code };
  const text = String(note ?? "");
  for (const [code, pattern] of SIDECAR_NOTES) if (pattern.test(text)) return { code };
  return { raw: text };
}
