import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import "./mobile.css";
import { pairCodeFrom, deviceFrom, socketUrl, pairingRefusal } from "./mobile_pairing.js";

// The phone page: it speaks "terminal-mobile-v1" with the desktop's bridge on
// the same origin ("/pty", relayed by the tunnel sidecar), lists the
// desktop's terminals, follows one in xterm.js (typing, size, acknowledgement,
// kill) and browses its folder. Opened with "#pair=CODE" it first pairs this
// phone and keeps the device it gets.

const $ = (sel) => document.querySelector(sel);
const LEASE_RENEW_MS = 30000; // a phone's view lease lasts 45 s
const ACK_DELAY_MS = 10;

class Bridge {
  constructor(url) {
    this.url = url;
    this.nextId = 1;
    this.pending = new Map();
    this.channels = new Map();
    this.listeners = new Map();
    this.onState = () => {};
  }

  connect() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(this.url);
      ws.binaryType = "arraybuffer";
      this.ws = ws;
      let welcomed = false;
      ws.onopen = () => ws.send(JSON.stringify({ type: "hello", version: 1, client: "velmor-mobile" }));
      ws.onmessage = (ev) => {
        if (ev.data instanceof ArrayBuffer) return this.binary(ev.data);
        let msg;
        try { msg = JSON.parse(ev.data); } catch { return; }
        if (!welcomed) {
          if (msg.type === "welcome") { welcomed = true; this.onState("open"); resolve(msg); }
          return;
        }
        this.text(msg);
      };
      ws.onclose = () => {
        for (const p of this.pending.values()) p.reject(new Error("fechado"));
        this.pending.clear();
        this.onState("closed");
        if (!welcomed) reject(new Error("handshake"));
      };
    });
  }

  call(cmd, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return reject(new Error("fechado"));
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

function setStatus(text) { $("#status").textContent = text; }
function show(view) {
  for (const v of ["list-view", "term-view", "files-view"]) $(`#${v}`).hidden = v !== view;
  $("#back").hidden = view === "list-view";
}
function errorText(e) { return e && e.message ? e.message : String(e); }

function terminalName(t) {
  if (t.presentation && t.presentation.name) return t.presentation.name;
  const folder = (t.cwd || "").split("/").filter(Boolean).pop();
  return folder || `Terminal ${t.id}`;
}

async function refreshList() {
  let list;
  try { list = await bridge.call("pty_list"); } catch (e) { setStatus(errorText(e)); return; }
  const ul = $("#terminals");
  ul.replaceChildren();
  for (const t of list) {
    const li = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "terminal-item";
    button.dataset.id = String(t.id);
    const name = document.createElement("strong");
    name.textContent = terminalName(t);
    const detail = document.createElement("small");
    detail.textContent = `${t.shell || ""} · ${t.cwd || ""}`;
    button.append(name, detail);
    button.onclick = () => attach(t.id, terminalName(t));
    li.append(button);
    ul.append(li);
  }
  $("#empty").hidden = list.length > 0;
}

async function attach(id, name) {
  await detach();
  show("term-view");
  $("#title").textContent = name;
  const box = $("#term");
  box.replaceChildren();
  const term = new Terminal({ fontFamily: "monospace", fontSize: 13, cursorBlink: true, scrollback: 2000 });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(box);
  fit.fit();
  const channel = nextChannel++;
  const state = { id, term, fit, channel, lease: null, renew: null, acked: 0, timer: null, ended: false };
  current = state;

  const ack = (n) => {
    state.acked += n;
    if (state.timer) return;
    state.timer = setTimeout(() => {
      const bytes = state.acked;
      state.acked = 0;
      state.timer = null;
      if (current === state) bridge.call("pty_ack", { id, channel, bytes }).catch(() => {});
    }, ACK_DELAY_MS);
  };
  bridge.channels.set(channel, (message) => {
    if (message instanceof Uint8Array) {
      term.write(message, () => ack(message.length));
    } else if (message && message.type === "replay") {
      term.reset();
    } else if (message && message.type === "exit") {
      state.ended = true;
      term.write(`\r\n[encerrado: ${message.code}]\r\n`);
    } else if (message && message.type === "detached") {
      // The phone fell behind: follow the terminal again from its replay.
      if (current === state) attach(id, name);
    }
  });
  // Typing goes to the terminal from the start; it does not wait for the replay.
  term.onData((data) => bridge.call("pty_write", { id, data }).catch(() => {}));
  try {
    await bridge.call("pty_attach", { onOutput: { __channel__: channel }, id });
  } catch (e) {
    term.write(`\r\n${errorText(e)}\r\n`);
    return;
  }
  await claimView(state);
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
    await claimView(state); // the lease lapsed: claim a new one
  }
}

