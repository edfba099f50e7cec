// The page's own logic, without a browser: node --test web/test/
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  gitBadges, relativeTo, joinPath, parentOf, baseName, copyName, validName, viewKind, previewUrl,
  diffLines, tagsToRestore, savedHasContent, orderTerminals, headlineWindow, percent, usageLevel,
  roughDuration, isStale, formatBytes, setAt, linesToList,
} from "../src/logic.js";

test("git badges: a letter per change and a mark on every folder above one", () => {
  const { files, folders } = gitBadges({
    isRepo: true,
    changes: [
      { path: "src/deep/a.js", status: "modified" },
      { path: "new.txt", status: "untracked" },
      { path: "gone.md", status: "deleted" },
      { path: "both.c", status: "conflict" },
      { path: "odd", status: "someday" },
    ],
  });
  assert.deepEqual(Object.fromEntries([...files].map(([k, v]) => [k, v.letter])), {
    "src/deep/a.js": "M", "new.txt": "?", "gone.md": "D", "both.c": "U", odd: "M",
  });
  assert.deepEqual([...folders].sort(), ["src", "src/deep"]);
  // Outside a repository or without an answer: nothing.
  assert.equal(gitBadges({ isRepo: false, changes: [{ path: "x", status: "added" }] }).files.size, 0);
  assert.equal(gitBadges(null).files.size, 0);
});

test("paths: relative, join, parent, base name", () => {
  const cases = [
    [relativeTo("/p/demo", "/p/demo/src/a.js"), "src/a.js"],
    [relativeTo("/p/demo/", "/p/demo/a"), "a"],
    [relativeTo("/p/demo", "/p/demo"), ""],
    [relativeTo("/p/demo", "/p/demolition/a"), null],
    [relativeTo(null, "/a"), null],
    [joinPath("/a", "b"), "/a/b"],
    [joinPath("/", "b"), "/b"],
    [parentOf("/a/b/c"), "/a/b"],
    [parentOf("/a"), "/"],
    [parentOf("/a/b/"), "/a"],
    [baseName("/a/b.txt"), "b.txt"],
    [baseName("/a/b/"), "b"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("names typed for new, renamed and copied items", () => {
  assert.equal(copyName("a.txt", "cópia"), "a cópia.txt");
  assert.equal(copyName("Makefile", "copy"), "Makefile copy");
  assert.equal(copyName(".env", "copy"), ".env copy");
  for (const bad of ["", ".", "..", "a/b", " lead", "trail ", "nul\0"]) assert.equal(validName(bad), false, JSON.stringify(bad));
  for (const good of ["a", "a b.txt", ".hidden", "ção"]) assert.equal(validName(good), true, good);
});

test("how a file is shown, and its preview address", () => {
  assert.equal(viewKind("/x/logo.PNG"), "image");
  assert.equal(viewKind("/x/plan.docx"), "office");
  assert.equal(viewKind("/x/index.html"), "page");
  assert.equal(viewKind("/x/report.pdf"), "page");
  assert.equal(viewKind("/x/main.cpp"), "text");
  assert.equal(viewKind("/x/.bashrc"), "text");
  assert.equal(previewUrl("k1", "docs/a b/ç#.html"), "preview://k1/docs/a%20b/%C3%A7%23.html");
});

test("diff lines are classed, the header apart from the hunks", () => {
  const text = [
    "diff --git a/x b/x", "index 1..2 100644", "--- a/x", "+++ b/x", "@@ -1,2 +1,2 @@", " same", "-old", "+new",
    "\\ No newline at end of file", "",
  ].join("\n");
  assert.deepEqual(diffLines(text).map((l) => l.kind), ["meta", "meta", "meta", "meta", "hunk", "ctx", "del", "add", "meta"]);
  assert.deepEqual(diffLines(""), []);
});

test("saved terminals: which to restore, which have content, the kept order", () => {
  const live = [{ id: 2, tag: "b" }, { id: 1, tag: "a" }, { id: 3, tag: "" }];
  assert.deepEqual(tagsToRestore(["a", "c", "c", "", 7, "d", "b"], live), ["c", "d"]);
  assert.deepEqual(tagsToRestore(null, live), []);
  assert.equal(savedHasContent({ historyBytes: 0, updatedAtMs: 0 }), false);
  assert.equal(savedHasContent({ historyBytes: 10, updatedAtMs: 0 }), true);
  assert.equal(savedHasContent(null), false);
  assert.deepEqual(orderTerminals(live, ["b", "a"]).map((t) => t.id), [2, 1, 3]);
  assert.deepEqual(orderTerminals(live, []).map((t) => t.id), [1, 2, 3]);
});

test("usage: headline window, level after the notch limits, durations, staleness", () => {
  const snap = { headlineId: "weekly", windows: [{ id: "session", usedFraction: 0.1 }, { id: "weekly", usedFraction: 0.75 }] };
  assert.equal(headlineWindow(snap).id, "weekly");
  assert.equal(headlineWindow({ windows: [{ id: "x" }] }).id, "x");
  assert.equal(headlineWindow({ windows: [] }), null);
  assert.equal(percent(0.756), 76);
  assert.equal(percent(undefined), null);
  assert.equal(percent(NaN), null);
  const prefs = { watchLimit: 0.5, criticalLimit: 0.7 };
  assert.deepEqual([0.2, 0.5, 0.69, 0.7, 1.3].map((f) => usageLevel(f, prefs)), ["ok", "watch", "watch", "critical", "critical"]);
  assert.equal(usageLevel(0.6, { watchLimit: 0.9, criticalLimit: 0.95 }), "ok");
  assert.equal(usageLevel(undefined, prefs), "ok");
  assert.deepEqual(roughDuration(-5000), { n: 0, unit: "s" });
  assert.deepEqual(roughDuration(59_000), { n: 59, unit: "s" });
  assert.deepEqual(roughDuration(61_000), { n: 1, unit: "min" });
  assert.deepEqual(roughDuration(3 * 3600_000), { n: 3, unit: "h" });
  assert.deepEqual(roughDuration(72 * 3600_000), { n: 3, unit: "d" });
  assert.equal(isStale({ status: { kind: "stale", sinceMs: 1 } }), true);
  assert.equal(isStale({ status: { kind: "ok" } }), false);
  assert.deepEqual([0, 1023, 1024, 1536, 10 * 1048576].map(formatBytes), ["0 B", "1023 B", "1.0 KiB", "1.5 KiB", "10 MiB"]);
});

test("preferences: a value set at a path leaves the rest alone; lists from lines", () => {
  const doc = { a: { b: 1, c: [1, 2] }, d: true };
  const next = setAt(doc, ["a", "c", 1], 9);
  assert.deepEqual(next, { a: { b: 1, c: [1, 9] }, d: true });
  assert.deepEqual(doc, { a: { b: 1, c: [1, 2] }, d: true });
  assert.equal(next.d, doc.d);
  assert.deepEqual(linesToList(" ~/a \n\n/b\n  "), ["~/a", "/b"]);
  assert.deepEqual(linesToList(null), []);
});
