// One terminal's screen: xterm.js with the fit add-on, Unicode 11 widths (as
// the shell and the programs in it count cells), find in the scrollback, and
// the WebGL renderer when the GPU draws it (a software-rendered WebGL context
// is slower than the DOM renderer, so the DOM renderer stays then). It knows
// nothing of the core: the terminals area feeds it output and receives its
// input, size, title and the user's copy, paste and link requests.
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { SearchAddon } from "@xterm/addon-search";
import "@xterm/xterm/css/xterm.css";
import { FrameGate } from "./frame_gate.js";
import { holdFor, noteOutput, noteShown, typingElsewhere } from "./input_priority.js";
import { keyAction } from "./terminal_keys.js";
import { lightenEvents, lightenLineReuse, scrollsToldPerPiece } from "./xterm_lines.js";

let webglVerdict = null;

// While the window grows from its opening size, the views keep the size they
// were made at and fit once at the end: a fit at every step of the growth
// lays out and draws every row again, which took most of the page's time
// while the first shell was starting.
let fitsHeld = false;
const liveViews = new Set();
export function holdFits(on) {
  fitsHeld = Boolean(on);
  if (!fitsHeld) for (const view of liveViews) view.fit();
}

// Monospace first; the Noto faces cover what it lacks (CJK, color emoji).
export const TERMINAL_FONTS = "'DejaVu Sans Mono', 'Noto Sans Mono CJK SC', 'Noto Color Emoji', monospace";
// Text at least this far from its background in contrast: programs pair
// foregrounds and backgrounds of the 16 colours (black on cyan, blue on
// black) that the palette alone would leave hard to read.
const MINIMUM_CONTRAST = 4.5;
// The end of the core's reset after a saved history: ESC [999B CR LF.
const HISTORY_CLOSING_MOVE = [0x1b, 0x5b, 0x39, 0x39, 0x39, 0x42, 0x0d, 0x0a];
// Search matches: every one, and the current one.
const FIND_DECORATIONS = {
  matchBackground: "#6b4a00",
  matchBorder: "#f2c66d",
  matchOverviewRuler: "#f2c66d",
  activeMatchBackground: "#e58fc9",
  activeMatchBorder: "#ffffff",
  activeMatchColorOverviewRuler: "#e58fc9",
};

// Bytes of output handed to xterm.js in one piece (see write()).
const WRITE_SLICE = 4096;
// How often a flooding terminal is drawn while keys go to another one: a frame
// takes the page for several milliseconds, and at 5 a second one in every 25
// echoes or so waited for one.
const FLOOD_FRAME_WHILE_TYPING_MS = 1000;
// How often the DOM renderer draws a terminal flooding in front: fast enough
// that the output is seen moving (12 a second), slow enough that frames nobody
// can read do not take the parsing's time.
const FLOOD_FRAME_DOM_MS = 80;

// Asking for a WebGL2 context costs the page's thread some 35 ms, which the
// first terminal's prompt would wait for: the first views start on the DOM
// renderer and the question is put once they are up; every live view then
// moves to WebGL when the answer is yes.
const WEBGL_QUESTION_MS = 400;
let webglAsked = false;
function askWebglLater() {
  if (webglAsked) return;
  webglAsked = true;
  setTimeout(() => {
    if (!hardwareWebgl()) return;
    for (const view of liveViews) if (!view.disposed && view.renderer === "dom") view.useWebgl();
  }, WEBGL_QUESTION_MS);
}

// Whether a hardware WebGL2 context is there (checked once per page).
function hardwareWebgl() {
  if (webglVerdict !== null) return webglVerdict;
  webglVerdict = false;
  try {
    const gl = document.createElement("canvas").getContext("webgl2");
    if (gl) {
      const info = gl.getExtension("WEBGL_debug_renderer_info");
      const renderer = String(info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER));
      webglVerdict = !/llvmpipe|softpipe|swiftshader|software/i.test(renderer);
      gl.getExtension("WEBGL_lose_context")?.loseContext();
    }
  } catch {
    webglVerdict = false;
  }
  return webglVerdict;
}

