// The development browser's DevTools view against a scripted browser endpoint:
// what the page sends, when, and what it makes of what comes back.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  DevToolsView,
  FRAME_INTERVAL_MS,
  addressUrl,
  consoleLine,
  exceptionLine,
  frameRect,
  keyParams,
  mouseParams,
  pagePoint,
  viewportFor,
  wheelParams,
} from "../src/devtools.js";

// A clock whose timers run only when the test moves it.
function manualTime() {
  let now = 1000;
  let next = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimeout: (fn, ms) => (timers.set(next, { at: now + ms, fn }), next++),
    clearTimeout: (id) => timers.delete(id),
    advance(ms) {
      now += ms;
      for (const [id, t] of [...timers]) {
        if (t.at <= now) {
          timers.delete(id);
          t.fn();
        }
      }
    },
  };
}

// A browser endpoint: answers every call from `answers` (method → result or
// function of params), keeps what the page sent, and plays events.
function fakeBrowser({ targets = [{ targetId: "T1", type: "page", url: "http://127.0.0.1:9/a" }], answers = {} } = {}) {
  const sent = [];
  const b = { sent, ws: null, targets };
  const defaults = {
    "Target.getTargets": () => ({ targetInfos: b.targets }),
    "Target.getTargetInfo": (p) => ({ targetInfo: b.targets.find((t) => t.targetId === p.targetId) }),
    "Target.attachToTarget": (p) => ({ sessionId: `S-${p.targetId}` }),
    "Browser.getWindowForTarget": () => ({ windowId: 1, bounds: { width: 1200, height: 800 } }),
    "Page.getNavigationHistory": () => ({
      currentIndex: 1,
      entries: [
        { id: 11, url: "http://127.0.0.1:9/first" },
        { id: 12, url: "http://127.0.0.1:9/a" },
        { id: 13, url: "http://127.0.0.1:9/next" },
      ],
    }),
  };
  b.open = (url) => {
    b.url = url;
    b.ws = {
      send(text) {
        const msg = JSON.parse(text);
        sent.push(msg);
        const a = answers[msg.method] ?? defaults[msg.method];
        if (a === "never") return;
        const result = typeof a === "function" ? a(msg.params) : (a ?? {});
        setImmediate(() => b.ws.onmessage({ data: JSON.stringify({ id: msg.id, result }) }));
      },
      close() {
        b.closedByPage = true;
      },
    };
    return b.ws;
  };
  b.accept = () => b.ws.onopen();
  b.event = (method, params, sessionId) =>
    b.ws.onmessage({ data: JSON.stringify(sessionId ? { method, params, sessionId } : { method, params }) });
  b.methods = () => sent.map((m) => m.method);
  b.calls = (method) => sent.filter((m) => m.method === method);
  return b;
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
};

async function connected(options = {}) {
  const b = fakeBrowser(options);
  const time = manualTime();
  const frames = [];
  const states = [];
  const view = new DevToolsView({
    wsUrl: "ws://127.0.0.1:9222/devtools/browser/x",
    open: b.open,
    time,
    onFrame: (f) => f.shown && frames.push(f),
    onChange: (s) => states.push(s.state),
  });
  b.accept();
  await settle();
  return { b, view, time, frames, states };
}

test("the address bar opens http, https, file and about addresses, a bare host as http", () => {
  const cases = [
    ["http://127.0.0.1:5173/app", "http://127.0.0.1:5173/app"],
    ["  https://example.test/x?y=1  ", "https://example.test/x?y=1"],
    ["localhost:3000", "http://localhost:3000/"],
    ["127.0.0.1:8080/page", "http://127.0.0.1:8080/page"],
    ["example.test", "http://example.test/"],
    ["file:///tmp/index.html", "file:///tmp/index.html"],
    ["about:blank", "about:blank"],
    ["", null],
    ["   ", null],
    ["--renderer-cmd-prefix=sh", null],
    ["-x", null],
    ["javascript:alert(1)", null],
    ["data:text/html,hi", null],
    ["chrome://settings", null],
    ["ftp://host/file", null],
    ["http://", null],
    ["http://a b/", null],
  ];
  for (const [text, want] of cases) assert.equal(addressUrl(text), want, JSON.stringify(text));
});

