// The development browser seen from the page: one DevTools connection to a
// session's browser endpoint, the page targets (tabs) it has, the one shown,
// its screencast and the input sent to it. No DOM here: the area draws what
// this reports and hands it the user's events, so all of it runs under node.

// Frames are acknowledged no sooner than this after the previous one: Chromium
// sends the next frame only once the last is acknowledged, so this bounds the
// frame rate whatever the page does.
export const FRAME_INTERVAL_MS = 50; // 20 frames a second at most
// Console lines kept for the list under the pane.
export const CONSOLE_LIMIT = 200;

const ADDRESS_SCHEMES = ["http:", "https:", "file:", "about:"];

// What the user typed into the address bar as the URL to open, or null. A bare
// "host[:port]/path" means http; anything else needs one of the schemes a
// development page is served with. Nothing that starts with "-" passes, as
// browser_start refuses such a start address (it would read as a flag).
export function addressUrl(text) {
  const s = String(text ?? "").trim();
  if (!s || s.startsWith("-") || /\s/.test(s)) return null;
  const hasScheme = /^[a-z][a-z0-9+.-]*:/i.test(s) && !/^[^/:]+:\d+(\/|$)/.test(s);
  const candidate = hasScheme ? s : `http://${s}`;
  let url;
  try {
    url = new URL(candidate);
  } catch {
    return null;
  }
  if (!ADDRESS_SCHEMES.includes(url.protocol)) return null;
  if ((url.protocol === "http:" || url.protocol === "https:") && !url.hostname) return null;
  return url.href;
}

// The viewport for a pane of paneW x paneH CSS pixels: the pane's size, never
// more than the session's window, never less than one pixel.
export function viewportFor(paneW, paneH, maxW, maxH) {
  const fit = (v, max) => Math.max(1, Math.floor(Math.min(v, max > 0 ? max : v)));
  return { width: fit(paneW, maxW), height: fit(paneH, maxH) };
}

// Where a frame of frameW x frameH is drawn in a box of boxW x boxH: centred,
// scaled down to fit and never up (a blown-up page is blurred).
export function frameRect(frameW, frameH, boxW, boxH) {
  if (!(frameW > 0 && frameH > 0 && boxW > 0 && boxH > 0)) return { x: 0, y: 0, w: 0, h: 0 };
  const scale = Math.min(1, boxW / frameW, boxH / frameH);
  const w = frameW * scale;
  const h = frameH * scale;
  return { x: (boxW - w) / 2, y: (boxH - h) / 2, w, h };
}

// A point of the box (CSS pixels) as a point of the page's viewport, or null
// off the drawn frame. `deviceW`/`deviceH` are the frame's viewport size. With
// `clamp`, a point off the frame is taken to its nearest edge: a button pressed
// on the page and let go outside the pane is let go on the page too.
export function pagePoint(px, py, rect, deviceW, deviceH, clamp = false) {
  if (!(rect.w > 0 && rect.h > 0)) return null;
  const edge = (f) => (clamp ? Math.min(Math.max(f, 0), 1 - 1e-9) : f);
  const fx = edge((px - rect.x) / rect.w);
  const fy = edge((py - rect.y) / rect.h);
  if (fx < 0 || fy < 0 || fx >= 1 || fy >= 1) return null;
  return { x: Math.floor(fx * deviceW), y: Math.floor(fy * deviceH) };
}

// The protocol's modifier bits of a DOM event.
export function modifiers(e) {
  return (e.altKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.metaKey ? 4 : 0) | (e.shiftKey ? 8 : 0);
}

const BUTTONS = ["left", "middle", "right", "back", "forward"];

