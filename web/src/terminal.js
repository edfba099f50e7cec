import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { WebglAddon } from "@xterm/addon-webgl";
import "@xterm/xterm/css/xterm.css";

// One terminal view: opens a shell with pty_spawn, streams its output through an
// output channel, types, resizes and acknowledges what it has shown.
export async function openTerminal(host, invoke, listen, Channel) {
  const box = document.createElement("div");
  box.className = "terminal";
  host.appendChild(box);
  const term = new Terminal({ fontFamily: "monospace", fontSize: 13, cursorBlink: false, allowProposedApi: false });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(box);
  // The GPU renderer draws a flood of output for a fraction of the DOM
  // renderer's cost; where WebGL is missing or its context is lost, xterm.js
  // keeps (or returns to) the DOM renderer.
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => webgl.dispose());
    term.loadAddon(webgl);
  } catch {
    // no WebGL here: the DOM renderer stays
  }
  fit.fit();
  // The GPU renderer leaves no text in the page: the console and end-to-end
  // tests read the screen through the view's terminal.
  box.terminal = term;
  // A blinking cursor repaints twice a second; not worth it while nobody looks.
  const blink = () => {
    term.options.cursorBlink = document.hasFocus() && !document.hidden;
  };
  window.addEventListener("focus", blink);
  window.addEventListener("blur", blink);
  document.addEventListener("visibilitychange", blink);
  blink();

  let id = null;
  const pendingAcks = { bytes: 0, timer: null };
  const ack = (n) => {
    pendingAcks.bytes += n;
    if (pendingAcks.timer) return;
    pendingAcks.timer = setTimeout(() => {
      const bytes = pendingAcks.bytes;
      pendingAcks.bytes = 0;
      pendingAcks.timer = null;
      if (id !== null) invoke("pty_ack", { id, bytes }).catch(() => {});
    }, 10);
  };

  const channel = new Channel((message) => {
    if (message instanceof ArrayBuffer) {
      const data = new Uint8Array(message);
      term.write(data, () => ack(data.length));
    } else if (message && typeof message === "object") {
      if (message.kind === "exit" || message.type === "exit") {
        term.write(`\r\n[${message.code ?? ""}]\r\n`);
        channel.close();
      } else if (typeof message.data === "string") {
        term.write(message.data);
      }
    }
  });

  try {
    const info = await invoke("pty_spawn", {
      cwd: "",
      cols: term.cols,
      rows: term.rows,
      onOutput: channel,
    });
    id = info.id;
  } catch (e) {
    term.write(`\r\n${typeof e === "string" ? e : JSON.stringify(e)}\r\n`);
    return;
  }
  term.onData((data) => invoke("pty_write", { id, data }).catch(() => {}));
  const resize = () => {
    fit.fit();
    invoke("pty_resize", { id, cols: term.cols, rows: term.rows }).catch(() => {});
  };
  new ResizeObserver(resize).observe(box);
  listen("pty://exit", ({ payload }) => {
    if (payload && payload.id === id) box.classList.add("ended");
  });
  term.focus();
}
