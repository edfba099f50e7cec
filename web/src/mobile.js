import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import "./mobile.css";
import { pairCodeFrom, deviceFrom, socketUrl, pairingRefusal } from "./mobile_pairing.js";
import {
  reconnectDelay, closeVerdict, keySequence, withModifiers, PendingKeys, phoneLocale, silenceVerdict, WELCOME_LIMIT_MS,
} from "./mobile_logic.js";
import { translate } from "./i18n.js";

// The phone page: it speaks "terminal-mobile-v1" with the desktop's bridge on
// the same origin ("/pty", relayed by the tunnel sidecar), lists the
// desktop's terminals, follows one in xterm.js (typing, size, acknowledgement,
// kill) and browses its folder. Opened with "#pair=CODE" it first pairs this
// phone and keeps the device it gets. A socket that drops is tried again on
// one timer with a growing delay; the followed terminal is attached and its
// view claimed again each time, and keys typed meanwhile wait for it. A
// socket that falls silent is asked, and given up when it stays silent.

const $ = (sel) => document.querySelector(sel);
const LEASE_RENEW_MS = 30000; // a phone's view lease lasts 45 s
const ACK_DELAY_MS = 10;
const SILENCE_CHECK_MS = 1000;
const lang = phoneLocale(navigator.language);
const t = (key, vars) => translate(lang, key, vars);

class Bridge {
  constructor(url) {
    this.url = url;
    this.nextId = 1;
    this.pending = new Map();
    this.channels = new Map();
    this.listeners = new Map();
    this.ws = null;
    this.watch = null; // the silence check of the socket under way
    this.onOpen = () => {};
    // (close code, whether the socket got its welcome)
    this.onClose = () => {};
  }

  // A socket is connecting or open: no second one is started beside it.
  get live() {
    return !!this.ws && (this.ws.readyState === WebSocket.CONNECTING || this.ws.readyState === WebSocket.OPEN);
  }

  get open() {
    return !!this.ws && this.ws.readyState === WebSocket.OPEN && this.welcomed;
  }

  // Starts one socket. Its end, whatever happened, is reported once through
  // onClose; the caller decides on trying again from there alone.
  connect() {
    const ws = new WebSocket(this.url);
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    this.welcomed = false;
    const started = Date.now();
    this.watch = { lastHeard: started, probeSentAt: null, timer: null };
    this.watch.timer = setInterval(() => this.checkSilence(ws, started), SILENCE_CHECK_MS);
    ws.onopen = () => ws.send(JSON.stringify({ type: "hello", version: 1, client: "velmor-mobile" }));
    ws.onmessage = (ev) => {
      if (this.ws !== ws) return;
      this.watch.lastHeard = Date.now();
      if (ev.data instanceof ArrayBuffer) return this.binary(ev.data);
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      if (!this.welcomed) {
        if (msg.type === "welcome") { this.welcomed = true; this.onOpen(msg); }
        return;
      }
      this.text(msg);
    };
    ws.onclose = (ev) => this.ended(ws, ev.code);
  }

  // The socket's end, reported once: its calls fail, and onClose decides.
  ended(ws, code) {
    if (this.ws !== ws) return;
    const opened = this.welcomed;
    clearInterval(this.watch.timer);
    this.watch = null;
    this.ws = null;
    this.welcomed = false;
    for (const p of this.pending.values()) p.reject(new Error(t("mobile.socketClosed")));
    this.pending.clear();
    this.onClose(code, opened);
  }

  // A socket that says nothing is asked something small; one that still says
  // nothing, or never gets its welcome, is given up at once: the browser may
  // take a minute or more to see a dead connection close.
  checkSilence(ws, started) {
    if (this.ws !== ws) return;
    const now = Date.now();
    const watch = this.watch;
    let verdict = "ok";
    if (!this.welcomed) {
      if (now - started >= WELCOME_LIMIT_MS) verdict = "dead";
    } else {
      const waiting = this.pending.size > (watch.probeSentAt === null ? 0 : 1);
      verdict = silenceVerdict({ now, lastHeard: watch.lastHeard, waiting, probeSentAt: watch.probeSentAt });
    }
    if (verdict === "probe") {
      watch.probeSentAt = now;
      const done = () => { if (this.watch === watch) watch.probeSentAt = null; };
      this.call("pty_list").then(done, done);
    } else if (verdict === "dead") {
      try { ws.close(); } catch {}
      this.ended(ws, 1006);
    }
  }

