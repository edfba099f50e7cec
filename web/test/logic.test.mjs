// The page's own logic, without a browser: node --test web/test/
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  gitBadges, relativeTo, joinPath, parentOf, baseName, copyName, validName, viewKind, previewUrl,
  diffLines, tagsToRestore, savedHasContent, orderTerminals, headlineWindow, percent, usageLevel,
  roughDuration, isStale, oldFiguresAge, formatBytes, setAt, linesToList, shownWindows, windowLabel, resetWhen,
  notchProfileRows, withProfilePref, moveProfile, updatesNotSetUp, badgeTooltip, shownInTree, previewBeside,
  isPdfUrl, textBeforeDiff, conflictLines, sidecarNote, pairRequestsAfterEvent, tailnetHint, hasTailnetClient,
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
    "src/deep/a.js": "M", "new.txt": "U", "gone.md": "D", "both.c": "!", odd: "M",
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
  assert.equal(viewKind("/x/index.html"), "text");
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
  // [fetchedAtMs, age shown in the strip] at now = 10^9: beyond five minutes only.
  const now = 1e9;
  for (const [at, age] of [[now, null], [now - 300_000, null], [now - 300_001, 300_001], [now - 25 * 60_000, 25 * 60_000], [0, null], [undefined, null]])
    assert.equal(oldFiguresAge({ fetchedAtMs: at }, now), age, `fetched at ${at}`);
  assert.equal(oldFiguresAge(null, now), null);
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

test("usage windows: the headline and the weekly one, named by their kind word", () => {
  const snap = {
    headlineId: "session",
    weeklyId: "weekly_all",
    windows: [{ id: "weekly_opus" }, { id: "session" }, { id: "weekly_all" }],
  };
  assert.deepEqual(shownWindows(snap).map((w) => w.id), ["session", "weekly_all"]);
  assert.deepEqual(shownWindows({ headlineId: "primary", weeklyId: "primary", windows: [{ id: "primary" }] }).map((w) => w.id), ["primary"]);
  assert.deepEqual(shownWindows({ windows: [] }), []);
  const H = 3600000, D = 24 * H;
  const cases = [
    [{ label: "session" }, { key: "limit.session" }],
    [{ label: "weeklyAll" }, { key: "limit.weeklyAll" }],
    [{ label: "perModel" }, { key: "limit.perModel" }],
    [{ label: "longWindow" }, { key: "limit.long" }],
    [{ label: "duration", durationMs: 999 }, { key: "limit.session" }],
    [{ label: "duration" }, { key: "limit.session" }],
    [{ label: "duration", durationMs: 30 * 60000 + 59999 }, { key: "limit.minutes", count: 30 }],
    [{ label: "duration", durationMs: 5 * H }, { key: "limit.hours", count: 5 }],
    [{ label: "duration", durationMs: 7 * D }, { key: "limit.weekly" }],
    [{ label: "duration", durationMs: 30 * D }, { key: "limit.monthly" }],
    [{ label: "duration", durationMs: 2 * D }, { key: "limit.days", count: 2 }],
    [{ label: "Opus" }, { raw: "Opus" }],
    [{ label: "" }, { raw: "" }],
  ];
  for (const [w, expected] of cases) assert.deepEqual(windowLabel(w), expected, JSON.stringify(w));
});

test("reset times: counted down within a day, a clock time beyond unless the preference says remaining", () => {
  const now = 1_700_000_000_000, H = 3600000;
  assert.deepEqual(resetWhen(now + 2 * H, now, "automatic"), { kind: "in", ms: 2 * H });
  assert.equal(resetWhen(now + 30 * H, now, "automatic").kind, "at");
  assert.equal(resetWhen(now + 30 * H, now, "automatic").date.getTime(), now + 30 * H);
  assert.deepEqual(resetWhen(now + 30 * H, now, "remaining"), { kind: "in", ms: 30 * H });
  assert.deepEqual(resetWhen(now - 5, now, "automatic"), { kind: "in", ms: 0 });
  assert.equal(resetWhen(undefined, now, "automatic"), null);
});

