// The phone page's decisions that need no browser: when to try the socket
// again, what the key row sends, the keys kept while the socket is away, and
// which language the page speaks.
import { canonicalLocale } from "./i18n.js";

// Reconnect delays: about 1 s, doubling up to 30 s, each spread by ±20 % so
// that phones cut off together do not come back together. `random` is in [0, 1).
export const RECONNECT_FIRST_MS = 1000;
export const RECONNECT_MAX_MS = 30000;
export function reconnectDelay(failures, random = Math.random()) {
  const n = Math.max(0, Math.min(Math.floor(failures) || 0, 16));
  const base = Math.min(RECONNECT_MAX_MS, RECONNECT_FIRST_MS * 2 ** n);
  return Math.round(Math.min(RECONNECT_MAX_MS, base * (0.8 + 0.4 * random)));
}

// The computer closes a revoked phone's socket with this code.
export const CLOSE_REVOKED = 4401;
// Upgrades refused in a row, with the page's own address answering, before the
// page takes it that this phone is no longer let in. A page that was let in
// before waits longer: a kept-alive request can answer from a sidecar that no
// longer listens, and a phone revoked while connected hears 4401 anyway.
export const REFUSALS_BEFORE_STOP = 3;
export const REFUSALS_BEFORE_STOP_AFTER_WELCOME = 10;

// What a closed socket means. `opened`: the socket got its welcome;
// `reachable`: the page's address still answers plain requests (only asked
// when the socket never opened); `refusals`: refused upgrades so far in a row;
// `welcomedBefore`: an earlier socket of this page was welcomed.
// Answers {retry: true, refusals} or {retry: false, reason: "revoked" | "refused"}.
export function closeVerdict({ code, opened, reachable, refusals = 0, welcomedBefore = false }) {
  if (code === CLOSE_REVOKED) return { retry: false, reason: "revoked" };
  if (opened || !reachable) return { retry: true, refusals: 0 };
  // The address answers but the socket is turned away at the door: the
  // device was refused, or the computer's bridge is briefly away.
  const next = refusals + 1;
  if (next >= (welcomedBefore ? REFUSALS_BEFORE_STOP_AFTER_WELCOME : REFUSALS_BEFORE_STOP))
    return { retry: false, reason: "refused" };
  return { retry: true, refusals: next };
}

// A connection can die without a word (a phone that changed networks, a path
// that drops every packet): nothing closes its socket, so the page listens to
// its silence. Nothing heard for a while, it asks the computer something
// small; still nothing by the answer's time, the socket is taken as gone. The
// silence allowed is shorter while a call waits for its answer (keys typed).
// A socket not welcomed within its time is given up the same way.
export const PROBE_IDLE_MS = 15000;
export const PROBE_WAITING_MS = 4000;
export const PROBE_ANSWER_MS = 8000;
export const WELCOME_LIMIT_MS = 15000;

// "ok", "probe" (send one now) or "dead". `lastHeard`: when anything last
// came on the socket; `waiting`: a call (not the probe) waits for its answer;
// `probeSentAt`: when the unanswered probe went, or null.
export function silenceVerdict({ now, lastHeard, waiting = false, probeSentAt = null }) {
  if (probeSentAt !== null && probeSentAt !== undefined) {
    if (lastHeard > probeSentAt) return "ok";
    return now - probeSentAt >= PROBE_ANSWER_MS ? "dead" : "ok";
  }
  return now - lastHeard >= (waiting ? PROBE_WAITING_MS : PROBE_IDLE_MS) ? "probe" : "ok";
}

// The key row. Each key's bytes as a terminal expects them; the cursor keys
// follow the terminal's cursor-key mode (`appCursor`).
const CSI = "\x1b[";
const CURSOR = { up: "A", down: "B", right: "C", left: "D", home: "H", end: "F" };
const TILDE = { pgup: "5", pgdn: "6" };
const FIXED = { esc: "\x1b", tab: "\t", "ctrl-c": "\x03", "ctrl-d": "\x04", "ctrl-r": "\x12", "ctrl-z": "\x1a" };

// xterm's modifier parameter: 1 + (Alt 2) + (Ctrl 4).
function modifierParam({ ctrl, alt }) {
  return 1 + (alt ? 2 : 0) + (ctrl ? 4 : 0);
}

// The bytes of a key of the row with the sticky modifiers held, or null for a
// key the row does not have.
export function keySequence(key, { ctrl = false, alt = false, appCursor = false } = {}) {
  const m = modifierParam({ ctrl, alt });
  if (key in CURSOR) {
    if (m > 1) return `${CSI}1;${m}${CURSOR[key]}`;
    return (appCursor ? "\x1bO" : CSI) + CURSOR[key];
  }
  if (key in TILDE) return m > 1 ? `${CSI}${TILDE[key]};${m}~` : `${CSI}${TILDE[key]}~`;
  if (key in FIXED) {
    const bytes = FIXED[key];
    // Ctrl does not change Esc, Tab or a control key; Alt puts Esc before it.
    return alt ? `\x1b${bytes}` : bytes;
  }
  return null;
}

// The control character Ctrl makes of one typed character, or null when Ctrl
// leaves it alone.
function controlOf(ch) {
  if (ch.length !== 1) return null;
  const c = ch.charCodeAt(0);
  if (c >= 0x61 && c <= 0x7a) return String.fromCharCode(c - 0x60); // a-z
  if (c >= 0x40 && c <= 0x5f) return String.fromCharCode(c - 0x40); // @ A-Z [ \ ] ^ _
  if (ch === " " || ch === "2") return "\x00";
  if (ch === "?" || ch === "8") return "\x7f";
  if (ch >= "3" && ch <= "7") return String.fromCharCode(c - 0x33 + 0x1b); // 3..7 -> ESC..US
  if (ch === "/") return "\x1f";
  return null;
}

// Typed text with the sticky modifiers applied to its first character (the
// one the modifiers were held for); the rest goes as typed.
export function withModifiers(data, { ctrl = false, alt = false } = {}) {
  if (!data || (!ctrl && !alt)) return data;
  const first = String.fromCodePoint(data.codePointAt(0));
  const rest = data.slice(first.length);
  let head = first;
  if (ctrl) head = controlOf(first) ?? first;
  if (alt) head = `\x1b${head}`;
  return head + rest;
}

// Keys typed while the terminal is not attached, kept in order up to a
// bound, then sent at once. Keys beyond the bound are refused, never dropped
// unseen: push answers false and the page says so.
export const PENDING_LIMIT = 4096;
export class PendingKeys {
  constructor(limit = PENDING_LIMIT) {
    this.limit = limit;
    this.parts = [];
    this.length = 0;
  }
  push(data) {
    if (!data) return true;
    if (this.length + data.length > this.limit) return false;
    this.parts.push(data);
    this.length += data.length;
    return true;
  }
  // Keys sent on a socket that went before they were confirmed: they go
  // first, ahead of what was typed since, whatever the bound (they were taken
  // already).
  putBack(data) {
    if (!data) return;
    this.parts.unshift(data);
    this.length += data.length;
  }
  get empty() {
    return this.length === 0;
  }
  // Everything kept, in typing order, and an empty queue.
  take() {
    const all = this.parts.join("");
    this.parts = [];
    this.length = 0;
    return all;
  }
}

// The phone's language among the page's three, else the catalog's default.
export function phoneLocale(language) {
  return canonicalLocale(language) || "pt-BR";
}
