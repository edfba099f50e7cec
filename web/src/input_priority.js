// Keys come before bulk output. A key sent to a terminal gives the page to its
// answer for a moment: other terminals' output waits until the terminal typed
// into shows output or AFTER_ANSWER_MS after the core has taken the key,
// whichever comes first, HOLD_MS at most, so an echo is not queued behind
// another terminal's flood. Output only waits: nothing is dropped or reordered.
// While a flood keeps the machine busy the shell's echo can come several
// milliseconds after the core took the key: a shorter wait after the answer let
// a flood's turn start first, and the echo waited that turn out.
const HOLD_MS = 50;
const AFTER_ANSWER_MS = 15;
// Keys this close together are typing: while it goes on, a terminal that
// floods beside it is drawn less often (see typingElsewhere()).
const TYPING_MS = 1000;
let holdUntil = 0;
let holder = null; // the view typed into; null when a command sent the key
let lastKeyAt = -Infinity;

// A key (or pasted text) is on its way to a terminal.
export function noteKeySent(view = null) {
  lastKeyAt = performance.now();
  holdUntil = lastKeyAt + HOLD_MS;
  holder = view;
}

// Whether keys are being typed into a terminal other than `view`. Each frame
// of a flooding terminal holds the page for several milliseconds, and an echo
// that arrives meanwhile waits for it to end.
export function typingElsewhere(view) {
  return holder !== view && performance.now() - lastKeyAt < TYPING_MS;
}

// The core has taken a key sent by a command: its echo is due any moment.
export function noteKeyTaken() {
  if (holdUntil) holdUntil = Math.min(holdUntil, performance.now() + AFTER_ANSWER_MS);
}

// Output reached `view`: when it is the one typed into, its answer is here.
export function noteOutput(view) {
  if (view === holder) holdUntil = 0;
}

// Milliseconds `view`'s output should wait before its next turn (0: none).
export function holdFor(view) {
  if (!holdUntil || view === holder) return 0;
  const left = holdUntil - performance.now();
  if (left > 0) return left;
  holdUntil = 0;
  return 0;
}