test("notch profiles editor: the preferences' order, defaults, and changes written back whole", () => {
  const all = [
    { id: "claude", label: "Claude Code", provider: "claude", duplicate: false },
    { id: "claude-work", label: "work", provider: "claude", duplicate: true },
    { id: "codex", label: "Codex", provider: "codex", duplicate: false },
  ];
  const prefs = { visibility: "open", profiles: { codex: { enabled: false, alias: "Cx", muted: true } }, order: ["codex", "nobody", "codex"], watchLimit: 0.5 };
  const rows = notchProfileRows(all, prefs);
  assert.deepEqual(rows.map((r) => r.id), ["codex", "claude", "claude-work"]);
  assert.deepEqual(rows[0].pref, { enabled: false, alias: "Cx", muted: true });
  assert.deepEqual(rows[1].pref, { enabled: true, alias: null, muted: false });

  const aliased = withProfilePref(prefs, rows, "claude-work", { alias: "  " });
  assert.deepEqual(aliased.profiles["claude-work"], { enabled: true, alias: null, muted: false });
  assert.deepEqual(aliased.order, ["codex", "claude", "claude-work"]);
  assert.equal(aliased.watchLimit, 0.5);
  assert.deepEqual(prefs.profiles, { codex: { enabled: false, alias: "Cx", muted: true } }, "the input is not changed");
  assert.deepEqual(withProfilePref(prefs, rows, "codex", { enabled: true }).profiles.codex, { enabled: true, alias: "Cx", muted: true });

  assert.deepEqual(moveProfile(prefs, rows, 2, -1).order, ["codex", "claude-work", "claude"]);
  assert.equal(moveProfile(prefs, rows, 0, -1), prefs);
  assert.equal(moveProfile(prefs, rows, 2, 1), prefs);
  assert.deepEqual(notchProfileRows([], prefs), []);
});

test("tunnel events: the supervisor's state word, the sidecar's network state, device changes", async () => {
  const { tunnelEvent, devicesAfterEvent } = await import("../src/logic.js");
  assert.deepEqual(tunnelEvent({ event: "tunnel.state", data: { state: "running" } }), { supervisor: "running" });
  assert.deepEqual(tunnelEvent({ event: "net.state", data: { state: "stopped", desktop: { id: "d", name: "vm" }, listen: [], other: 1 } }), {
    net: { state: "stopped", desktop: { id: "d", name: "vm" }, listen: [] },
  });
  assert.deepEqual(tunnelEvent({ event: "tunnel.state", data: { state: 3 } }), {});
  assert.deepEqual(tunnelEvent({ event: "something.else", data: {} }), {});
  assert.deepEqual(tunnelEvent(null), {});

  let online = new Set(["a"]);
  const step = (payload) => {
    const r = devicesAfterEvent(payload);
    if (r.online) online = r.online(online);
    return r.reload;
  };
  assert.equal(step({ event: "session.opened", data: { deviceId: "b" } }), false);
  assert.deepEqual([...online].sort(), ["a", "b"]);
  assert.equal(step({ event: "session.closed", data: { deviceId: "a" } }), true);
  assert.deepEqual([...online], ["b"]);
  assert.equal(step({ event: "devices.changed", data: { deviceId: "b", revoked: true } }), true);
  assert.deepEqual([...online], []);
  assert.equal(step({ event: "devices.changed", data: { deviceId: "c", revoked: false, name: "x" } }), true);
  assert.equal(step({ event: "pair.completed", data: {} }), false);
});

test("updates not set up: only the answers of a build without the updater's settings", () => {
  for (const r of ["this build has no update public key", "this build has no update endpoints"])
    assert.equal(updatesNotSetUp(r), true, r);
  for (const r of ["no release manifest could be read (x)", "the update check was cancelled", "", undefined,
    "the package does not verify: this build has no update public key"])
    assert.equal(updatesNotSetUp(r), false, String(r));
});

test("badge letters and their tooltip words", () => {
  const status = {
    isRepo: true,
    changes: [
      { path: "a", status: "modified", staged: true, worktree: true },
      { path: "b", status: "added", staged: true, worktree: false },
      { path: "c", status: "renamed", staged: true, worktree: false, original: "old-c" },
      { path: "d", status: "untracked", staged: false, worktree: true },
      { path: "e", status: "conflict", staged: true, worktree: true },
      { path: "f", status: "copied", staged: true, worktree: false, original: "a" },
      { path: "g", status: "typechange", staged: false, worktree: true },
    ],
  };
  const { files } = gitBadges(status);
  const cases = [
    ["a", "M", [{ key: "git.status.modified" }, { key: "git.staged" }, { key: "git.worktree" }]],
    ["b", "A", [{ key: "git.status.added" }, { key: "git.staged" }]],
    ["c", "R", [{ key: "git.status.renamed" }, { key: "git.from", vars: { path: "old-c" } }, { key: "git.staged" }]],
    ["d", "U", [{ key: "git.status.untracked" }]],
    ["e", "!", [{ key: "git.status.conflict" }]],
    ["f", "C", [{ key: "git.status.copied" }, { key: "git.from", vars: { path: "a" } }, { key: "git.staged" }]],
    ["g", "T", [{ key: "git.status.typechange" }, { key: "git.worktree" }]],
  ];
  for (const [path, letter, words] of cases) {
    assert.equal(files.get(path).letter, letter, path);
    assert.deepEqual(badgeTooltip(files.get(path)), words, path);
  }
  assert.deepEqual(badgeTooltip({ status: "inside" }), [{ key: "git.inside" }]);
  assert.deepEqual(badgeTooltip(null), []);
});