async function detach() {
  const state = current;
  if (!state) return;
  current = null;
  clearInterval(state.renew);
  clearTimeout(state.timer);
  bridge.channels.delete(state.channel);
  if (state.lease) await bridge.call("pty_view_release", { id: state.id, leaseId: state.lease.leaseId }).catch(() => {});
  state.term.dispose();
}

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
    $("#files-note").textContent = errorText(e);
    $("#files-note").hidden = false;
    return;
  }
  if (path) {
    const up = path.split("/").slice(0, -1).join("/");
    ul.append(fileItem("..", "dir", () => showFiles(up)));
  }
  for (const e of listing.entries)
    ul.append(fileItem(e.name, e.kind, () => (e.kind === "dir" ? showFiles(e.path) : showFile(e.path))));
  if (listing.truncated) {
    $("#files-note").textContent = "Mostrando os primeiros 200 itens.";
    $("#files-note").hidden = false;
  }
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

const keys = { esc: "\x1b", tab: "\t", "ctrl-c": "\x03" };
for (const b of document.querySelectorAll("#term-tools [data-key]")) {
  b.onclick = () => {
    if (current) bridge.call("pty_write", { id: current.id, data: keys[b.dataset.key] }).catch(() => {});
    current?.term.focus();
  };
}
$("#show-files").onclick = () => showFiles("");
$("#kill").onclick = async () => {
  if (!current) return;
  const id = current.id;
  await detach();
  await bridge.call("pty_kill", { id }).catch((e) => setStatus(errorText(e)));
  show("list-view");
  $("#title").textContent = "Velmor";
  refreshList();
};
$("#back").onclick = async () => {
  if (!$("#files-view").hidden && current) {
    show("term-view");
    current.fit.fit();
    return;
  }
  await detach();
  show("list-view");
  $("#title").textContent = "Velmor";
  refreshList();
};
$("#new-terminal").onclick = async () => {
  const channel = nextChannel++;
  try {
    // A terminal started here belongs to the desktop like any other; the page
    // follows it through attach, so this first channel is dropped at once.
    const info = await bridge.call("pty_spawn", { onOutput: { __channel__: channel }, cwd: "", cols: 80, rows: 24 });
    await attach(info.id, terminalName(info));
  } catch (e) {
    setStatus(errorText(e));
  }
};
window.addEventListener("resize", () => { if (current) resizeView(current); });

bridge.on("pty://exit", () => { if ($("#list-view").hidden === false) refreshList(); });

function storedDevice() {
  try { return deviceFrom(localStorage.getItem(DEVICE_STORE)); } catch { return null; }
}

// Exchanges the address's pairing code, once: the code leaves the address
// before it is sent, as it works only once. Throws the refusal's text.
async function pairFromAddress() {
  const code = pairCodeFrom(location.hash);
  if (!code) return;
  history.replaceState(null, "", location.pathname + location.search);
  setStatus("Pareando…");
  let res;
  try {
    res = await fetch("/pair", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code, name: "Celular" }),
    });
  } catch {
    throw new Error(pairingRefusal(0));
  }
  if (!res.ok) throw new Error(pairingRefusal(res.status));
  const device = deviceFrom(await res.text());
  if (!device) throw new Error(pairingRefusal(0));
  localStorage.setItem(DEVICE_STORE, JSON.stringify(device));
}

async function start() {
  try {
    bridge.url = socketUrl(location, storedDevice());
    const welcome = await bridge.connect();
    if (welcome.desktop && welcome.desktop.name) $("#title").textContent = welcome.desktop.name;
    await refreshList();
  } catch {
    setStatus("Desconectado");
    setTimeout(start, 3000);
  }
}
bridge.onState = (s) => {
  setStatus(s === "open" ? "Conectado" : "Desconectado");
  if (s === "closed") setTimeout(start, 3000);
};
pairFromAddress().then(start, (e) => {
  // Without a device from before there is nothing to connect with.
  if (storedDevice()) start();
  setStatus(errorText(e));
});
