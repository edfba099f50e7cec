// The editor's colours, kept apart from CodeMirror so that their contrast is
// measured without a browser: every token colour is read on the editor's
// background and on each background a line can take (the active line, a
// diff's changed lines, a conflict block's parts).

export const EDITOR_BACKGROUND = "#1b0717";
export const EDITOR_TEXT = "#f6e9f2";

// Backgrounds drawn under text, as solid colours (what the translucent ones
// come to over the editor's background).
export const LINE_BACKGROUNDS = {
  editor: EDITOR_BACKGROUND,
  gutter: "#24091f",
  activeLine: "#23101f",
  selection: "#4a2543",
  inserted: "#12301f",
  deleted: "#3a1020",
  insertedWords: "#1a4029",
  deletedWords: "#5a1a30",
  conflictOurs: "#10283a",
  conflictBase: "#2a2a14",
  conflictTheirs: "#3a1f48",
  conflictMarker: "#3b2a08",
};

// Token colours by role; the highlight style in editor.js maps the parser's
// tags onto these roles.
export const TOKEN_COLORS = {
  text: EDITOR_TEXT,
  gutterText: "#c9aebf",
  comment: "#b5a3ae",
  keyword: "#ff9ad5",
  string: "#a8e6a1",
  number: "#ffc58a",
  atom: "#ffb3a1",
  name: "#f6e9f2",
  definition: "#8fd7ff",
  function: "#9fc8ff",
  type: "#ffd88a",
  property: "#b9d4ff",
  operator: "#e6cfe0",
  punctuation: "#d9c3d3",
  tag: "#ff9ad5",
  attribute: "#ffc58a",
  heading: "#ffd1ec",
  link: "#8fd7ff",
  meta: "#d6c2ff",
  markup: "#e6cfe0",
  inserted: "#a8e6a1",
  deleted: "#ffaab8",
  invalid: "#ff9a9a",
  conflictMarker: "#ffd27a",
};

// The lowest contrast any token may have on any of those backgrounds.
export const MIN_CONTRAST = 4.5;

function channel(v) {
  const c = v / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

// Relative luminance of a "#rrggbb" colour.
export function luminance(hex) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) throw new Error(`not a #rrggbb colour: ${hex}`);
  const [r, g, b] = m.slice(1).map((h) => channel(parseInt(h, 16)));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// The contrast ratio of two colours, 1 to 21.
export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