test("the tree leaves out git's own folder only", () => {
  const names = [".git", ".github", ".gitignore", "git", ".git2"];
  assert.deepEqual(names.filter((name) => shownInTree({ name })), [".github", ".gitignore", "git", ".git2"]);
});

test("every text file opens in the editor; pictures, documents and PDFs in their views", () => {
  const cases = [
    ["/p/index.html", "text", true],
    ["/p/page.HTM", "text", true],
    ["/p/logo.svg", "text", true],
    ["/p/a.js", "text", false],
    ["/p/Makefile", "text", false],
    ["/p/.env", "text", false],
    ["/p/notes.txt", "text", false],
    ["/p/doc.pdf", "page", false],
    ["/p/shot.PNG", "image", false],
    ["/p/report.docx", "office", false],
    ["/p/sheet.ods", "office", false],
  ];
  for (const [path, kind, beside] of cases) {
    assert.equal(viewKind(path), kind, path);
    assert.equal(previewBeside(path), beside, path);
  }
});

test("a PDF address is told by its last segment, query and fragment aside", () => {
  const cases = [
    ["preview://k/doc.pdf", true],
    ["preview://k/a%20b.PDF#page=2", true],
    ["preview://k/dir.pdf/index.html", false],
    ["preview://k/index.html?x=.pdf", false],
    ["http://preview.localhost/k/x.pdf", true],
    [null, false],
  ];
  for (const [url, want] of cases) assert.equal(isPdfUrl(url), want, url);
});

test("the text before a diff is the text after it with each hunk undone", () => {
  const diff = (hunks) => ["diff --git a/f b/f", "index 1..2 100644", "--- a/f", "+++ b/f", ...hunks].join("\n") + "\n";
  const cases = [
    // A changed line amid context.
    ["one\ntwo!\nthree\n", diff(["@@ -1,3 +1,3 @@", " one", "-two", "+two!", " three"]), "one\ntwo\nthree\n"],
    // Two hunks, lines added and removed, the untouched middle kept.
    [
      "a\nB\nc\nd\ne\nf\ng\nh\nnew\ni\n",
      diff(["@@ -1,3 +1,3 @@", " a", "-b", "+B", " c", "@@ -7,4 +7,4 @@", " g", " h", "-x", "+new", " i"]),
      "a\nb\nc\nd\ne\nf\ng\nh\nx\ni\n",
    ],
    // A new file: nothing before.
    ["x\ny\n", diff(["@@ -0,0 +1,2 @@", "+x", "+y"]), ""],
    // A removed file: everything before, nothing after.
    ["", diff(["@@ -1,2 +0,0 @@", "-x", "-y"]), "x\ny\n"],
    // Lines only removed at the top.
    ["b\n", diff(["@@ -1,2 +1 @@", "-a", " b"]), "a\nb\n"],
    // The last line gained its newline; then lost it.
    ["a\nb\n", diff(["@@ -1,2 +1,2 @@", " a", "-b", "\\ No newline at end of file", "+b"]), "a\nb"],
    ["a\nb", diff(["@@ -1,2 +1,2 @@", " a", "-b", "+b", "\\ No newline at end of file"]), "a\nb\n"],
    ["a\nc", diff(["@@ -1,2 +1,2 @@", " a", "-b", "\\ No newline at end of file", "+c", "\\ No newline at end of file"]), "a\nb"],
    // No hunks (a mode change, a binary file): the same text.
    ["same\n", "diff --git a/f b/f\nold mode 100644\nnew mode 100755\n", "same\n"],
  ];
  for (const [after, d, before] of cases) assert.equal(textBeforeDiff(after, d), before, d);
  // The file changed since the diff: no guess.
  assert.equal(textBeforeDiff("one\nTWO\nthree\n", diff(["@@ -1,3 +1,3 @@", " one", "-two", "+two!", " three"])), null);
  assert.equal(textBeforeDiff("a\n", diff(["@@ -5,1 +5,1 @@", "-x", "+y"])), null);
});

test("conflict blocks: our side, the base, their side and each marker", () => {
  const text = [
    "keep", // 1
    "<<<<<<< HEAD", // 2
    "ours", // 3
    "||||||| base", // 4
    "base", // 5
    "=======", // 6
    "theirs", // 7
    ">>>>>>> topic", // 8
    "after", // 9
    "<<<<<<< HEAD", // 10
    "=======", // 11
    "only theirs", // 12
    ">>>>>>> other", // 13
    "<<<<<<< left open", // 14
    "x", // 15
  ].join("\n");
  assert.deepEqual(conflictLines(text), [
    { n: 2, part: "marker", side: "ours" },
    { n: 3, part: "ours" },
    { n: 4, part: "marker", side: "base" },
    { n: 5, part: "base" },
    { n: 6, part: "marker", side: "separator" },
    { n: 7, part: "theirs" },
    { n: 8, part: "marker", side: "theirs" },
    { n: 10, part: "marker", side: "ours" },
    { n: 11, part: "marker", side: "separator" },
    { n: 12, part: "theirs" },
    { n: 13, part: "marker", side: "theirs" },
  ]);
  // Marker-like lines that are not markers: no block.
  assert.deepEqual(conflictLines("<<<<<<<<< long\n=======\n>>>>>>> x"), []);
  assert.deepEqual(conflictLines("a ======= b\n"), []);
  assert.deepEqual(conflictLines(""), []);
});