// xterm.js parses queued output for 12 ms at a stretch, then waits for a timer,
// which the page clamps to 4 ms once timers nest: under a flood the view sat
// idle a quarter of the time. Here each turn is followed by an unclamped yield
// (a message to ourselves, then a timer of no delay), and a turn does not start
// while a key sent to another terminal waits for its answer (input_priority.js).
const WRITE_TURN_MS = 12;
const yieldQueue = [];
const yieldChannel = new MessageChannel();
// The message only resets the timers' nesting: the turn itself runs from a
// timer, so the core's answers and other events get their turn in between.
yieldChannel.port1.onmessage = () => {
  const fn = yieldQueue.shift();
  if (fn) setTimeout(fn, 0);
};
function yieldThen(fn) {
  yieldQueue.push(fn);
  yieldChannel.port2.postMessage(0);
}

// Replaces the write buffer's turn (the same steps as xterm.js 5.5's own, with
// the yield and the hold above, and each piece's scrolls told once it is
// parsed: xterm_lines.js). False, and xterm.js left as it is, when the buffer
// is not shaped as expected.
function takeOverWriteTurns(term, view) {
  const wb = term._core?._writeBuffer;
  if (
    !wb ||
    typeof wb._innerWrite !== "function" ||
    typeof wb._action !== "function" ||
    !Array.isArray(wb._writeBuffer) ||
    !Array.isArray(wb._callbacks) ||
    typeof wb._bufferOffset !== "number" ||
    typeof wb._onWriteParsed?.fire !== "function"
  )
    return false;
  const parsePiece = scrollsToldPerPiece(term) ?? ((run) => run());
  wb._innerWrite = function (turnStart = 0, promiseResult = true) {
    if (!turnStart) {
      // A key sent to another terminal has the page until its answer is in.
      const wait = holdFor(view);
      if (wait > 0) {
        setTimeout(() => this._innerWrite(), wait);
        return;
      }
    }
    const start = turnStart || performance.now();
    while (this._writeBuffer.length > this._bufferOffset) {
      const data = this._writeBuffer[this._bufferOffset];
      const pending = parsePiece(() => this._action(data, promiseResult));
      if (pending) {
        // An asynchronous handler: go on where it left off once it settles.
        const next = (result) =>
          performance.now() - start >= WRITE_TURN_MS
            ? yieldThen(() => this._innerWrite(0, result))
            : this._innerWrite(start, result);
        pending
          .catch((e) => {
            queueMicrotask(() => {
              throw e;
            });
            return Promise.resolve(false);
          })
          .then(next);
        return;
      }
      const done = this._callbacks[this._bufferOffset];
      if (done) done();
      this._bufferOffset++;
      this._pendingData -= data.length;
      if (performance.now() - start >= WRITE_TURN_MS) break;
    }
    if (this._writeBuffer.length > this._bufferOffset) {
      if (this._bufferOffset > 50) {
        this._writeBuffer = this._writeBuffer.slice(this._bufferOffset);
        this._callbacks = this._callbacks.slice(this._bufferOffset);
        this._bufferOffset = 0;
      }
      yieldThen(() => this._innerWrite());
    } else {
      this._writeBuffer.length = 0;
      this._callbacks.length = 0;
      this._pendingData = 0;
      this._bufferOffset = 0;
    }
    this._onWriteParsed.fire();
  };
  return true;
}