test("the viewport follows the pane within the session's window; frames fit the pane, never blown up", () => {
  assert.deepEqual(viewportFor(800, 500, 1200, 800), { width: 800, height: 500 });
  assert.deepEqual(viewportFor(1600, 900.7, 1200, 800), { width: 1200, height: 800 });
  assert.deepEqual(viewportFor(640.9, 480, 0, 0), { width: 640, height: 480 });
  assert.deepEqual(viewportFor(0, -3, 1200, 800), { width: 1, height: 1 });

  assert.deepEqual(frameRect(800, 500, 800, 500), { x: 0, y: 0, w: 800, h: 500 });
  assert.deepEqual(frameRect(1200, 800, 600, 800), { x: 0, y: 200, w: 600, h: 400 });
  assert.deepEqual(frameRect(400, 300, 800, 500), { x: 200, y: 100, w: 400, h: 300 });
  assert.deepEqual(frameRect(0, 300, 800, 500), { x: 0, y: 0, w: 0, h: 0 });

  // A point of the pane is a point of the page, scaled back; off the frame is nothing.
  const rect = frameRect(1200, 800, 600, 800);
  assert.deepEqual(pagePoint(300, 400, rect, 1200, 800), { x: 600, y: 400 });
  assert.deepEqual(pagePoint(0, 200, rect, 1200, 800), { x: 0, y: 0 });
  assert.equal(pagePoint(300, 100, rect, 1200, 800), null);
  assert.equal(pagePoint(600, 400, rect, 1200, 800), null);
  // Clamped to the frame's edges (a release outside the pane).
  assert.deepEqual(pagePoint(-50, 100, rect, 1200, 800, true), { x: 0, y: 0 });
  assert.deepEqual(pagePoint(900, 700, rect, 1200, 800, true), { x: 1199, y: 799 });
  assert.deepEqual(pagePoint(300, 400, rect, 1200, 800, true), { x: 600, y: 400 });
  assert.equal(pagePoint(1, 1, { x: 0, y: 0, w: 0, h: 0 }, 1200, 800, true), null);
});

test("keys typed go down with their text; shortcuts and named keys do not type", () => {
  const key = (over) => ({
    type: "keydown",
    key: "a",
    code: "KeyA",
    keyCode: 65,
    altKey: false,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    ...over,
  });
  const cases = [
    [key({}), { type: "keyDown", text: "a", modifiers: 0 }],
    [key({ key: "A", shiftKey: true }), { type: "keyDown", text: "A", modifiers: 8 }],
    [key({ key: "ç", code: "Semicolon", keyCode: 186 }), { type: "keyDown", text: "ç", modifiers: 0 }],
    [key({ ctrlKey: true }), { type: "rawKeyDown", text: undefined, modifiers: 2 }],
    [key({ altKey: true, metaKey: true }), { type: "rawKeyDown", text: undefined, modifiers: 5 }],
    [key({ key: "Enter", code: "Enter", keyCode: 13 }), { type: "keyDown", text: "\r", modifiers: 0 }],
    [key({ key: "ArrowLeft", code: "ArrowLeft", keyCode: 37 }), { type: "rawKeyDown", text: undefined, modifiers: 0 }],
    [key({ key: "Backspace", code: "Backspace", keyCode: 8 }), { type: "rawKeyDown", text: undefined, modifiers: 0 }],
    [key({ type: "keyup" }), { type: "keyUp", text: undefined, modifiers: 0 }],
  ];
  for (const [e, want] of cases) {
    const p = keyParams(e);
    assert.deepEqual({ type: p.type, text: p.text, modifiers: p.modifiers }, want, JSON.stringify(e));
    assert.equal(p.windowsVirtualKeyCode, e.keyCode);
    assert.equal(p.code, e.code);
  }
});