test("the sidecar's notes by their code, any other note as it came", () => {
  const cases = [
    ["O telefone precisa estar na mesma rede local. O navegador do telefone recusa certificados autoassinados: aceite o aviso só depois de conferir a impressão digital mostrada aqui.", { code: "phone.lan" }],
    ["O telefone precisa de um navegador com tor (como o Tor Browser); funciona de qualquer rede, sem conta e sem porta aberta. Navegadores comuns não abrem endereços .onion.", { code: "phone.tor" }],
    ["Só este computador alcança este endereço (uso local e testes).", { code: "phone.loopback" }],
    ["O tor ainda não publicou o endereço .onion.", { code: "tor.noOnion" }],
    ["O telefone precisa do Tailscale ligado e conectado à mesma tailnet; funciona de qualquer rede, sem porta aberta.", { code: "phone.tailnet" }],
    ["Os certificados HTTPS não estão ativados nesta tailnet: o acesso pela tailnet usa HTTP simples.", { code: "tailnet.noHttps" }],
    [{ code: "phone.lan", text: "whatever" }, { code: "phone.lan" }],
    ["tor exited with status 1", { raw: "tor exited with status 1" }],
  ];
  for (const [note, want] of cases) assert.deepEqual(sidecarNote(note), want, JSON.stringify(note));
});

test("pairing requests: added by their request, gone with its answer, a dead code said once", () => {
  const ev = (event, data) => ({ event, data });
  let r = pairRequestsAfterEvent([], ev("pair.request", { requestId: "a", name: "Pixel", address: "10.0.0.7" }));
  assert.deepEqual(r.requests, [{ requestId: "a", name: "Pixel", address: "10.0.0.7" }]);
  r = pairRequestsAfterEvent(r.requests, ev("pair.request", { requestId: "b", name: "Moto", address: "tor" }));
  // The same request told twice stays one entry.
  r = pairRequestsAfterEvent(r.requests, ev("pair.request", { requestId: "b", name: "Moto", address: "tor" }));
  assert.deepEqual(r.requests.map((x) => x.requestId), ["a", "b"]);
  const cases = [
    [ev("pair.completed", { requestId: "a", device: {} }), ["b"], null],
    [ev("pair.refused", { requestId: "a", reason: "refused" }), ["b"], { key: "remote.refused" }],
    [ev("pair.refused", { requestId: "a", reason: "timeout" }), ["b"], { key: "remote.requestTimedOut" }],
    [ev("pair.completed", { device: {} }), ["a", "b"], null], // paired without approval
    [ev("pair.request", { name: "no id" }), ["a", "b"], null],
    [ev("pair.other", { requestId: "a" }), ["a", "b"], null],
  ];
  for (const [payload, left, note] of cases) {
    const next = pairRequestsAfterEvent(r.requests, payload);
    assert.deepEqual(next.requests.map((x) => x.requestId), left, payload.event);
    assert.deepEqual(next.note, note, payload.event);
  }
  const burnt = pairRequestsAfterEvent(r.requests, ev("pair.burnt", { wrongTries: 5 }));
  assert.deepEqual(burnt.note, { key: "remote.burnt", args: { n: 5 } });
  assert.equal(burnt.codeGone, true);
  assert.equal(burnt.requests, r.requests);
});

test("tailnet: the way is offered only with a client, and its failures come with a hint", () => {
  const cases = [
    [{ tailscale: "1.76.1" }, true],
    [{ tailscale: "none" }, false],
    [{ tailscale: "" }, false],
    [{}, false],
    [null, false],
  ];
  for (const [status, want] of cases) assert.equal(hasTailnetClient(status), want, JSON.stringify(status));
  const errors = [
    [{ code: "tailnet_serve_denied", message: "x", retryable: false }, "remote.hint.tailnet_serve_denied"],
    [{ code: "tailnet_missing", message: "x", retryable: false }, "remote.hint.tailnet_missing"],
    [{ code: "tor_missing", message: "x", retryable: false }, null],
    ["tailnet_missing", null],
    [null, null],
  ];
  for (const [error, want] of errors) assert.equal(tailnetHint(error), want, JSON.stringify(error));
});
