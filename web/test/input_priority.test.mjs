// Which views' output waits while a key goes to a terminal.
import { test } from "node:test";
import assert from "node:assert/strict";
import { holdFor, noteKeySent, noteKeyTaken, noteOutput, noteShown, typingElsewhere } from "../src/input_priority.js";

test("input priority: the view written to never waits; the others wait until its echo or the hold's end", () => {
  const typedInto = { terminalId: 7 };
  const other = { terminalId: 8 };
  const unknown = { terminalId: null };
  noteKeySent(7);
  assert.equal(holdFor(typedInto), 0);
  assert.ok(holdFor(other) > 0 && holdFor(other) <= 50);
  assert.ok(holdFor(unknown) > 0);
  assert.equal(typingElsewhere(typedInto), false);
  assert.equal(typingElsewhere(other), true);
  // Output of another terminal does not end the hold; the echo does.
  noteOutput(other);
  assert.ok(holdFor(other) > 0);
  noteOutput(typedInto);
  assert.equal(holdFor(other), 0);
  // Taken by the core: at most a short wait left.
  noteKeySent(7);
  noteKeyTaken();
  assert.ok(holdFor(other) <= 15);
  // A write whose terminal is not known holds every view, as before.
  noteKeySent();
  assert.ok(holdFor(typedInto) > 0 && holdFor(other) > 0);
});

test("input priority: a key sent to a terminal whose view is hidden holds nothing and is not typing", () => {
  const shownView = { terminalId: 21 };
  noteShown(22, false);
  // Well after any earlier key.
  const now = performance.now;
  const later = now.call(performance) + 5000;
  performance.now = () => later;
  try {
    noteKeySent(22);
    assert.equal(holdFor(shownView), 0);
    assert.equal(typingElsewhere(shownView), false);
    // Shown again: its keys hold the others once more.
    noteShown(22, true);
    noteKeySent(22);
    assert.ok(holdFor(shownView) > 0);
    assert.equal(typingElsewhere(shownView), true);
  } finally {
    performance.now = now;
  }
});