// Input.dispatchMouseEvent parameters for a DOM mouse event at a page point.
// `type` is the protocol's: mousePressed, mouseReleased or mouseMoved.
export function mouseParams(type, e, point) {
  const p = { type, x: point.x, y: point.y, modifiers: modifiers(e), buttons: e.buttons ?? 0 };
  if (type === "mousePressed" || type === "mouseReleased") {
    p.button = BUTTONS[e.button] ?? "none";
    p.clickCount = Math.max(1, e.detail || 1);
  } else {
    p.button = "none";
  }
  return p;
}

// Wheel deltas in pixels: a line is 40 pixels, a page the viewport's height.
export function wheelParams(e, point, viewportH) {
  const unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? viewportH : 1;
  return {
    type: "mouseWheel",
    x: point.x,
    y: point.y,
    deltaX: e.deltaX * unit,
    deltaY: e.deltaY * unit,
    modifiers: modifiers(e),
    button: "none",
  };
}

// Input.dispatchKeyEvent parameters for a DOM keydown or keyup. A key that
// types a character goes down with its text (Chromium inserts it); one held
// with Ctrl, Alt or Meta does not type, it is a shortcut.
export function keyParams(e) {
  const mods = modifiers(e);
  const p = {
    modifiers: mods,
    key: e.key,
    code: e.code,
    windowsVirtualKeyCode: e.keyCode || 0,
    nativeVirtualKeyCode: e.keyCode || 0,
    location: e.location || 0,
    autoRepeat: Boolean(e.repeat),
  };
  if (e.type === "keyup") return { type: "keyUp", ...p };
  const text = typedText(e);
  if (text !== null && !(mods & 7)) return { type: "keyDown", text, unmodifiedText: text, ...p };
  return { type: "rawKeyDown", ...p };
}

function typedText(e) {
  if (e.key === "Enter") return "\r";
  if (typeof e.key === "string" && [...e.key].length === 1) return e.key;
  return null;
}

// One remote value as console text.
function remoteText(v) {
  if (!v) return "";
  if ("value" in v) return typeof v.value === "string" ? v.value : JSON.stringify(v.value);
  if (v.unserializableValue) return v.unserializableValue;
  return v.description ?? v.type ?? "";
}

// A console line from Runtime.consoleAPICalled.
export function consoleLine(params) {
  const text = (params.args || []).map(remoteText).join(" ");
  return { level: params.type || "log", text };
}

// A console line from Runtime.exceptionThrown.
export function exceptionLine(params) {
  const d = params.exceptionDetails || {};
  const text = d.exception?.description || [d.text, remoteText(d.exception)].filter(Boolean).join(" ");
  return { level: "error", text };
}

// The page targets of a target list, in the order given.
export function pageTargets(infos) {
  return infos.filter((i) => i.type === "page").map(({ targetId, url, title, openerId }) => ({
    targetId,
    url,
    title,
    openerId,
  }));
}

// Time and timers for the connection (a test passes its own).
const pageTime = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
};

// One session's browser, over its browser endpoint. `open(url)` makes the
// WebSocket (the page passes `url => new WebSocket(url)`). `onChange` is called
// with a copy of the public state after every change; `onFrame` with each frame
// that comes ({data: base64 JPEG, metadata, shown: whether to draw it, count:
// frames so far}).
//
// state: "connecting" → "connected" → "closed"; "refused" when the endpoint
// never opened; "exited" (with `exitCode`) once the session's browser ended.
export class DevToolsView {
  constructor({ wsUrl, open, onChange = () => {}, onFrame = () => {}, time = pageTime }) {
    this.wsUrl = wsUrl;
    this.onChange = onChange;
    this.onFrame = onFrame;
    this.time = time;
    this.state = "connecting";
    this.exitCode = null;
    this.targets = [];
    this.targetId = null;
    this.session = null; // flat session id of the shown target
    this.url = "";
    this.canGoBack = false;
    this.canGoForward = false;
    this.console = [];
    this.error = null;
    this.visible = false;
    this.casting = false;
    this.pane = { width: 0, height: 0 };
    this.window = { width: 0, height: 0 }; // the session's window: the viewport's bound
    this.viewport = null;
    this.frames = 0; // frames received: what a hidden pane must not get
    this.lastAck = -Infinity;
    this.ackTimer = 0;
    this.nextId = 1;
    this.pending = new Map();
    this.attachSeq = 0;
    this.ws = open(wsUrl);
    this.opened = false;
    this.ws.onopen = () => {
      this.opened = true;
      this.#start().catch((e) => this.#fail(e));
    };
    this.ws.onmessage = (m) => this.#message(m.data);
    this.ws.onerror = () => {};
    this.ws.onclose = () => this.#closed();
  }