test("mouse buttons, clicks and wheel steps become the protocol's", () => {
  const at = { x: 10, y: 20 };
  assert.deepEqual(mouseParams("mousePressed", { button: 0, buttons: 1, detail: 2, shiftKey: true }, at), {
    type: "mousePressed",
    x: 10,
    y: 20,
    modifiers: 8,
    buttons: 1,
    button: "left",
    clickCount: 2,
  });
  assert.equal(mouseParams("mouseReleased", { button: 2, buttons: 0, detail: 0 }, at).button, "right");
  assert.equal(mouseParams("mouseReleased", { button: 2, buttons: 0, detail: 0 }, at).clickCount, 1);
  assert.deepEqual(mouseParams("mouseMoved", { button: 0, buttons: 0 }, at).button, "none");
  const wheel = (deltaMode) => wheelParams({ deltaX: 0, deltaY: 3, deltaMode }, at, 500).deltaY;
  assert.deepEqual([wheel(0), wheel(1), wheel(2)], [3, 120, 1500]);
});

test("console calls and uncaught errors read as lines", () => {
  const cases = [
    [consoleLine({ type: "log", args: [{ type: "string", value: "hello" }, { type: "number", value: 42 }] }), "log", "hello 42"],
    [consoleLine({ type: "warning", args: [{ type: "object", value: { a: 1 } }] }), "warning", '{"a":1}'],
    [consoleLine({ type: "error", args: [{ type: "number", unserializableValue: "NaN" }] }), "error", "NaN"],
    [consoleLine({ type: "log", args: [{ type: "object", subtype: "node", description: "div#x" }] }), "log", "div#x"],
    [
      exceptionLine({ exceptionDetails: { text: "Uncaught", exception: { description: "Error: boom\n    at f" } } }),
      "error",
      "Error: boom\n    at f",
    ],
    [exceptionLine({ exceptionDetails: { text: "Uncaught", exception: { type: "string", value: "thrown" } } }), "error", "Uncaught thrown"],
    [exceptionLine({ exceptionDetails: { text: "Script error." } }), "error", "Script error."],
  ];
  for (const [line, level, text] of cases) assert.deepEqual(line, { level, text });
});

