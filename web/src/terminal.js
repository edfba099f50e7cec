// One terminal's screen: xterm.js with the fit add-on, and the WebGL renderer when
// the GPU draws it (a software-rendered WebGL context is slower than the DOM
// renderer, so the DOM renderer stays then). It knows nothing of the core:
// the terminals area feeds it output and receives its input and size.
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";

let webglVerdict = null;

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

export class TerminalView {
  constructor(box, { onData, onResize }) {
    this.box = box;
    this.term = new Terminal({
      fontFamily: "'DejaVu Sans Mono', monospace",
      fontSize: 13,
      cursorBlink: true,
      scrollback: 5000,
      theme: { background: "#1b0717" },
    });
    this.fitAddon = new FitAddon();
    this.term.loadAddon(this.fitAddon);
    this.term.open(box);
    this.renderer = "dom";
    if (hardwareWebgl()) this.#loadWebgl();
    this.term.onData(onData);
    this.onResize = onResize;
    this.lastSize = "";
    this.observer = new ResizeObserver(() => this.fit());
    this.observer.observe(box);
    this.fit();
    // A blinking cursor repaints twice a second: only while the window has focus.
    this.blink = () => {
      this.term.options.cursorBlink = document.hasFocus() && !document.hidden;
    };
    window.addEventListener("focus", this.blink);
    window.addEventListener("blur", this.blink);
    document.addEventListener("visibilitychange", this.blink);
    this.blink();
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
    if (!this.box.offsetWidth || !this.box.offsetHeight) return;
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
      this.onResize?.(this.term.cols, this.term.rows);
    }
  }

  write(data, done) {
    this.term.write(data, done);
  }
  reset() {
    this.term.reset();
  }
  focus() {
    this.term.focus();
  }
  dispose() {
    this.disposed = true;
    if (this.fitRetry) cancelAnimationFrame(this.fitRetry);
    window.removeEventListener("focus", this.blink);
    window.removeEventListener("blur", this.blink);
    document.removeEventListener("visibilitychange", this.blink);
    this.observer.disconnect();
    this.term.dispose();
  }
}