  snapshot() {
    return {
      state: this.state,
      exitCode: this.exitCode,
      targets: this.targets,
      targetId: this.targetId,
      url: this.url,
      canGoBack: this.canGoBack,
      canGoForward: this.canGoForward,
      console: this.console,
      error: this.error,
      casting: this.casting,
      viewport: this.viewport,
      frames: this.frames,
    };
  }

  // The area is shown and the window in front (or not): the screencast runs
  // only then.
  setVisible(visible) {
    visible = Boolean(visible);
    if (visible === this.visible) return;
    this.visible = visible;
    this.#cast();
  }

  // The pane's size in CSS pixels: the viewport follows it.
  setPane(width, height) {
    if (width === this.pane.width && height === this.pane.height) return;
    this.pane = { width, height };
    this.#applyViewport();
  }

  async attach(targetId) {
    if (this.state !== "connected" || targetId === this.targetId) return;
    const seq = ++this.attachSeq;
    await this.#detach();
    if (seq !== this.attachSeq || this.state !== "connected") return;
    this.targetId = targetId;
    this.url = this.targets.find((t) => t.targetId === targetId)?.url ?? "";
    this.#changed();
    const { sessionId } = await this.call("Target.attachToTarget", { targetId, flatten: true });
    if (seq !== this.attachSeq || this.state !== "connected") {
      this.call("Target.detachFromTarget", { sessionId }).catch(() => {});
      return;
    }
    this.session = sessionId;
    const s = sessionId;
    await Promise.all([this.call("Page.enable", {}, s), this.call("Runtime.enable", {}, s)]);
    try {
      const { bounds } = await this.call("Browser.getWindowForTarget", { targetId });
      this.window = { width: bounds.width || 0, height: bounds.height || 0 };
    } catch {
      this.window = { width: 0, height: 0 };
    }
    if (this.session !== s) return;
    this.viewport = null;
    this.#applyViewport();
    await this.#history();
    this.#cast();
  }

  // Opens the address bar's text in the shown tab; false when it is no URL.
  navigate(text) {
    const url = addressUrl(text);
    if (!url || !this.session) return false;
    this.url = url;
    this.#changed();
    this.#call("Page.navigate", { url });
    return true;
  }

  async go(step) {
    if (!this.session) return;
    const s = this.session;
    const { currentIndex, entries } = await this.call("Page.getNavigationHistory", {}, s);
    const entry = entries[currentIndex + step];
    if (entry && s === this.session) this.#call("Page.navigateToHistoryEntry", { entryId: entry.id });
  }

  reload() {
    if (this.session) this.#call("Page.reload", {});
  }

  mouse(params) {
    if (this.session && this.casting) this.#call("Input.dispatchMouseEvent", params);
  }

  key(params) {
    if (this.session && this.casting) this.#call("Input.dispatchKeyEvent", params);
  }

  // The session's browser ended: nothing more comes from it.
  exited(code) {
    this.exitCode = code ?? null;
    this.#end("exited");
  }

  close() {
    this.#end("closed");
  }

