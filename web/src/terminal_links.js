// The links of one terminal line: web addresses (http, https) and paths of
// files under the open project, absolute or relative to the shell's folder,
// with an optional ":line" or ":line:column" after them (left out of the path
// opened). Each link: {kind: "url" | "file", start, text, target}, start and
// text as offsets into the line's text.

const URL_RE = /\bhttps?:\/\/[^\s<>"'`]+/g;
// A path: absolute, "./", "../" or a relative one with at least one folder.
const PATH_RE = /(?:\.{1,2}\/|\/)?[\w.@+~-]+(?:\/[\w.@+~-]+)+\/?|\/[\w.@+~-]+/g;
// Punctuation that closes a sentence or a quote rather than the link.
const TRAILING = /[.,;:!?'")\]}>]+$/;

// "." and ".." resolved; null for a path that climbs above "/".
export function normalizePath(path) {
  const out = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (!out.length) return null;
      out.pop();
    } else out.push(part);
  }
  return "/" + out.join("/");
}

function under(root, path) {
  const r = root.replace(/\/+$/, "");
  return path === r || path.startsWith(r + "/");
}

function trimUrl(text) {
  const count = (c) => text.split(c).length - 1;
  while (/[.,;:!?'")\]}>]$/.test(text)) {
    // A closing parenthesis the address opened stays ("..._(disambiguation)").
    if (text.endsWith(")") && count("(") >= count(")")) break;
    text = text.slice(0, -1);
  }
  return text;
}

// `project`: the open project's folder (no file links without one); `cwd`: the
// shell's folder, for relative paths (the project's when unknown).
export function findLinks(line, { project, cwd } = {}) {
  const links = [];
  const taken = [];
  for (const m of line.matchAll(URL_RE)) {
    const text = trimUrl(m[0]);
    if (!/^https?:\/\/[^/]/.test(text)) continue;
    links.push({ kind: "url", start: m.index, text, target: text });
    taken.push([m.index, m.index + m[0].length]);
  }
  if (project && project.startsWith("/")) {
    const base = cwd && cwd.startsWith("/") ? cwd : project;
    for (const m of line.matchAll(PATH_RE)) {
      const start = m.index;
      if (taken.some(([a, b]) => start < b && start + m[0].length > a)) continue;
      // Part of a longer word (a@b/c, x=y/z is fine: "=" is not a path character).
      const before = start > 0 ? line[start - 1] : "";
      if (before && /[\w.@+~/:-]/.test(before)) continue;
      let text = m[0].replace(TRAILING, "");
      // The ":line:column" a compiler or grep prints after a path.
      const place = line.slice(start + m[0].length).match(/^:\d+(?::\d+)?/);
      if (place && text === m[0]) text += place[0];
      const path = text.replace(/:\d+(?::\d+)?$/, "").replace(/\/+$/, "");
      if (path.startsWith("~")) continue;
      const target = normalizePath(path.startsWith("/") ? path : `${base}/${path}`);
      if (!target || !under(project, target)) continue;
      links.push({ kind: "file", start, text, target });
    }
  }
  return links.sort((a, b) => a.start - b.start);
}