  call(cmd, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (!this.open) return reject(new Error(t("mobile.socketClosed")));
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ type: "call", id, cmd, args }));
    });
  }

  on(event, fn) { this.listeners.set(event, fn); }

  binary(buf) {
    if (buf.byteLength < 4) return;
    const channel = new DataView(buf).getUint32(0);
    this.channels.get(channel)?.(new Uint8Array(buf, 4));
  }

  text(msg) {
    if (msg.type === "result") {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      msg.ok ? p.resolve(msg.value) : p.reject(new Error(msg.error));
    } else if (msg.type === "channel") {
      this.channels.get(msg.channel)?.(msg.message);
    } else if (msg.type === "event") {
      this.listeners.get(msg.name)?.(msg.payload);
    }
  }
}

const DEVICE_STORE = "velmor.device";
const bridge = new Bridge(socketUrl(location, null));
let nextChannel = 1;
let current = null; // the followed terminal
// The socket's life: one retry timer at most, its failures for the delay, the
// refused upgrades in a row, and whether the page gave up (revoked, refused).
const link = { timer: null, failures: 0, refusals: 0, stopped: false, welcomed: false };
const mods = { ctrl: false, alt: false };

function setStatus(text) { $("#status").textContent = text; }
function note(el, text) {
  el.textContent = text || "";
  el.hidden = !text;
}
const VIEWS = ["stopped-view", "list-view", "folders-view", "term-view", "files-view"];
function show(view) {
  for (const v of VIEWS) $(`#${v}`).hidden = v !== view;
  $("#back").hidden = view === "list-view" || view === "stopped-view";
}
function errorText(e) { return e && e.message ? e.message : String(e); }

// The page's own words in the phone's language.
function applyTexts() {
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll("[data-text]")) el.textContent = t(el.dataset.text);
  for (const el of document.querySelectorAll("[data-text-aria]")) el.setAttribute("aria-label", t(el.dataset.textAria));
  for (const el of document.querySelectorAll("[data-text-placeholder]")) {
    el.placeholder = t(el.dataset.textPlaceholder);
    el.setAttribute("aria-label", el.placeholder);
  }
  setStatus(t("mobile.connecting"));
}

function terminalName(tm) {
  if (tm.presentation && tm.presentation.name) return tm.presentation.name;
  const folder = (tm.cwd || "").split("/").filter(Boolean).pop();
  return folder || `Terminal ${tm.id}`;
}

async function refreshList() {
  let list;
  try { list = await bridge.call("pty_list"); } catch (e) { setStatus(errorText(e)); return; }
  const ul = $("#terminals");
  ul.replaceChildren();
  for (const tm of list) {
    const li = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "terminal-item";
    button.dataset.id = String(tm.id);
    const name = document.createElement("strong");
    name.textContent = terminalName(tm);
    const detail = document.createElement("small");
    detail.textContent = `${tm.shell || ""} · ${tm.cwd || ""}`;
    button.append(name, detail);
    button.onclick = () => attach(tm.id, terminalName(tm));
    li.append(button);
    ul.append(li);
  }
  $("#empty").hidden = list.length > 0;
}

// --- the followed terminal ---------------------------------------------------

// Opens the terminal's view at once (so that the tap that chose it also
// brings up the keyboard), then follows it over the socket.
function attach(id, name) {
  detach();
  show("term-view");
  $("#title").textContent = name;
  note($("#keys-note"), "");
  $("#kill-confirm").hidden = true;
  $("#paste-box").hidden = true;
  const box = $("#term");
  box.replaceChildren();
  const term = new Terminal({ fontFamily: "monospace", fontSize: 13, cursorBlink: true, scrollback: 2000 });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(box);
  fit.fit();
  const state = {
    id, name, term, fit, channel: 0, lease: null, renew: null, acked: 0, timer: null,
    ended: false, attached: false, following: false, pending: new PendingKeys(), unconfirmed: [],
  };
  current = state;
  term.onData((data) => {
    const sent = withModifiers(data, mods);
    releaseModifiers();
    typeKeys(state, sent);
  });
  term.focus();
  follow(state);
}

