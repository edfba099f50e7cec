// Keys come before bulk output. A key sent to a terminal gives the page to its
// answer for a moment: other terminals' output waits until the terminal typed
// into shows output or AFTER_ANSWER_MS after the core has taken the key,
// whichever comes first, HOLD_MS at most, so an echo is not queued behind
// another terminal's flood. The view of the terminal written to never waits:
// its echo is what the wait is for. Output only waits: nothing is dropped or
// reordered. While a flood keeps the machine busy the shell's echo can come
// several milliseconds after the core took the key: a shorter wait after the
// answer let a flood's turn start first, and the echo waited that turn out.
//
// Views are matched by the id of their terminal (view.terminalId), which is
// what a key sent through pty_write names.
const HOLD_MS = 50;
const AFTER_ANSWER_MS = 15;
// Keys this close together are typing: while it goes on, a terminal that
// floods beside it is drawn less often (see typingElsewhere()).
const TYPING_MS = 1000;
let holdUntil = 0;
let holder = null; // the terminal written to; null when it is not known
let lastKeyAt = -Infinity;
// Terminals whose view is not shown: it parses and draws nothing, so a key
// sent to one has no echo on screen to make room for.
const hiddenTerminals = new Set();

// Whether the view of terminal `id` is shown (a view gone counts as shown).
export function noteShown(id, shown) {
  if (id === null || id === undefined) return;
  if (shown) hiddenTerminals.delete(id);
  else hiddenTerminals.add(id);
}

function holds(view) {
  return holder !== null && view?.terminalId === holder;
}

// A key (or pasted text) is on its way to terminal `id`.
export function noteKeySent(id = null) {
  if (id !== null && hiddenTerminals.has(id)) return;
  lastKeyAt = performance.now();
  holdUntil = lastKeyAt + HOLD_MS;
  holder = id ?? null;
}

// Whether keys are being typed into a terminal other than `view`'s. Each frame
// of a flooding terminal holds the page for several milliseconds, and an echo
// that arrives meanwhile waits for it to end.
export function typingElsewhere(view) {
  return !holds(view) && performance.now() - lastKeyAt < TYPING_MS;
}

// The core has taken the key: its echo is due any moment.
export function noteKeyTaken() {
  if (holdUntil) holdUntil = Math.min(holdUntil, performance.now() + AFTER_ANSWER_MS);
}

// Output reached `view`: when it is the one written to, its answer is here.
export function noteOutput(view) {
  if (holds(view)) holdUntil = 0;
}

// Milliseconds `view`'s output should wait before its next turn (0: none).
export function holdFor(view) {
  if (!holdUntil || holds(view)) return 0;
  const left = holdUntil - performance.now();
  if (left > 0) return left;
  holdUntil = 0;
  return 0;
}