// xterm.js moves its hidden text field (where input methods compose) to the
// cursor after every written piece: through a flood that was tens of thousands of
// style changes, each having the page laid out and composited again at the next
// frame whatever was drawn. The field now moves once per drawn frame, after the
// rows, and a move with no frame on its way asks for one. False, and xterm.js
// left as it is, when its insides are not shaped as expected.
function moveTextAreaWithFrames(term) {
  const core = term._core;
  const debouncer = core?._renderService?._renderDebouncer;
  if (
    !debouncer ||
    typeof debouncer._innerRefresh !== "function" ||
    typeof core._syncTextArea !== "function" ||
    typeof core._renderService.refreshRows !== "function"
  )
    return false;
  const draw = debouncer._innerRefresh.bind(debouncer);
  const syncTextArea = core._syncTextArea.bind(core);
  let due = false;
  debouncer._innerRefresh = () => {
    draw();
    if (due) {
      due = false;
      syncTextArea();
    }
  };
  core._syncTextArea = () => {
    if (due) return;
    due = true;
    // The cursor's row through the render service, which holds it while the view is hidden.
    if (!debouncer._animationFrame) {
      const row = core.buffer?.y ?? 0;
      core._renderService.refreshRows(row, row);
    }
  };
  return true;
}

// Every frame xterm.js asks for (rows, scroll bar, selection, cursor) goes
// through the terminal's gate: the window it sees is the page's own but for
// requestAnimationFrame and cancelAnimationFrame. False, and xterm.js left as it
// is, when its browser service is not shaped as expected.
function gateFrames(term, gate) {
  const service = term._core?._coreBrowserService;
  const real = service?._window;
  if (!service || !real || typeof real.requestAnimationFrame !== "function") return false;
  const own = {
    requestAnimationFrame: (fn) => gate.request(fn),
    cancelAnimationFrame: (id) => gate.cancel(id),
  };
  const handler = {
    get(target, key) {
      if (Object.prototype.hasOwnProperty.call(own, key)) return own[key];
      const value = Reflect.get(target, key);
      // Methods run on the window itself; constructors (IntersectionObserver) stay as they are.
      return typeof value === "function" && !/^[A-Z]/.test(String(key)) ? value.bind(target) : value;
    },
  };
  let seen = null;
  let gated = null;
  Object.defineProperty(service, "window", {
    configurable: true,
    get: () => {
      if (service._window !== seen) {
        seen = service._window;
        gated = new Proxy(seen, handler);
      }
      return gated;
    },
    set: (w) => {
      if (service._window === w) return;
      service._window = w;
      service._onWindowChange?.fire(w);
    },
  });
  return true;
}

export class TerminalView {
  // `clipboard` reads and writes the desktop's clipboards: {read(kind),
  // write(text, kind)} with kind "clipboard" or "primary". `links` finds the
  // links of a line and opens one (linkify()'s kinds).
  constructor(box, { onData, onResize, onTitle, onFind, clipboard, links }) {
    this.box = box;
    // The core's id of the terminal shown, once known (setTerminalId()).
    this.terminalId = null;
    this.shown = true;
    this.clipboard = clipboard;
    this.term = new Terminal({
      fontFamily: TERMINAL_FONTS,
      fontSize: 13,
      cursorBlink: true,
      scrollback: 5000,
      minimumContrastRatio: MINIMUM_CONTRAST,
      theme: { background: "#1b0717" },
      // The Unicode 11 widths and the search's match highlights.
      allowProposedApi: true,
    });
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = "11";
    this.search = new SearchAddon();
    this.term.loadAddon(this.search);
    // Marked on the box: a newer xterm.js whose buffer is shaped otherwise shows here.
    this.box.dataset.writeTurns = takeOverWriteTurns(this.term, this) ? "own" : "xterm";
    this.box.dataset.lineWork = lightenEvents(this.term) && lightenLineReuse(this.term) ? "light" : "xterm";
    this.frames = new FrameGate(() =>
      typingElsewhere(this) ? FLOOD_FRAME_WHILE_TYPING_MS : this.renderer === "webgl" ? 50 : FLOOD_FRAME_DOM_MS,
    );
    this.fitAddon = new FitAddon();
    this.term.loadAddon(this.fitAddon);
    this.term.open(box);
    this.box.dataset.frames = gateFrames(this.term, this.frames) ? "gated" : "xterm";
    this.box.dataset.textAreaMoves = moveTextAreaWithFrames(this.term) ? "framed" : "xterm";
    this.renderer = "dom";
    if (webglVerdict === true) this.#loadWebgl();
    else if (webglVerdict === null) askWebglLater();
    this.term.onData((data) => {
      onData(data);
      this.frames.noteKey();
    });
    if (onTitle) this.term.onTitleChange((title) => onTitle(title));
    this.onFind = onFind;
    this.#yieldFocus();
    this.#takeKeys();
    this.#takeMouse();
    if (links) this.#provideLinks(links);
    this.onResize = onResize;
    this.lastSize = "";
    this.observer = new ResizeObserver(() => fitsHeld || this.fit());
    liveViews.add(this);
    this.observer.observe(box);
    this.fit();
    // A blinking cursor repaints twice a second: only while the window has focus.
    this.blink = () => {
      const blink = this.shown && document.hasFocus() && !document.hidden;
      if (this.term.options.cursorBlink !== blink) this.term.options.cursorBlink = blink;
    };
    window.addEventListener("focus", this.blink);
    window.addEventListener("blur", this.blink);
    document.addEventListener("visibilitychange", this.blink);
    this.blink();
  }

