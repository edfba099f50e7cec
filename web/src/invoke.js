// The page's side of the command path: invoke(), listen() and output channels.
// Reachable as window.__VELMOR__ so the console and end-to-end tests drive the
// program exactly as the page does.

import { noteKeySent, noteKeyTaken } from "./input_priority.js";
import { SOCKET_COMMANDS as SOCKET_COMMAND_NAMES } from "generated:socket_commands.js";

const IPC = "ipc://localhost/";

function decodeError(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Commands that go over the command socket once it is open: the terminals'
// keys, acknowledgements and sizes, which are frequent and small, and which the
// web view's request path delays by tens of milliseconds while another terminal
// floods; and the project search, which runs at every keystroke. The core's
// command table marks them; the build writes the list from it.
const SOCKET_COMMANDS = new Set(SOCKET_COMMAND_NAMES);
const SOCKET_BODY_MAX = 1 << 20; // larger bodies (a big paste) go the usual way

// Commands of SOCKET_COMMANDS on their way as requests, and the command socket.
let requestsInFlight = 0;
const socketState = { socket: null, opening: false, lastTry: -Infinity };

export async function invoke(name, args = {}) {
  if (name !== "pty_write") return invokeBy(name, args);
  noteKeySent(args?.id);
  try {
    return await invokeBy(name, args);
  } finally {
    noteKeyTaken();
  }
}

async function invokeBy(name, args) {
  if (!SOCKET_COMMANDS.has(name)) return invokeByRequest(name, args);
  // These commands keep their order whichever way they go: the socket is used
  // only while none of them is still on its way by a request.
  const socket = commandSocket();
  if (socket && requestsInFlight === 0) {
    const body = JSON.stringify(args ?? {});
    if (body.length <= SOCKET_BODY_MAX) return socket.call(name, body);
  }
  requestsInFlight++;
  try {
    return await invokeByRequest(name, args);
  } finally {
    requestsInFlight--;
  }
}

// The open command socket, or null (then it is being opened, at most every 5 s).
function commandSocket() {
  const s = socketState;
  if (s.socket) return s.socket;
  if (!s.opening && performance.now() - s.lastTry > 5000) {
    s.opening = true;
    s.lastTry = performance.now();
    channelSocketPlace().then((place) => {
      if (!place) {
        s.opening = false;
        return;
      }
      const ws = new WebSocket(`ws://127.0.0.1:${place.port}/commands?token=${place.token}`);
      const pending = new Map();
      let nextSeq = 1;
      const socket = {
        call(name, body) {
          const seq = nextSeq++;
          return new Promise((resolve, reject) => {
            pending.set(seq, { resolve, reject });
            ws.send(`${seq} ${name}\n${body}`);
          });
        },
      };
      ws.onopen = () => {
        s.opening = false;
        s.socket = socket;
      };
      ws.onmessage = (e) => {
        const text = String(e.data);
        const space = text.indexOf(" ");
        const seq = Number(text.slice(0, space));
        const call = pending.get(seq);
        if (!call) return;
        pending.delete(seq);
        const body = text.slice(text.indexOf("\n") + 1);
        if (text[space + 1] === "1") call.resolve(body.length ? JSON.parse(body) : null);
        else call.reject(decodeError(body));
      };
      ws.onclose = () => {
        s.opening = false;
        if (s.socket === socket) s.socket = null;
        for (const call of pending.values()) call.reject("the connection to the core closed before the command was answered");
        pending.clear();
      };
    });
  }
  return null;
}

async function invokeByRequest(name, args) {
  const body = args instanceof ArrayBuffer || ArrayBuffer.isView(args) ? args : JSON.stringify(args ?? {});
  const res = await fetch(IPC + encodeURIComponent(name), {
    method: "POST",
    body,
    headers: { "Content-Type": typeof body === "string" ? "application/json" : "application/octet-stream" },
  });
  const type = res.headers.get("Content-Type") || "";
  if (res.ok) {
    if (type.startsWith("application/octet-stream")) return await res.arrayBuffer();
    const text = await res.text();
    return text.length ? JSON.parse(text) : null;
  }
  throw decodeError(await res.text());
}

const listeners = new Map();
let nextListener = 1;

export async function listen(event, handler) {
  const id = nextListener++;
  if (!listeners.has(event)) listeners.set(event, new Map());
  listeners.get(event).set(id, handler);
  return () => listeners.get(event)?.delete(id);
}

// Called by the host for every event.
function deliver(event, payload) {
  const set = listeners.get(event);
  if (!set) return;
  for (const fn of [...set.values()]) {
    try {
      fn({ event, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

let nextChannel = Math.floor(Math.random() * 1000) * 1000 + 1;

// Where channels connect to the core: a loopback WebSocket (port and this
// start's token), asked once; null when the core offers none.
let socketPlace = null;
// The answer, once it came (undefined until then).
let knownPlace;
function channelSocketPlace() {
  socketPlace ??= fetch(IPC + "__channel_socket__", { method: "POST", body: "" })
    .then((res) => (res.ok ? res.json() : null))
    .catch(() => null)
    .then((place) => (knownPlace = place));
  return socketPlace;
}

export function warmChannels() {
  channelSocketPlace();
}

// An ordered output channel. The core addresses it as "__CHANNEL__:<id>"; the
// page pulls its messages in order once the channel has been handed to a command.
export class Channel {
  constructor(onmessage) {
    this.id = nextChannel++;
    this.onmessage = onmessage || (() => {});
    this.polling = false;
    this.closed = false;
  }
  toJSON() {
    this.#startPolling();
    return `__CHANNEL__:${this.id}`;
  }
  close() {
    this.closed = true;
    this.socket?.close();
  }
  #startPolling() {
    if (this.polling) return;
    this.polling = true;
    this.nextSeq = 0n;
    this.pending = new Map();
    // The socket carries the messages in order, off the core's main thread;
    // where it cannot be had (or breaks), the polls take over. Once the place
    // is known the socket is opened at once, not after the task that handed
    // the channel over: its handshake runs while the page is still busy.
    if (knownPlace !== undefined) this.#connect(knownPlace);
    else channelSocketPlace().then((place) => this.#connect(place));
  }
  #connect(place) {
    if (this.closed) return;
    if (!place) return this.#startPolls();
    const socket = new WebSocket(`ws://127.0.0.1:${place.port}/channel/${this.id}?token=${place.token}`);
    socket.binaryType = "arraybuffer";
    socket.onmessage = (e) => this.#dispatch(new Uint8Array(e.data));
    socket.onclose = () => {
      this.socket = null;
      if (!this.closed) this.#startPolls();
    };
    this.socket = socket;
  }
  #startPolls() {
    if (this.pollsStarted) return;
    this.pollsStarted = true;
    // Two polls in flight: one transfers while the page handles the other.
    this.#poll();
    this.#poll();
  }
  async #poll() {
    while (!this.closed) {
      let res;
      try {
        res = await fetch(IPC + "__channel__/" + this.id, { method: "POST", body: "" });
      } catch {
        await new Promise((r) => setTimeout(r, 200));
        continue;
      }
      if (res.status === 410) break;
      if (res.status !== 200) {
        // 204: the poll was held long enough; anything else: back off a little.
        if (res.status !== 204) await new Promise((r) => setTimeout(r, 200));
        continue;
      }
      const buf = new Uint8Array(await res.arrayBuffer());
      if (buf.length < 8) continue;
      const seq = new DataView(buf.buffer, buf.byteOffset, 8).getBigUint64(0, true);
      this.pending.set(seq, buf.subarray(8));
      while (this.pending.has(this.nextSeq)) {
        const next = this.pending.get(this.nextSeq);
        this.pending.delete(this.nextSeq);
        this.nextSeq += 1n;
        this.#dispatch(next);
      }
    }
    this.closed = true;
  }
  #dispatch(buf) {
    const view = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
    let off = 0;
    const decoder = new TextDecoder();
    while (off + 5 <= buf.length) {
      const kind = buf[off];
      const len = view.getUint32(off + 1, true);
      const start = off + 5;
      off = start + len;
      let message;
      if (kind === 0) message = JSON.parse(decoder.decode(buf.subarray(start, start + len)));
      else message = buf.buffer.slice(buf.byteOffset + start, buf.byteOffset + start + len);
      try {
        this.onmessage(message);
      } catch (e) {
        console.error(e);
      }
    }
  }
}

// The page's alert and confirm become native message dialogs (both answer a Promise).
window.alert = (message) => invoke("plugin:dialog|message", { message: String(message ?? "") });
window.confirm = (message) =>
  invoke("plugin:dialog|message", { message: String(message ?? ""), buttons: "OkCancel" }).then((r) => r === "Ok");

window.__VELMOR__ = Object.assign(window.__VELMOR__ || {}, { invoke, listen, Channel, __emit: deliver });