test("the shown tab is cast only while visible, at a bounded rate, each frame acknowledged", async () => {
  const { b, view, time, frames } = await connected();
  assert.equal(b.url, "ws://127.0.0.1:9222/devtools/browser/x");
  assert.deepEqual(b.methods().slice(0, 3), ["Target.getTargets", "Target.setDiscoverTargets", "Target.attachToTarget"]);
  assert.deepEqual(b.calls("Target.attachToTarget")[0].params, { targetId: "T1", flatten: true });
  assert.equal(view.snapshot().targetId, "T1");
  // Hidden from the start: no screencast asked for, and no viewport.
  view.setPane(700, 400);
  await settle();
  assert.equal(b.calls("Page.startScreencast").length, 0);
  assert.equal(b.calls("Emulation.setDeviceMetricsOverride").length, 0);

  view.setVisible(true);
  await settle();
  const [metrics] = b.calls("Emulation.setDeviceMetricsOverride");
  assert.deepEqual(metrics.params, { width: 700, height: 400, deviceScaleFactor: 1, mobile: false });
  assert.equal(metrics.sessionId, "S-T1");
  const [start] = b.calls("Page.startScreencast");
  assert.equal(start.sessionId, "S-T1");
  assert.equal(start.params.format, "jpeg");
  assert.deepEqual([start.params.maxWidth, start.params.maxHeight], [700, 400]);

  // A frame is drawn and acknowledged; the next one within the interval waits.
  const frame = (n) => b.event("Page.screencastFrame", { data: `JPEG${n}`, metadata: { deviceWidth: 700 }, sessionId: n }, "S-T1");
  frame(1);
  frame(2);
  assert.deepEqual(frames.map((f) => f.data), ["JPEG1", "JPEG2"]);
  const acks = () => b.calls("Page.screencastFrameAck").map((m) => m.params.sessionId);
  assert.deepEqual(acks(), [1]);
  time.advance(FRAME_INTERVAL_MS - 1);
  assert.deepEqual(acks(), [1]);
  time.advance(1);
  assert.deepEqual(acks(), [1, 2]);
  // Frames of another tab's session are not this pane's.
  b.event("Page.screencastFrame", { data: "OTHER", metadata: {}, sessionId: 9 }, "S-T9");
  assert.equal(frames.length, 2);

  // The pane grows past the session's window: the viewport stops at the window.
  view.setPane(1500, 900);
  await settle();
  assert.deepEqual(b.calls("Emulation.setDeviceMetricsOverride").at(-1).params, {
    width: 1200,
    height: 800,
    deviceScaleFactor: 1,
    mobile: false,
  });

  // Hidden: stopped; a frame already on its way is neither drawn nor acknowledged,
  // and a pending acknowledgement is dropped.
  frame(3);
  view.setVisible(false);
  await settle();
  assert.equal(b.calls("Page.stopScreencast").length, 1);
  frame(4);
  time.advance(10 * FRAME_INTERVAL_MS);
  assert.deepEqual(frames.map((f) => f.data), ["JPEG1", "JPEG2", "JPEG3"]);
  assert.deepEqual(acks(), [1, 2]);
  assert.equal(view.snapshot().frames, 4); // every one of this tab that came is counted
  view.setPane(900, 600);
  await settle();
  assert.equal(b.calls("Page.startScreencast").length, 1);
  assert.equal(b.calls("Emulation.setDeviceMetricsOverride").length, 2);
  // Input goes only to a pane that is shown.
  view.mouse({ type: "mousePressed", x: 1, y: 1 });
  assert.equal(b.calls("Input.dispatchMouseEvent").length, 0);

  view.setVisible(true);
  await settle();
  assert.equal(b.calls("Page.startScreencast").length, 2);
  assert.deepEqual(b.calls("Emulation.setDeviceMetricsOverride").at(-1).params.width, 900);
  view.mouse({ type: "mousePressed", x: 1, y: 1 });
  view.key({ type: "keyDown", text: "a" });
  assert.deepEqual(
    [...b.calls("Input.dispatchMouseEvent"), ...b.calls("Input.dispatchKeyEvent")].map((m) => m.sessionId),
    ["S-T1", "S-T1"],
  );
});

