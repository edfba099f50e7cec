// The lighter per-line work of xterm_lines.js against xterm.js as it comes:
// the same output parsed piece by piece into two copies of xterm.js's core
// (its headless build, the same core the page's terminal runs), one lightened,
// must leave the same cells, cursor, scroll position and rows to redraw.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { lightenEvents, lightenLineReuse, scrollsToldPerPiece } from "../src/xterm_lines.js";

const require = createRequire(import.meta.url);
const modulePath = require.resolve("@xterm/headless");
const loadCopy = () => {
  delete require.cache[modulePath];
  return require("@xterm/headless").Terminal;
};
// Two copies, so that the lightened one's prototypes are not the other's.
const PlainTerminal = loadCopy();
const LightTerminal = loadCopy();

const OPTIONS = { cols: 40, rows: 8, scrollback: 30, allowProposedApi: true };

function plain() {
  const term = new PlainTerminal(OPTIONS);
  return { term, parse: (piece) => term._core._inputHandler.parse(piece) };
}

function light() {
  const term = new LightTerminal(OPTIONS);
  assert.equal(lightenEvents(term), true);
  assert.equal(lightenLineReuse(term), true);
  const parsePiece = scrollsToldPerPiece(term);
  assert.ok(parsePiece);
  return { term, parse: (piece) => parsePiece(() => term._core._inputHandler.parse(piece)) };
}

// Everything a view draws or keeps: each line's cells as stored (code, width,
// colours), its combined characters and extended attributes, its wrapping, and
// where the buffer stands.
function snapshot(term) {
  const core = term._core;
  const out = {};
  for (const name of ["normal", "alt"]) {
    const buffer = core._bufferService.buffers[name];
    const lines = [];
    for (let i = 0; i < buffer.lines.length; i++) {
      const line = buffer.lines.get(i);
      const extended = Object.entries(line._extendedAttrs).map(([x, e]) => [x, e.underlineStyle, e.underlineColor]);
      lines.push({
        text: line.translateToString(),
        wrapped: line.isWrapped,
        cells: Array.from(line._data),
        combined: { ...line._combined },
        extended,
      });
    }
    out[name] = { lines, ybase: buffer.ybase, ydisp: buffer.ydisp, x: buffer.x, y: buffer.y };
  }
  out.active = core._bufferService.buffer === core._bufferService.buffers.alt ? "alt" : "normal";
  return out;
}

// Feeds `pieces` to both, collecting the rows each piece asks to redraw and the
// public scroll events; `between(term)` runs after each piece on both.
function feedBoth(pieces, between = () => {}) {
  const runs = [plain(), light()].map((side) => {
    const refreshes = [];
    const scrolls = [];
    side.term._core._inputHandler.onRequestRefreshRows((start, end) => refreshes.push([start, end]));
    side.term.onScroll((position) => scrolls.push(position));
    for (const piece of pieces) {
      side.parse(piece);
      between(side.term);
    }
    return { ...side, refreshes, scrolls };
  });
  return runs;
}

const lines = (n, from = 0, make = (i) => `line ${i}`) =>
  Array.from({ length: n }, (_, i) => make(from + i) + "\r\n").join("");

test("output through a full scrollback leaves the same screen and asks for the same rows", () => {
  const cases = [
    ["plain lines past the scrollback", [lines(100), lines(5, 100)]],
    ["coloured lines and a coloured erase (the blank line changes)", [
      lines(50, 0, (i) => `\x1b[3${i % 8}m${i}\x1b[0m`),
      "\x1b[44m" + lines(40, 50) + "\x1b[0m",
      lines(40, 90),
    ]],
    ["combined characters and wide ones scrolled out and the lines reused", [
      lines(45, 0, (i) => `e\u0301 ${i} \u4e2d\u6587 a\u0308`),
      lines(45, 45),
    ]],
    ["underline colours (extended attributes) scrolled out", [
      lines(45, 0, (i) => `\x1b[4:3m\x1b[58:5:196m${i}\x1b[0m`),
      lines(45, 45),
    ]],
    ["a scroll region, then the whole screen again", [
      lines(20),
      "\x1b[3;6r\x1b[6;1H" + lines(30, 20) + "\x1b[r\x1b[8;1H",
      lines(40, 50),
    ]],
    ["the alternate screen in the middle of a piece", [
      lines(35) + "\x1b[?1049h" + lines(20, 35) + "\x1b[?1049l" + lines(10, 55),
    ]],
    ["long lines that wrap", [lines(40, 0, (i) => `${i} `.padEnd(95, "x"))]],
    ["one line at a time", Array.from({ length: 60 }, (_, i) => `l${i}\r\n`)],
  ];
  for (const [name, pieces] of cases) {
    const [p, l] = feedBoth(pieces);
    assert.deepEqual(snapshot(l.term), snapshot(p.term), name);
    assert.deepEqual(l.refreshes, p.refreshes, name);
    // The scrolls of a piece are heard once, at the position the piece left.
    assert.equal(l.scrolls.at(-1), p.scrolls.at(-1), name);
    assert.ok(l.scrolls.length <= pieces.length, `${name}: ${l.scrolls.length} scroll events`);
  }
});

test("a view scrolled back by the user stays where it is while output goes on", () => {
  const pieces = [lines(40), lines(10, 40), lines(10, 50), lines(10, 60)];
  const scrolledBack = new WeakSet();
  const [p, l] = feedBoth(pieces, (term) => {
    if (scrolledBack.has(term)) return;
    term.scrollLines(-5);
    scrolledBack.add(term);
  });
  assert.ok(p.term.buffer.active.viewportY < p.term.buffer.active.baseY);
  assert.deepEqual(snapshot(l.term), snapshot(p.term));
  // Scrolls outside a parse are told at once, as before.
  const before = l.scrolls.length;
  l.term.scrollLines(1);
  assert.equal(l.scrolls.length, before + 1);
});

test("events with several listeners still call each, in order, once", () => {
  const { term, parse } = light();
  const heard = [];
  const first = term.onLineFeed(() => heard.push("first"));
  // A listener that removes another while the event is told.
  term.onLineFeed(() => {
    heard.push("second");
    first.dispose();
  });
  term.onLineFeed(() => heard.push("third"));
  parse("a\nb\n");
  assert.deepEqual(heard, ["first", "second", "third", "second", "third"]);
});