// Attaches the terminal on a fresh channel (its replay redraws the screen),
// claims its view, then sends the keys that waited. Runs on entering the
// terminal, after every reconnect, and when the bridge detached a phone that
// fell behind.
async function follow(state) {
  if (current !== state || state.following || state.ended || !bridge.open) return;
  state.following = true;
  state.attached = false;
  bridge.channels.delete(state.channel);
  const channel = nextChannel++;
  state.channel = channel;
  const { term, id } = state;
  const ack = (n) => {
    state.acked += n;
    if (state.timer) return;
    state.timer = setTimeout(() => {
      const bytes = state.acked;
      state.acked = 0;
      state.timer = null;
      if (current === state && state.channel === channel) bridge.call("pty_ack", { id, channel, bytes }).catch(() => {});
    }, ACK_DELAY_MS);
  };
  bridge.channels.set(channel, (message) => {
    if (message instanceof Uint8Array) {
      term.write(message, () => ack(message.length));
    } else if (message && message.type === "replay") {
      term.reset();
    } else if (message && message.type === "exit") {
      endFollowing(state, t("mobile.ended", { code: message.code }));
    } else if (message && message.type === "detached") {
      // The phone fell behind: follow the terminal again from its replay.
      state.attached = false;
      follow(state);
    }
  });
  try {
    await bridge.call("pty_attach", { onOutput: { __channel__: channel }, id });
  } catch (e) {
    if (current !== state || state.channel !== channel) return;
    state.following = false;
    // A dropped socket tries again on the next welcome; anything else ends it.
    if (bridge.open) endFollowing(state, errorText(e));
    return;
  }
  if (current !== state || state.channel !== channel) return;
  state.following = false;
  state.attached = true;
  flushPending(state);
  await claimView(state);
}

// The terminal is gone (its program ended, or attaching it failed): say so
// on its screen, and refuse what waited for it.
function endFollowing(state, reason) {
  state.ended = true;
  state.endReason = reason;
  state.attached = false;
  state.term.write(`\r\n${reason}\r\n`);
  refusePending(state, reason);
}

// Keys for the followed terminal: straight to it while attached, else kept
// in order for the next attach. What cannot be kept is refused on screen.
function typeKeys(state, data) {
  if (!data || current !== state) return;
  if (state.ended) {
    note($("#keys-note"), t("mobile.keysWriteFailed", { reason: state.endReason }));
    $("#keys-note").className = "refused";
    return;
  }
  if (state.attached && state.pending.empty && bridge.open) {
    write(state, data);
    return;
  }
  if (!state.pending.push(data)) {
    note($("#keys-note"), t("mobile.keysFull"));
    $("#keys-note").className = "refused";
    return;
  }
  showPending(state);
}

// Keys sent stay with the terminal until their answer: when the socket goes
// first they are sent again, ahead of the keys typed since, once it is back
// (a connection that dies takes what it was carrying with it).
function write(state, data) {
  const sent = { data };
  state.unconfirmed.push(sent);
  const confirmed = () => {
    const at = state.unconfirmed.indexOf(sent);
    if (at < 0) return false; // the socket went: the keys wait again
    state.unconfirmed.splice(at, 1);
    return true;
  };
  bridge.call("pty_write", { id: state.id, data }).then(confirmed, (e) => {
    if (!confirmed() || current !== state) return;
    note($("#keys-note"), t("mobile.keysWriteFailed", { reason: errorText(e) }));
    $("#keys-note").className = "refused";
  });
}

function showPending(state) {
  note($("#keys-note"), state.pending.empty ? "" : t("mobile.keysWaiting", { n: state.pending.length }));
  $("#keys-note").className = "";
}

function flushPending(state) {
  if (state.pending.empty) return showPending(state);
  write(state, state.pending.take());
  showPending(state);
}

function refusePending(state, reason) {
  if (state.pending.empty) return;
  state.pending.take();
  note($("#keys-note"), t("mobile.keysNotSent", { reason }));
  $("#keys-note").className = "refused";
}

async function claimView(state) {
  try {
    state.lease = await bridge.call("pty_view_claim", { id: state.id, cols: state.term.cols, rows: state.term.rows });
  } catch {
    state.lease = null;
    return;
  }
  clearInterval(state.renew);
  state.renew = setInterval(() => resizeView(state), LEASE_RENEW_MS);
}

async function resizeView(state) {
  if (current !== state || !state.lease) return;
  state.fit.fit();
  try {
    state.lease = await bridge.call("pty_view_renew", {
      id: state.id, leaseId: state.lease.leaseId, cols: state.term.cols, rows: state.term.rows,
    });
  } catch {
    if (bridge.open && state.attached) await claimView(state); // the lease lapsed: claim a new one
  }
}