test("tabs opened by the shown page are followed, closed ones left for the next", async () => {
  const { b, view } = await connected({
    targets: [
      { targetId: "T1", type: "page", url: "http://127.0.0.1:9/a", title: "A" },
      { targetId: "W1", type: "service_worker", url: "http://127.0.0.1:9/sw.js" },
      { targetId: "T2", type: "page", url: "http://127.0.0.1:9/b", title: "B" },
    ],
  });
  view.setVisible(true);
  view.setPane(800, 600);
  await settle();
  const ids = () => view.snapshot().targets.map((t) => t.targetId);
  assert.deepEqual(ids(), ["T1", "T2"]);
  // Discovery repeats the known ones: no duplicates.
  b.event("Target.targetCreated", { targetInfo: { targetId: "T2", type: "page", url: "http://127.0.0.1:9/b" } });
  // A tab opened from elsewhere is listed; one that the shown page opened is shown.
  b.event("Target.targetCreated", { targetInfo: { targetId: "T3", type: "page", url: "about:blank" } });
  await settle();
  assert.deepEqual(ids(), ["T1", "T2", "T3"]);
  assert.equal(view.snapshot().targetId, "T1");
  b.event("Target.targetCreated", { targetInfo: { targetId: "T4", type: "page", url: "about:blank", openerId: "T1" } });
  await settle();
  assert.equal(view.snapshot().targetId, "T4");
  assert.deepEqual(b.calls("Target.detachFromTarget").map((m) => m.params.sessionId), ["S-T1"]);
  assert.equal(b.calls("Page.stopScreencast").at(-1).sessionId, "S-T1");
  assert.equal(b.calls("Page.startScreencast").at(-1).sessionId, "S-T4");
  // Its address follows the tab's own changes.
  b.event("Target.targetInfoChanged", { targetInfo: { targetId: "T4", type: "page", url: "http://127.0.0.1:9/c", title: "C" } });
  assert.equal(view.snapshot().targets.at(-1).title, "C");
  // Loaded: the tab's title is asked for again.
  b.targets = [{ targetId: "T4", type: "page", url: "http://127.0.0.1:9/c", title: "Loaded", openerId: "T1" }];
  b.event("Page.loadEventFired", { timestamp: 1 }, "S-T4");
  await settle();
  assert.equal(view.snapshot().targets.at(-1).title, "Loaded");
  b.event("Page.frameNavigated", { frame: { id: "F", url: "http://127.0.0.1:9/c" } }, "S-T4");
  b.event("Page.frameNavigated", { frame: { id: "child", parentId: "F", url: "http://127.0.0.1:9/ad" } }, "S-T4");
  assert.equal(view.snapshot().url, "http://127.0.0.1:9/c");

  // The shown tab closes: the first one left is shown.
  b.event("Target.targetDestroyed", { targetId: "T4" });
  await settle();
  assert.deepEqual(ids(), ["T1", "T2", "T3"]);
  assert.equal(view.snapshot().targetId, "T1");
  assert.equal(b.calls("Page.startScreencast").at(-1).sessionId, "S-T1");
  // Another closes: the shown one stays.
  b.event("Target.targetDestroyed", { targetId: "T2" });
  await settle();
  assert.equal(view.snapshot().targetId, "T1");
  // The user picks one.
  await view.attach("T3");
  await settle();
  assert.equal(view.snapshot().targetId, "T3");
  assert.equal(b.calls("Page.startScreencast").at(-1).sessionId, "S-T3");
  // The last closes: nothing shown, nothing asked for.
  b.event("Target.targetDestroyed", { targetId: "T1" });
  b.event("Target.targetDestroyed", { targetId: "T3" });
  await settle();
  assert.deepEqual([view.snapshot().targetId, view.snapshot().casting, ids()], [null, false, []]);
});

test("navigation: typed addresses checked, history steps, reload, console kept short", async () => {
  const { b, view } = await connected();
  assert.equal(view.navigate("javascript:alert(1)"), false);
  assert.equal(view.navigate("--flag"), false);
  assert.equal(b.calls("Page.navigate").length, 0);
  assert.equal(view.navigate("127.0.0.1:4000/two"), true);
  assert.deepEqual(b.calls("Page.navigate")[0].params, { url: "http://127.0.0.1:4000/two" });
  assert.equal(b.calls("Page.navigate")[0].sessionId, "S-T1");
  const snap = view.snapshot();
  assert.deepEqual([snap.canGoBack, snap.canGoForward], [true, true]);
  await view.go(-1);
  await view.go(1);
  await view.go(2); // past the end: nothing
  await settle();
  assert.deepEqual(b.calls("Page.navigateToHistoryEntry").map((m) => m.params.entryId), [11, 13]);
  view.reload();
  assert.equal(b.calls("Page.reload")[0].sessionId, "S-T1");

  for (let i = 0; i < 250; i++)
    b.event("Runtime.consoleAPICalled", { type: "log", args: [{ type: "number", value: i }] }, "S-T1");
  b.event("Runtime.exceptionThrown", { exceptionDetails: { text: "Uncaught", exception: { description: "Error: late" } } }, "S-T1");
  b.event("Runtime.consoleAPICalled", { type: "log", args: [{ type: "string", value: "elsewhere" }] }, "S-T2");
  const lines = view.snapshot().console;
  assert.equal(lines.length, 200);
  assert.deepEqual(lines[0], { level: "log", text: "51" }); // 251 came, the first 51 dropped
  assert.deepEqual(lines.at(-1), { level: "error", text: "Error: late" });
});