  // xterm.js focuses and selects its text field whenever its selection
  // changes (to hand it to the primary selection), also for the matches find
  // selects:
  // while another field of the page holds the keys (holdKeys()), that is
  // skipped, until a press in the screen or focus() gives them back.
  #yieldFocus() {
    const field = this.term.textarea;
    if (!field) return;
    const held = () => this.keyHolder?.isConnected && this.keyHolder.contains(document.activeElement);
    // Selecting the field's text would take the web view's caret (and the
    // typed text with it) from the field that has the focus.
    for (const name of ["focus", "select"]) {
      const own = field[name].bind(field);
      field[name] = (...args) => (held() ? undefined : own(...args));
    }
    this.onPointerDown = () => (this.keyHolder = null);
    this.box.addEventListener("mousedown", this.onPointerDown, true);
  }
  holdKeys(element) {
    this.keyHolder = element;
  }

  // Copy, paste and find keys are the page's: the terminal never sees them, and
  // the web view does not paste a second time into xterm.js's text field.
  #takeKeys() {
    this.term.attachCustomKeyEventHandler((e) => {
      const action = keyAction(e);
      if (!action) return true;
      e.preventDefault();
      if (action === "copy") this.copy();
      else if (action === "paste") this.paste();
      else this.onFind?.();
      return false;
    });
  }

  // A selection made goes to the primary selection; the middle button pastes
  // it. A program that reads the mouse gets the middle button itself unless
  // Shift is held (as in other terminals). The right button opens no menu of
  // the web view's (the terminals area shows its own).
  #takeMouse() {
    this.term.onSelectionChange(() => {
      clearTimeout(this.primaryTimer);
      // Once the drag has come to rest, not at every cell it crosses.
      this.primaryTimer = setTimeout(() => {
        const text = this.term.getSelection();
        if (text) this.clipboard?.write(text, "primary").catch(() => {});
      }, 150);
    });
    const middle = (e) => e.button === 1 && (e.shiftKey || this.term.modes.mouseTrackingMode === "none");
    this.onMouseDown = (e) => {
      if (e.button === 1) e.preventDefault();
    };
    this.onMouseUp = (e) => {
      if (e.button !== 1) return;
      // The web view's own middle-click paste would paste a second time.
      e.preventDefault();
      if (middle(e)) this.paste("primary");
    };
    this.box.addEventListener("mousedown", this.onMouseDown, true);
    this.box.addEventListener("mouseup", this.onMouseUp, true);
    this.box.addEventListener("auxclick", this.onMouseDown, true);
  }

  // Links in the rows under the pointer, opened by a click.
  #provideLinks(links) {
    this.term.registerLinkProvider({
      provideLinks: (y, callback) => {
        const line = this.term.buffer.active.getLine(y - 1);
        if (!line) return callback(undefined);
        const text = line.translateToString(true);
        const found = links.find(text);
        if (!found.length) return callback(undefined);
        // Columns of the cells, which differ from text offsets past a wide character.
        const cellOf = [];
        let offset = 0;
        for (let x = 0; x < line.length; x++) {
          const cell = line.getCell(x);
          const chars = cell?.getChars() ?? "";
          if (!cell || cell.getWidth() === 0) continue;
          for (let i = 0; i < Math.max(1, chars.length); i++) cellOf[offset++] = x;
        }
        callback(
          found.map((link) => ({
            text: link.text,
            range: {
              start: { x: (cellOf[link.start] ?? link.start) + 1, y },
              end: { x: (cellOf[link.start + link.text.length - 1] ?? link.start + link.text.length - 1) + 1, y },
            },
            decorations: { underline: true, pointerCursor: true },
            activate: (event) => {
              if (event.button === 0) links.open(link);
            },
          })),
        );
      },
    });
  }

  copy() {
    const text = this.term.getSelection();
    if (text) this.clipboard?.write(text, "clipboard").catch(() => {});
    return text;
  }
  // Pastes the clipboard (or the primary selection) as typed, bracketed when
  // the program asked for it.
  async paste(kind = "clipboard") {
    let text = null;
    try {
      text = await this.clipboard?.read(kind);
    } catch {}
    if (typeof text === "string" && text && !this.disposed) this.term.paste(text);
  }
  selectAll() {
    this.term.selectAll();
  }
  // The scrollback and the screen, but the cursor's line.
  clear() {
    this.term.clear();
  }
  hasSelection() {
    return this.term.hasSelection();
  }

  // Find in the scrollback: `onResults` hears {index, count} after each step
  // (index -1 when nothing matches).
  onFindResults(fn) {
    this.search.onDidChangeResults((r) => fn({ index: r.resultIndex, count: r.resultCount }));
  }
  findNext(text) {
    if (!text) return this.findClear();
    return this.search.findNext(text, { decorations: FIND_DECORATIONS });
  }
  findPrevious(text) {
    if (!text) return this.findClear();
    return this.search.findPrevious(text, { decorations: FIND_DECORATIONS });
  }
  findClear() {
    this.search.clearDecorations();
    this.term.clearSelection();
    return false;
  }

  async #loadWebgl() {
    try {
      const { WebglAddon } = await import("@xterm/addon-webgl");
      const addon = new WebglAddon();
      // A lost context falls back to the DOM renderer.
      addon.onContextLoss(() => {
        addon.dispose();
        this.renderer = "dom";
      });
      this.term.loadAddon(addon);
      this.renderer = "webgl";
    } catch {
      this.renderer = "dom";
    }
  }

  useWebgl() {
    this.#loadWebgl();
  }

  // Whether the view is in front. One that is not asks for no frames and
  // reads no sizes (each read of a size has the page laid out first), and its
  // cursor does not blink; shown again, it is fitted to its box.
  setShown(shown) {
    shown = Boolean(shown);
    if (this.shown === shown) return;
    this.shown = shown;
    noteShown(this.terminalId, shown);
    this.frames.hold(!shown);
    this.blink();
    if (shown) this.fit();
  }

  // Keys sent to the terminal are matched to this view by its id (input_priority.js).
  setTerminalId(id) {
    this.terminalId = id;
    noteShown(id, this.shown);
  }

  get cols() {
    return this.term.cols;
  }
  get rows() {
    return this.term.rows;
  }

  // Fits the grid to the box; a hidden box (zero size) keeps the last size. A
  // view opened while hidden learns its cell size only once it is first shown,
  // a frame or so later: the fit waits for it.
  fit() {
    if (!this.shown || !this.box.offsetWidth || !this.box.offsetHeight) return;
    try {
      if (!this.fitAddon.proposeDimensions()) {
        // At most a second of frames: a view that never measures keeps its size.
        if (!this.fitRetry && !this.disposed && (this.fitTries = (this.fitTries || 0) + 1) <= 60)
          this.fitRetry = requestAnimationFrame(() => {
            this.fitRetry = 0;
            this.fit();
          });
        return;
      }
      this.fitTries = 0;
      this.fitAddon.fit();
    } catch {
      return;
    }
    const size = `${this.term.cols}x${this.term.rows}`;
    if (size !== this.lastSize) {
      this.lastSize = size;
      // Marked on the box, for a look from outside.
      this.box.dataset.size = size;
      this.onResize?.(this.term.cols, this.term.rows);
    }
  }

  // xterm.js parses one written piece whole before it looks at the clock and
  // lets the page do anything else. A 64 KiB batch of short lines (`yes`) takes
  // tens of milliseconds to parse, so a flood in one terminal would hold keys and
  // echoes in every other one that long: large batches go in as slices, all
  // queued at once, and `done` comes after the last.
  write(data, done) {
    noteOutput(this);
    this.frames.noteOutput(data.length);
    const parsed = () => {
      this.frames.noteParsed();
      done?.();
    };
    if (typeof data === "string" || data.length <= WRITE_SLICE) {
      this.term.write(data, parsed);
      return;
    }
    for (let at = 0; at < data.length; at += WRITE_SLICE) {
      const end = Math.min(at + WRITE_SLICE, data.length);
      this.term.write(data.subarray(at, end), end === data.length ? parsed : undefined);
    }
  }
  reset() {
    this.term.reset();
  }
  // A saved history, then the cursor at the start of the line under its last
  // line with text, where the next shell's prompt goes. The history ends
  // with the core's reset of the terminal's modes, whose last step (down to
  // the screen's bottom and a new line, so that nothing drawn is overwritten)
  // is left out here: it would put the prompt under a screen of blank rows.
  writeHistory(bytes, done) {
    const end = bytes.length - HISTORY_CLOSING_MOVE.length;
    const closes = end >= 0 && HISTORY_CLOSING_MOVE.every((b, i) => bytes[end + i] === b);
    this.term.write(closes ? bytes.subarray(0, end) : bytes, () => {
      if (!this.disposed) this.settleCursor();
      done?.();
    });
  }
  // The cursor to the start of the line under the last one with text: a
  // replayed history leaves it wherever its last program did (under a
  // cleared screen, or back at the top).
  settleCursor() {
    const buf = this.term.buffer.active;
    let last = buf.length - 1;
    while (last >= 0 && !buf.getLine(last)?.translateToString(true).trim()) last--;
    const row = last + 1 - buf.baseY;
    if (row < 0) return;
    if (row < this.term.rows) this.term.write(`\x1b[${row + 1};1H`);
    else this.term.write(`\x1b[${this.term.rows};1H\r\n`);
  }
  focus() {
    this.keyHolder = null;
    this.term.focus();
  }
  dispose() {
    this.disposed = true;
    liveViews.delete(this);
    clearTimeout(this.primaryTimer);
    this.box.removeEventListener("mousedown", this.onMouseDown, true);
    this.box.removeEventListener("mouseup", this.onMouseUp, true);
    this.box.removeEventListener("auxclick", this.onMouseDown, true);
    this.box.removeEventListener("mousedown", this.onPointerDown, true);
    noteShown(this.terminalId, true);
    if (this.fitRetry) cancelAnimationFrame(this.fitRetry);
    window.removeEventListener("focus", this.blink);
    window.removeEventListener("blur", this.blink);
    document.removeEventListener("visibilitychange", this.blink);
    this.observer.disconnect();
    this.term.dispose();
    this.frames.dispose();
  }
}