// The socket went: nothing this terminal held on it is valid any more.
function lostSocket(state) {
  state.pending.putBack(state.unconfirmed.map((s) => s.data).join(""));
  state.unconfirmed = [];
  state.attached = false;
  state.following = false;
  state.lease = null;
  clearInterval(state.renew);
  state.renew = null;
}

function detach() {
  const state = current;
  if (!state) return;
  current = null;
  clearInterval(state.renew);
  clearTimeout(state.timer);
  bridge.channels.delete(state.channel);
  if (state.lease) bridge.call("pty_view_release", { id: state.id, leaseId: state.lease.leaseId }).catch(() => {});
  state.term.dispose();
  releaseModifiers();
}

// --- key row, paste, kill ----------------------------------------------------

function releaseModifiers() {
  mods.ctrl = false;
  mods.alt = false;
  for (const b of document.querySelectorAll("#key-row [data-mod]")) b.setAttribute("aria-pressed", "false");
}

for (const b of document.querySelectorAll("#key-row button")) {
  // Keep the terminal's focus (and the phone's keyboard) through a tap.
  b.addEventListener("pointerdown", (ev) => ev.preventDefault());
  b.onclick = () => {
    if (!current) return;
    if (b.dataset.mod) {
      mods[b.dataset.mod] = !mods[b.dataset.mod];
      b.setAttribute("aria-pressed", String(mods[b.dataset.mod]));
    } else {
      const appCursor = current.term.modes.applicationCursorKeysMode;
      const data = keySequence(b.dataset.key, { ...mods, appCursor });
      releaseModifiers();
      typeKeys(current, data);
    }
    current.term.focus();
  };
}

$("#paste").onclick = async () => {
  if (!current) return;
  const state = current;
  let text = null;
  try { text = await navigator.clipboard.readText(); } catch {}
  if (current !== state) return;
  if (text) {
    releaseModifiers();
    state.term.paste(text); // bracketed when the program asked for it; arrives through onData
    state.term.focus();
    return;
  }
  // No clipboard access here (a page over plain http): paste by hand.
  $("#paste-box").hidden = false;
  $("#paste-text").value = "";
  $("#paste-text").focus();
};
$("#paste-box").onsubmit = (ev) => {
  ev.preventDefault();
  const text = $("#paste-text").value;
  $("#paste-box").hidden = true;
  if (!current) return;
  releaseModifiers();
  if (text) current.term.paste(text);
  current.term.focus();
};

$("#show-files").onclick = () => showFiles("");
$("#kill").onclick = () => {
  if (!current) return;
  $("#kill-question").textContent = t("mobile.killConfirm", { name: current.name });
  $("#kill-confirm").hidden = false;
};
$("#kill-no").onclick = () => {
  $("#kill-confirm").hidden = true;
  current?.term.focus();
};
$("#kill-yes").onclick = async () => {
  $("#kill-confirm").hidden = true;
  if (!current) return;
  const id = current.id;
  detach();
  await bridge.call("pty_kill", { id }).catch((e) => setStatus(errorText(e)));
  backToList();
};

// --- files -------------------------------------------------------------------

async function showFiles(path) {
  if (!current) return;
  show("files-view");
  $("#file-text").hidden = true;
  $("#files-note").hidden = true;
  $("#files-path").textContent = path || "/";
  const ul = $("#files");
  ul.replaceChildren();
  let listing;
  try { listing = await bridge.call("pty_files_list", { id: current.id, path }); } catch (e) {
    note($("#files-note"), errorText(e));
    return;
  }
  if (path) {
    const up = path.split("/").slice(0, -1).join("/");
    ul.append(fileItem("..", "dir", () => showFiles(up)));
  }
  for (const e of listing.entries)
    ul.append(fileItem(e.name, e.kind, () => (e.kind === "dir" ? showFiles(e.path) : showFile(e.path))));
  if (listing.truncated) note($("#files-note"), t("mobile.filesTruncated"));
}

function fileItem(name, kind, onclick) {
  const li = document.createElement("li");
  const b = document.createElement("button");
  b.type = "button";
  b.className = `file-item ${kind}`;
  b.textContent = kind === "dir" ? `${name}/` : name;
  b.onclick = onclick;
  li.append(b);
  return li;
}