  // One protocol call; resolves with its result, rejects with its error.
  call(method, params = {}, sessionId) {
    if (!this.opened || this.state === "closed" || this.state === "exited" || this.state === "refused")
      return Promise.reject(new Error("not connected"));
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.ws.send(JSON.stringify(msg));
      } catch (e) {
        this.pending.delete(id);
        reject(e);
      }
    });
  }

  // A call on the shown tab whose answer nobody waits for.
  #call(method, params) {
    this.call(method, params, this.session).catch(() => {});
  }

  async #start() {
    this.state = "connected";
    this.#changed();
    const { targetInfos } = await this.call("Target.getTargets");
    this.targets = pageTargets(targetInfos);
    await this.call("Target.setDiscoverTargets", { discover: true });
    this.#changed();
    if (!this.targetId && this.targets.length) await this.attach(this.targets[0].targetId);
  }

  #message(data) {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (msg.id !== undefined) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(Object.assign(new Error(msg.error.message), { code: msg.error.code }));
      else p.resolve(msg.result ?? {});
      return;
    }
    const params = msg.params || {};
    if (msg.sessionId) {
      if (msg.sessionId === this.session) this.#sessionEvent(msg.method, params);
      return;
    }
    switch (msg.method) {
      case "Target.targetCreated":
        this.#targetCreated(params.targetInfo);
        break;
      case "Target.targetInfoChanged":
        this.#targetChanged(params.targetInfo);
        break;
      case "Target.targetDestroyed":
        this.#targetGone(params.targetId);
        break;
      case "Target.detachedFromTarget":
        if (params.sessionId === this.session) this.#lostSession();
        break;
    }
  }

  #targetCreated(info) {
    const [t] = pageTargets([info]);
    if (!t || this.targets.some((x) => x.targetId === t.targetId)) return;
    this.targets = [...this.targets, t];
    this.#changed();
    // A tab that the shown page opened is where the user goes next.
    if (!this.targetId || (t.openerId && t.openerId === this.targetId)) this.attach(t.targetId).catch((e) => this.#fail(e));
  }

  #targetChanged(info) {
    const i = this.targets.findIndex((x) => x.targetId === info.targetId);
    if (i < 0) return this.#targetCreated(info);
    const [t] = pageTargets([info]);
    if (!t) return;
    this.targets = this.targets.map((x, j) => (j === i ? t : x));
    this.#changed();
    // The browser's own report of a committed navigation: its history has the
    // entry by now (the frame's report can come first).
    if (t.targetId === this.targetId) this.#history().catch(() => {});
  }

  #targetGone(targetId) {
    if (!this.targets.some((x) => x.targetId === targetId)) return;
    this.targets = this.targets.filter((x) => x.targetId !== targetId);
    if (targetId === this.targetId) this.#lostSession();
    else this.#changed();
  }

  // The shown tab closed: show the first one left.
  #lostSession() {
    this.session = null;
    this.targetId = null;
    this.casting = false;
    this.url = "";
    this.#changed();
    if (this.targets.length) this.attach(this.targets[0].targetId).catch((e) => this.#fail(e));
  }

  #sessionEvent(method, params) {
    switch (method) {
      case "Page.screencastFrame":
        this.#frame(params);
        break;
      case "Page.frameNavigated":
        if (!params.frame.parentId) {
          this.url = params.frame.url + (params.frame.urlFragment ?? "");
          this.#changed();
          this.#history().catch(() => {});
        }
        break;
      case "Page.navigatedWithinDocument":
        this.url = params.url;
        this.#changed();
        this.#history().catch(() => {});
        break;
      case "Page.loadEventFired":
        // The title is known once the page has loaded; the target's own change
        // report does not always carry it.
        this.#refreshTarget().catch(() => {});
        this.#history().catch(() => {});
        break;
      case "Runtime.consoleAPICalled":
        this.#log(consoleLine(params));
        break;
      case "Runtime.exceptionThrown":
        this.#log(exceptionLine(params));
        break;
    }
  }

  async #refreshTarget() {
    const id = this.targetId;
    if (!id) return;
    const { targetInfo } = await this.call("Target.getTargetInfo", { targetId: id });
    if (targetInfo && this.targets.some((x) => x.targetId === id)) this.#targetChanged(targetInfo);
  }

  #log(line) {
    this.console = [...this.console, line].slice(-CONSOLE_LIMIT);
    this.#changed();
  }

  async #history() {
    const s = this.session;
    if (!s) return;
    const { currentIndex, entries } = await this.call("Page.getNavigationHistory", {}, s);
    if (s !== this.session) return;
    this.canGoBack = currentIndex > 0;
    this.canGoForward = currentIndex < entries.length - 1;
    this.#changed();
  }

  #frame(params) {
    this.frames++;
    const s = this.session;
    // One that comes after the stop (it was on its way) is counted, not drawn,
    // and not asked to be followed by another.
    this.onFrame({ data: params.data, metadata: params.metadata, shown: this.casting, count: this.frames });
    if (!this.casting) return;
    const wait = Math.max(0, this.lastAck + FRAME_INTERVAL_MS - this.time.now());
    const ack = () => {
      this.ackTimer = 0;
      if (s !== this.session || !this.casting) return;
      this.lastAck = this.time.now();
      this.call("Page.screencastFrameAck", { sessionId: params.sessionId }, s).catch(() => {});
    };
    if (wait === 0) ack();
    else this.ackTimer = this.time.setTimeout(ack, wait);
  }

  #cast() {
    const want = this.visible && this.session !== null && this.state === "connected";
    if (want === this.casting) return;
    this.casting = want;
    if (this.ackTimer) this.time.clearTimeout(this.ackTimer);
    this.ackTimer = 0;
    if (want) {
      this.#applyViewport();
      const max = this.viewport || this.window;
      const params = { format: "jpeg", quality: 80, everyNthFrame: 1 };
      if (max.width > 0 && max.height > 0) Object.assign(params, { maxWidth: max.width, maxHeight: max.height });
      this.#call("Page.startScreencast", params);
    } else if (this.session) {
      this.#call("Page.stopScreencast", {});
    }
    this.#changed();
  }

  #applyViewport() {
    if (!this.session || !this.visible || !(this.pane.width > 0 && this.pane.height > 0)) return;
    const v = viewportFor(this.pane.width, this.pane.height, this.window.width, this.window.height);
    if (this.viewport && v.width === this.viewport.width && v.height === this.viewport.height) return;
    this.viewport = v;
    this.#call("Emulation.setDeviceMetricsOverride", {
      width: v.width,
      height: v.height,
      deviceScaleFactor: 1,
      mobile: false,
    });
    this.#changed();
  }

  async #detach() {
    const s = this.session;
    if (!s) return;
    if (this.casting) this.#call("Page.stopScreencast", {});
    this.casting = false;
    this.session = null;
    this.targetId = null;
    if (this.ackTimer) this.time.clearTimeout(this.ackTimer);
    this.ackTimer = 0;
    await this.call("Target.detachFromTarget", { sessionId: s }).catch(() => {});
  }

  #closed() {
    if (this.state === "exited" || this.state === "closed" || this.state === "refused") return;
    this.#end(this.opened ? "closed" : "refused");
  }

  #end(state) {
    // Exited is the last word; the other ends only follow a live connection.
    if (this.state === "exited") return;
    if (state !== "exited" && this.state !== "connecting" && this.state !== "connected") return;
    this.state = state;
    this.casting = false;
    this.session = null;
    if (this.ackTimer) this.time.clearTimeout(this.ackTimer);
    this.ackTimer = 0;
    for (const p of this.pending.values()) p.reject(new Error(state));
    this.pending.clear();
    try {
      this.ws.close();
    } catch {}
    this.#changed();
  }

  #fail(e) {
    if (this.state !== "connected") return;
    this.error = e?.message ?? String(e);
    this.#changed();
  }

  #changed() {
    this.onChange(this.snapshot());
  }
}
