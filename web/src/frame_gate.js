// How often a terminal's screen is drawn while its output floods.
// A terminal that floods (output at more than FLOOD_RATE bytes a millisecond,
// without a pause in its arrival or parsing, for FLOOD_AFTER_MS) is drawn at most
// every frameMs(): 80 ms with the DOM renderer, whose every frame has the rows
// laid out, painted and composited again, 50 ms where the GPU draws the screen.
// Each frame costs the web view a composite and the rows a repaint; in software
// GL that is tens of milliseconds of a core, and drawn at the display's rate a
// flood spent more on frames nobody can read than on the output itself. A pause
// of FLOOD_PAUSE_MS or a key typed into the terminal ends the flood, so echoes,
// an agent's streamed answer and the last screen of a burst are drawn at once.
const FLOOD_AFTER_MS = 200;
const FLOOD_PAUSE_MS = 100;
const FLOOD_RATE = 1024; // about 1 MiB/s

// The clock, timers and frames of the page (a test passes its own).
const pageTime = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  requestAnimationFrame: (fn) => requestAnimationFrame(fn),
  cancelAnimationFrame: (id) => cancelAnimationFrame(id),
};

export class FrameGate {
  constructor(frameMs, time = pageTime) {
    this.frameMs = frameMs;
    this.time = time;
    this.callbacks = new Map();
    this.nextId = 1;
    this.timer = 0;
    this.frame = 0;
    this.lastFrame = 0;
    this.burstStart = 0;
    this.burstBytes = 0;
    this.lastOutput = -Infinity;
    this.held = false;
  }
  // A view that is not shown asks for frames (its cursor blinks, its scroll
  // bar follows the buffer) but has nothing to draw them on: they wait, and
  // run at the first frame once it is shown again.
  hold(on) {
    on = Boolean(on);
    if (this.held === on) return;
    this.held = on;
    if (on) {
      if (this.timer) this.time.clearTimeout(this.timer);
      if (this.frame) this.time.cancelAnimationFrame(this.frame);
      this.timer = this.frame = 0;
    } else if (this.callbacks.size) {
      this.#schedule();
    }
  }
  noteOutput(bytes) {
    const now = this.time.now();
    if (now - this.lastOutput > FLOOD_PAUSE_MS) {
      this.burstStart = now;
      this.burstBytes = 0;
    }
    this.burstBytes += bytes;
    this.lastOutput = now;
  }
  // Queued output was parsed: the burst goes on while a backlog is worked off.
  noteParsed() {
    if (this.burstBytes) this.lastOutput = this.time.now();
  }
  noteKey() {
    this.burstStart = this.burstBytes = 0;
    this.lastOutput = -Infinity;
    if (this.timer) {
      this.time.clearTimeout(this.timer);
      this.timer = 0;
      this.#schedule();
    }
  }
  flooding(now) {
    const length = now - this.burstStart;
    return (
      now - this.lastOutput <= FLOOD_PAUSE_MS && length >= FLOOD_AFTER_MS && this.burstBytes >= FLOOD_RATE * length
    );
  }
  request(fn) {
    const id = this.nextId++;
    this.callbacks.set(id, fn);
    this.#schedule();
    return id;
  }
  cancel(id) {
    this.callbacks.delete(id);
  }
  #schedule() {
    if (this.held || this.timer || this.frame) return;
    const now = this.time.now();
    const wait = this.flooding(now) ? this.lastFrame + this.frameMs() - now : 0;
    if (wait > 0) {
      // Looked at again once a pause could have ended the flood.
      this.timer = this.time.setTimeout(() => {
        this.timer = 0;
        this.#schedule();
      }, Math.min(wait, FLOOD_PAUSE_MS + 1));
    } else {
      this.frame = this.time.requestAnimationFrame((t) => this.#run(t));
    }
  }
  #run(t) {
    this.frame = 0;
    this.lastFrame = this.time.now();
    const due = [...this.callbacks.values()];
    this.callbacks.clear();
    // As the page runs frame callbacks: one that throws is reported and the rest still run.
    for (const fn of due) {
      try {
        fn(t);
      } catch (e) {
        this.time.setTimeout(() => {
          throw e;
        }, 0);
      }
    }
  }
  dispose() {
    if (this.timer) this.time.clearTimeout(this.timer);
    if (this.frame) this.time.cancelAnimationFrame(this.frame);
    this.callbacks.clear();
  }
}