async function showFile(path) {
  const pre = $("#file-text");
  try {
    const file = await bridge.call("pty_file_read", { id: current.id, path });
    pre.textContent = file.content;
  } catch (e) {
    pre.textContent = errorText(e);
  }
  $("#files-path").textContent = path;
  $("#files").replaceChildren(fileItem("..", "dir", () => showFiles(path.split("/").slice(0, -1).join("/"))));
  pre.hidden = false;
}

// --- new terminals -----------------------------------------------------------

// A terminal started here belongs to the desktop like any other; the page
// follows it through attach, so the spawn's own channel is dropped at once.
async function spawnIn(cwd) {
  const channel = nextChannel++;
  const info = await bridge.call("pty_spawn", { onOutput: { __channel__: channel }, cwd, cols: 80, rows: 24 });
  attach(info.id, terminalName(info));
}

// The project roots that exist, in the preferences' order: the folders under
// which the phone may browse a terminal's files (the home folder is not one).
async function projectRoots() {
  const listing = await bridge.call("list_repo_dirs", {});
  return listing.roots.filter((r) => r.exists).map((r) => ({ name: r.label, path: r.path }));
}

// A new terminal opens in the first project folder that exists, where the
// phone may browse its files; with none, in the home folder, and the page
// says what that costs.
$("#new-terminal").onclick = async () => {
  note($("#list-note"), "");
  try {
    const first = (await projectRoots())[0];
    await spawnIn(first ? first.path : "");
    if (!first) note($("#keys-note"), t("mobile.noProjectFolder"));
  } catch (e) {
    note($("#list-note"), errorText(e));
  }
};

// The folder picker starts at the project roots and walks list_dirs down; the way
// back is the phone's own trail, as a root's parent is out of reach.
const picker = { trail: [] };
async function showFolders(path) {
  show("folders-view");
  $("#title").textContent = t("mobile.newTerminalIn");
  note($("#folders-note"), "");
  $("#folders-path").textContent = path || "";
  $("#open-here").disabled = !path;
  const ul = $("#folders");
  ul.replaceChildren();
  let listing;
  try {
    listing = path ? await bridge.call("list_dirs", { path }) : { entries: await projectRoots(), truncated: false };
  } catch (e) {
    note($("#folders-note"), errorText(e));
    return;
  }
  if (path) ul.append(fileItem("..", "dir", () => showFolders(picker.trail.pop() || "")));
  for (const e of listing.entries)
    ul.append(fileItem(e.name, "dir", () => {
      picker.trail.push(path);
      showFolders(e.path);
    }));
  if (listing.truncated) note($("#folders-note"), t("mobile.filesTruncated"));
}
$("#new-terminal-in").onclick = () => {
  picker.trail = [];
  showFolders("");
};
$("#open-here").onclick = async () => {
  const path = $("#folders-path").textContent;
  if (!path) return;
  try { await spawnIn(path); } catch (e) { note($("#folders-note"), errorText(e)); }
};

function backToList() {
  show("list-view");
  $("#title").textContent = link.desktopName || "Velmor";
  if (bridge.open) refreshList();
}

$("#back").onclick = () => {
  if (!$("#files-view").hidden && current) {
    show("term-view");
    current.fit.fit();
    current.term.focus();
    return;
  }
  detach();
  backToList();
};
window.addEventListener("resize", () => { if (current) resizeView(current); });

bridge.on("pty://exit", () => { if ($("#list-view").hidden === false) refreshList(); });

// --- the socket's life -------------------------------------------------------

function storedDevice() {
  try { return deviceFrom(localStorage.getItem(DEVICE_STORE)); } catch { return null; }
}

// One attempt, unless a socket is already under way or the page gave up.
function connectNow() {
  clearTimeout(link.timer);
  link.timer = null;
  if (link.stopped || bridge.live) return;
  const device = storedDevice();
  if (!device) return stop("unpaired");
  bridge.url = socketUrl(location, device);
  try {
    bridge.connect();
  } catch {
    retryLater();
  }
}

// The one retry timer: a second request while one waits changes nothing.
function retryLater() {
  if (link.stopped || link.timer) return;
  const delay = reconnectDelay(link.failures++);
  link.timer = setTimeout(connectNow, delay);
}