test("back and forward follow the browser's history, read again once the browser reports the navigation", async () => {
  let history = { currentIndex: 0, entries: [{ id: 1, url: "http://127.0.0.1:9/a" }] };
  const { b, view } = await connected({ answers: { "Page.getNavigationHistory": () => history } });
  const steps = () => [view.snapshot().canGoBack, view.snapshot().canGoForward];
  assert.deepEqual(steps(), [false, false]);
  // The frame's report comes before the browser has the entry: still nothing to go back to.
  b.event("Page.frameNavigated", { frame: { id: "F", url: "http://127.0.0.1:9/b" } }, "S-T1");
  await settle();
  assert.deepEqual(steps(), [false, false]);
  history = { currentIndex: 1, entries: [...history.entries, { id: 2, url: "http://127.0.0.1:9/b" }] };
  b.event("Target.targetInfoChanged", { targetInfo: { targetId: "T1", type: "page", url: "http://127.0.0.1:9/b" } });
  await settle();
  assert.deepEqual(steps(), [true, false]);
  assert.equal(view.snapshot().url, "http://127.0.0.1:9/b");
  // Another tab's change does not ask.
  const asked = b.calls("Page.getNavigationHistory").length;
  b.event("Target.targetCreated", { targetInfo: { targetId: "T2", type: "page", url: "about:blank" } });
  b.event("Target.targetInfoChanged", { targetInfo: { targetId: "T2", type: "page", url: "http://127.0.0.1:9/z" } });
  await settle();
  assert.equal(b.calls("Page.getNavigationHistory").length, asked);
  history = { ...history, currentIndex: 0 };
  b.event("Page.loadEventFired", { timestamp: 2 }, "S-T1");
  await settle();
  assert.deepEqual(steps(), [false, true]);
});

test("connection states: connecting, refused, closed, exited with its code", async () => {
  const opened = (b) => new DevToolsView({ wsUrl: "ws://127.0.0.1:1/x", open: b.open, time: manualTime() });
  // Refused: the socket closed without ever opening.
  {
    const b = fakeBrowser();
    const view = opened(b);
    assert.equal(view.snapshot().state, "connecting");
    b.ws.onerror();
    b.ws.onclose();
    assert.equal(view.snapshot().state, "refused");
    await assert.rejects(view.call("Target.getTargets"));
    // The exit that follows is still told.
    view.exited(1);
    assert.deepEqual([view.snapshot().state, view.snapshot().exitCode], ["exited", 1]);
  }
  // Closed, then the exit report: exited wins, and stays.
  {
    const { b, view, states } = await connected({ answers: { "Page.getNavigationHistory": "never" } });
    view.setVisible(true);
    view.setPane(640, 480);
    assert.equal(view.snapshot().state, "connected");
    const waiting = view.call("Page.getNavigationHistory", {}, "S-T1");
    b.ws.onclose();
    await assert.rejects(waiting);
    assert.deepEqual([view.snapshot().state, view.snapshot().casting], ["closed", false]);
    view.exited(-9);
    b.ws.onclose();
    view.close();
    assert.deepEqual([view.snapshot().state, view.snapshot().exitCode], ["exited", -9]);
    assert.deepEqual([...new Set(states)], ["connected", "closed", "exited"]);
    // Nothing more is sent once ended.
    const before = b.sent.length;
    view.reload();
    view.mouse({ type: "mousePressed" });
    assert.equal(b.sent.length, before);
  }
  // The exit report first: the socket is closed by the page and the code kept.
  {
    const { b, view } = await connected();
    view.exited(null);
    assert.equal(b.closedByPage, true);
    b.ws.onclose();
    assert.deepEqual([view.snapshot().state, view.snapshot().exitCode], ["exited", null]);
  }
});
