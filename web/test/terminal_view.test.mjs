// What the terminal view decides without a browser: its keys, its links and
// the counted texts it shows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { keyAction } from "../src/terminal_keys.js";
import { findLinks, normalizePath } from "../src/terminal_links.js";
import { translateCount } from "../src/i18n.js";

test("the Linux terminals' copy, paste and find keys; everything else goes to the terminal", () => {
  const key = (code, mods = {}) => ({ type: "keydown", code, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });
  const cases = [
    [key("KeyC", { ctrlKey: true, shiftKey: true }), "copy"],
    [key("Insert", { ctrlKey: true }), "copy"],
    [key("KeyV", { ctrlKey: true, shiftKey: true }), "paste"],
    [key("Insert", { shiftKey: true }), "paste"],
    [key("KeyF", { ctrlKey: true, shiftKey: true }), "find"],
    // Ctrl+C interrupts, Ctrl+V is the terminal's literal-next: theirs.
    [key("KeyC", { ctrlKey: true }), null],
    [key("KeyV", { ctrlKey: true }), null],
    [key("Insert"), null],
    [key("Insert", { ctrlKey: true, shiftKey: true }), null],
    [key("KeyC", { ctrlKey: true, shiftKey: true, altKey: true }), null],
    [{ ...key("KeyC", { ctrlKey: true, shiftKey: true }), type: "keyup" }, null],
  ];
  for (const [e, want] of cases) assert.equal(keyAction(e), want, JSON.stringify(e));
});

test("links: web addresses, and paths of files under the project only", () => {
  const ctx = { project: "/home/u/proj", cwd: "/home/u/proj/src" };
  const cases = [
    ["see https://example.org/a?b=1.", [["url", 4, "https://example.org/a?b=1", "https://example.org/a?b=1"]]],
    ["(https://x.org/y), http://w.org/Foo_(bar)", [
      ["url", 1, "https://x.org/y", "https://x.org/y"],
      ["url", 19, "http://w.org/Foo_(bar)", "http://w.org/Foo_(bar)"],
    ]],
    ["ftp://x.org/a http:// https:///x", []],
    ["main.cpp:12:3: error", []],
    ["lib/a.cpp:12:3: error", [["file", 0, "lib/a.cpp:12:3", "/home/u/proj/src/lib/a.cpp"]]],
    ["/home/u/proj/README.md, ./b.c and ../x/y.txt", [
      ["file", 0, "/home/u/proj/README.md", "/home/u/proj/README.md"],
      ["file", 24, "./b.c", "/home/u/proj/src/b.c"],
      ["file", 34, "../x/y.txt", "/home/u/proj/x/y.txt"],
    ]],
    // Outside the project, above "/", or a neighbouring folder that shares its prefix.
    ["/etc/passwd ../../other/x /home/u/project2/a ~/x/y", []],
    ["see https://h.org/home/u/proj/a", [["url", 4, "https://h.org/home/u/proj/a", "https://h.org/home/u/proj/a"]]],
  ];
  for (const [line, want] of cases)
    assert.deepEqual(
      findLinks(line, ctx).map((l) => [l.kind, l.start, l.text, l.target]),
      want,
      line,
    );
  // No project: web addresses only.
  assert.deepEqual(findLinks("/home/u/proj/a https://a.org", {}).map((l) => l.kind), ["url"]);
  assert.equal(normalizePath("/a/./b/../c/"), "/a/c");
  assert.equal(normalizePath("/a/../.."), null);
});

test("counted texts take the language's singular for one", () => {
  const cases = [
    ["pt-BR", 1, "1 processo"],
    ["pt-BR", 2, "2 processos"],
    ["en", 1, "1 process"],
    ["en", 0, "0 processes"],
    ["es", 1, "1 proceso"],
    ["es", 5, "5 procesos"],
  ];
  for (const [lang, n, want] of cases) assert.equal(translateCount(lang, "term.processes", n), want, `${lang} ${n}`);
  // A text with no singular of its own takes the one it has.
  assert.equal(translateCount("en", "term.ended", 1, { code: 0 }), "Ended (0)");
});
