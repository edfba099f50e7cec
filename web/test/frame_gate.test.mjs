// How often a terminal's screen is drawn while output floods, on a simulated clock
// (timers to the millisecond, a display frame every 16 ms).
import { test } from "node:test";
import assert from "node:assert/strict";
import { FrameGate } from "../src/frame_gate.js";

function simulatedTime() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  const frames = new Map();
  const time = {
    errors: [],
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = nextId++;
      timers.set(id, { at: now + Math.max(0, ms), fn });
      return id;
    },
    clearTimeout: (id) => timers.delete(id),
    requestAnimationFrame: (fn) => {
      const id = nextId++;
      frames.set(id, fn);
      return id;
    },
    cancelAnimationFrame: (id) => frames.delete(id),
    // Moves the clock to `to`, running what falls due on the way.
    advance(to, each = () => {}) {
      while (now < to) {
        now += 1;
        for (const [id, t] of [...timers]) {
          if (t.at > now) continue;
          timers.delete(id);
          try {
            t.fn();
          } catch (e) {
            time.errors.push(e);
          }
        }
        if (now % 16 === 0) {
          const due = [...frames.values()];
          frames.clear();
          for (const fn of due) fn(now);
        }
        each(now);
      }
    },
  };
  return time;
}

// A screen that asks for a frame after every piece of output, as the terminal's
// renderer does, and records when it was drawn.
function screen(frameMs = 200) {
  const time = simulatedTime();
  const gate = new FrameGate(() => frameMs, time);
  const drawn = [];
  let asked = false;
  const ask = () => {
    if (asked) return;
    asked = true;
    gate.request((t) => {
      asked = false;
      drawn.push(t);
    });
  };
  const output = (bytes) => {
    gate.noteOutput(bytes);
    ask();
  };
  return { time, gate, drawn, output, ask };
}

const between = (list, from, to) => list.filter((t) => t > from && t <= to).length;

test("frame gate: a flood is drawn every frameMs, and a pause draws its last screen at once", () => {
  const s = screen(200);
  // 64 KiB every 5 ms (about 13 MB/s) for two seconds, then nothing.
  s.time.advance(2000, (now) => now % 5 === 0 && s.output(65536));
  const flooded = between(s.drawn, 500, 2000);
  assert.ok(flooded >= 6 && flooded <= 8, `frames in 1.5 s of flood: ${flooded}`);
  // The first 200 ms are drawn at the display's rate (a burst may be short).
  assert.ok(between(s.drawn, 0, 200) >= 10, `frames in the first 200 ms: ${between(s.drawn, 0, 200)}`);
  const last = s.drawn.length;
  s.time.advance(2400);
  assert.equal(s.drawn.length, last + 1, "the last screen of the burst is drawn");
  assert.ok(s.drawn.at(-1) - 2000 <= 100 + 16 + 16, `drawn ${s.drawn.at(-1) - 2000} ms after the flood`);
});

test("frame gate: a parsed backlog keeps the flood going after output stops arriving", () => {
  const s = screen(200);
  s.time.advance(1000, (now) => now % 5 === 0 && s.output(65536));
  // Nothing arrives for 500 ms, but queued output is still parsed every 10 ms.
  const before = s.drawn.length;
  s.time.advance(1500, (now) => {
    if (now % 10 === 0) {
      s.gate.noteParsed();
      s.ask();
    }
  });
  assert.ok(s.drawn.length - before <= 3, `frames while the backlog was parsed: ${s.drawn.length - before}`);
});

test("frame gate: a key typed into a flooding terminal is drawn at the next display frame", () => {
  const s = screen(200);
  let keyAt = 0;
  s.time.advance(1000, (now) => now % 5 === 0 && s.output(65536));
  s.time.advance(1100, (now) => {
    if (now % 5 === 0) s.output(65536);
    if (now === 1050) {
      keyAt = now;
      s.gate.noteKey();
      s.ask();
    }
  });
  const next = s.drawn.find((t) => t >= keyAt);
  assert.ok(next !== undefined && next - keyAt <= 16, `the key's frame came ${next - keyAt} ms later`);
});

test("frame gate: output below the flood rate is drawn at the display's rate", () => {
  // An agent streaming an answer: 2 KiB every 20 ms (100 KB/s), without a pause.
  const s = screen(200);
  let waits = 0;
  let askedAt = -1;
  s.time.advance(3000, (now) => {
    if (askedAt >= 0 && s.drawn.length && s.drawn.at(-1) >= askedAt) {
      waits = Math.max(waits, s.drawn.at(-1) - askedAt);
      askedAt = -1;
    }
    if (now % 20 === 0) {
      s.output(2048);
      if (askedAt < 0) askedAt = now;
    }
  });
  assert.ok(waits <= 16, `longest wait for a frame: ${waits} ms`);
  assert.ok(s.drawn.length >= 140, `frames: ${s.drawn.length}`);
});

test("frame gate: a cancelled request is not run, and dispose drops what is waiting", () => {
  const s = screen(200);
  let ran = 0;
  const id = s.gate.request(() => ran++);
  s.gate.cancel(id);
  s.time.advance(50);
  assert.equal(ran, 0);
  s.time.advance(1000, (now) => now % 5 === 0 && s.output(65536));
  s.gate.request(() => ran++);
  s.gate.dispose();
  s.time.advance(1500);
  assert.equal(ran, 0);
});

test("frame gate: a callback that throws is reported and the others in its frame still run", () => {
  const s = screen(200);
  const ran = [];
  s.gate.request(() => ran.push("first"));
  s.gate.request(() => {
    throw new Error("broken");
  });
  s.gate.request(() => ran.push("third"));
  s.time.advance(40);
  assert.deepEqual(ran, ["first", "third"]);
  assert.deepEqual(s.time.errors.map((e) => e.message), ["broken"]);
});

test("frame gate: a held gate asks for no frame, and runs what waited at the first frame once released", () => {
  const s = screen(200);
  s.gate.hold(true);
  let ran = 0;
  s.gate.request(() => ran++);
  s.gate.request(() => ran++);
  s.time.advance(1000);
  assert.equal(ran, 0, "frames ran while held");
  // Held in the middle of a flood: its pending timer goes too.
  s.gate.hold(false);
  s.time.advance(1016);
  assert.equal(ran, 2);
  s.time.advance(2000, (now) => now % 5 === 0 && s.output(65536));
  s.gate.hold(true);
  const drawn = s.drawn.length;
  s.time.advance(3000, (now) => now % 5 === 0 && s.output(65536));
  assert.equal(s.drawn.length, drawn, "drawn while held");
  s.gate.hold(false);
  s.time.advance(3016);
  assert.equal(s.drawn.length, drawn + 1, "the waiting frame runs once released");
});
