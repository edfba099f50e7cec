// What a hidden terminal view keeps of its output, what it acknowledges, and
// what it does once shown.
import { test } from "node:test";
import assert from "node:assert/strict";
import { HeldOutput, HOLD_LIMIT } from "../src/held_output.js";

const bytes = (n, fill = 0x61) => new Uint8Array(n).fill(fill);
const text = (list) => list.map((d) => (typeof d === "string" ? d : String.fromCharCode(d[0]).repeat(d.length))).join("|");

test("held output: the limit stays between the core's replay and its flow limit", () => {
  assert.ok(HOLD_LIMIT > 262144 && HOLD_LIMIT < 524288, String(HOLD_LIMIT));
});

// Each case: steps on a hold of 10 bytes, the acknowledgements they answer, and what showing gives.
const cases = [
  {
    name: "under the limit: kept in order, acknowledged only once written",
    steps: [["out", 4, "a"], ["out", 6, "b"]],
    acks: [0, 0],
    shown: { attach: false, reset: false, pieces: "aaaa|bbbbbb", ack: [4, 6] },
  },
  {
    name: "over the limit: everything let go of is acknowledged, and showing attaches again",
    steps: [["out", 6, "a"], ["out", 5, "b"], ["out", 3, "c"]],
    acks: [0, 11, 3],
    shown: { attach: true, notes: "" },
  },
  {
    name: "a single piece over the limit goes at once",
    steps: [["out", 11, "a"]],
    acks: [11],
    shown: { attach: true, notes: "" },
  },
  {
    name: "a replay starts the screen over: what was held before it is not acknowledged",
    steps: [["out", 4, "a"], ["replay"], ["out", 3, "b"]],
    acks: [0, null, 0],
    shown: { attach: false, reset: true, pieces: "bbb", ack: [3] },
  },
  {
    name: "a replay after a drop: held again, no attach",
    steps: [["out", 12, "a"], ["replay"], ["out", 2, "b"]],
    acks: [12, null, 0],
    shown: { attach: false, reset: true, pieces: "bb", ack: [2] },
  },
  {
    name: "own lines are kept in their place and not acknowledged, nor counted",
    steps: [["note", "history"], ["out", 10, "a"], ["note", "[0]"]],
    acks: [null, 0, null],
    shown: { attach: false, reset: false, pieces: "history|aaaaaaaaaa|[0]", ack: [0, 10, 0] },
  },
  {
    name: "a drop forgets earlier lines; lines after it stay for a terminal that is gone",
    steps: [["note", "history"], ["out", 11, "a"], ["note", "[3]"]],
    acks: [null, 11, null],
    shown: { attach: true, notes: "[3]" },
  },
];

for (const c of cases) {
  test(`held output: ${c.name}`, () => {
    const h = new HeldOutput(10);
    const acks = c.steps.map(([op, arg, fill]) => {
      if (op === "out") return h.output(bytes(arg, fill.charCodeAt(0)));
      if (op === "note") return h.note(arg) ?? null;
      return h.replay() ?? null;
    });
    assert.deepEqual(acks, c.acks);
    const got = h.show();
    if (c.shown.attach) {
      assert.deepEqual({ attach: got.attach, notes: text(got.notes) }, c.shown);
    } else {
      assert.deepEqual(
        { attach: got.attach, reset: got.reset, pieces: text(got.pieces.map((p) => p.data)), ack: got.pieces.map((p) => p.ack) },
        c.shown,
      );
    }
    // Shown once, the hold starts empty.
    assert.deepEqual(h.show(), { attach: false, reset: false, pieces: [] });
  });
}

test("held output: every byte is acknowledged once, whether written or let go of", () => {
  // Hidden and shown in turns under a stream of pieces of varied size.
  const h = new HeldOutput(1000);
  let sent = 0;
  let acked = 0;
  let attaches = 0;
  for (let i = 0; i < 500; i++) {
    const n = 1 + ((i * 37) % 300);
    sent += n;
    acked += h.output(bytes(n));
    if (i % 50 === 49) {
      const got = h.show();
      if (got.attach) {
        // The attach starts the core's count over at the replay's size: nothing is owed before it.
        attaches++;
      } else {
        acked += got.pieces.reduce((sum, p) => sum + p.ack, 0);
      }
    }
  }
  const last = h.show();
  if (!last.attach) acked += last.pieces.reduce((sum, p) => sum + p.ack, 0);
  assert.ok(attaches > 0, "some rounds went past the limit");
  assert.equal(acked, sent);
});