bridge.onOpen = (welcome) => {
  link.welcomed = true;
  link.failures = 0;
  link.refusals = 0;
  setStatus(t("mobile.connected"));
  if (welcome.desktop && welcome.desktop.name) link.desktopName = welcome.desktop.name;
  if (current) follow(current);
  else if ($("#list-view").hidden === false) {
    $("#title").textContent = link.desktopName || "Velmor";
    refreshList();
  }
};

bridge.onClose = async (code, opened) => {
  if (current) lostSocket(current);
  setStatus(t("mobile.disconnected"));
  if (current) showPending(current);
  // A socket turned away before its welcome: ask whether the address itself
  // answers, to tell a refused phone from a computer out of reach.
  let reachable = false;
  if (!opened && code !== 4401) {
    try {
      await fetch(location.pathname || "/", { method: "HEAD", cache: "no-store", signal: AbortSignal.timeout(5000) });
      reachable = true;
    } catch {}
  }
  const verdict = closeVerdict({ code, opened, reachable, refusals: link.refusals, welcomedBefore: link.welcomed });
  if (!verdict.retry) return stop(verdict.reason);
  link.refusals = verdict.refusals;
  retryLater();
};

// The page stops trying and says why; pairing again (or trying once more
// after a refusal) starts it over.
function stop(reason) {
  link.stopped = true;
  clearTimeout(link.timer);
  link.timer = null;
  if (reason === "revoked") {
    try { localStorage.removeItem(DEVICE_STORE); } catch {}
  }
  if (current) refusePending(current, t(`mobile.${reason}`));
  detach();
  show("stopped-view");
  $("#title").textContent = "Velmor";
  $("#stopped-why").textContent = t(`mobile.${reason}`);
  $("#retry").hidden = reason !== "refused";
  note($("#pair-note"), "");
  setStatus(t("mobile.disconnected"));
}

function restart() {
  link.stopped = false;
  link.failures = 0;
  link.refusals = 0;
  show("list-view");
  setStatus(t("mobile.connecting"));
  connectNow();
}
$("#retry").onclick = restart;

// Exchanges a one-time pairing code for this phone's device and keeps it.
// Throws the refusal's text.
async function pair(code) {
  setStatus(t("mobile.pairing"));
  const held = storedDevice();
  let res;
  try {
    res = await fetch("/pair", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      // The device this phone held, if any, is replaced rather than kept beside the new one.
      body: JSON.stringify({ code, name: t("mobile.deviceName"), ...(held ? { deviceId: held.deviceId, deviceKey: held.deviceKey } : {}) }),
    });
  } catch {
    throw new Error(pairingRefusal(0, lang));
  }
  if (!res.ok) {
    const error = await res.json().then((b) => String(b?.error || ""), () => "");
    throw new Error(pairingRefusal(res.status, lang, error));
  }
  const device = deviceFrom(await res.text());
  if (!device) throw new Error(pairingRefusal(0, lang));
  localStorage.setItem(DEVICE_STORE, JSON.stringify(device));
}

// The code in the address works once: it leaves the address before it is sent.
async function pairFromAddress() {
  const code = pairCodeFrom(location.hash);
  if (!code) return false;
  history.replaceState(null, "", location.pathname + location.search);
  await pair(code);
  return true;
}

$("#pair-form").onsubmit = async (ev) => {
  ev.preventDefault();
  const code = $("#pair-code").value.trim();
  if (!code) return;
  note($("#pair-note"), "");
  try {
    await pair(code);
  } catch (e) {
    setStatus(t("mobile.disconnected"));
    note($("#pair-note"), errorText(e));
    return;
  }
  $("#pair-code").value = "";
  restart();
};

// A pairing address opened while the page is already open pairs it anew.
window.addEventListener("hashchange", () => {
  if (!pairCodeFrom(location.hash)) return;
  pairFromAddress().then(restart, (e) => {
    if (!link.stopped) setStatus(errorText(e));
    else note($("#pair-note"), errorText(e));
  });
});

// Back on the network, or back in front of the user: try at once rather
// than at the end of a long delay.
function wake() {
  if (link.timer && !link.stopped) connectNow();
}
window.addEventListener("online", wake);
document.addEventListener("visibilitychange", () => { if (document.visibilityState === "visible") wake(); });

applyTexts();
pairFromAddress().then(connectNow, (e) => {
  // Without a device from before there is nothing to connect with.
  if (storedDevice()) connectNow();
  else stop("unpaired");
  setStatus(errorText(e));
  note($("#pair-note"), errorText(e));
});
