// A terminal's output while its view is not shown. A view behind another tab
// (or in an area not shown) does not parse or lay anything out: it keeps what
// comes, up to HOLD_LIMIT bytes, and the screen gets it when it is shown again.
// Past the limit it lets go of all it held and of whatever else comes, and on
// being shown attaches again: the core replays the terminal's newest output,
// which is the screen's source of truth.
//
// Held bytes are acknowledged once they are parsed (after the view is shown);
// bytes let go of are acknowledged at once. The core holds a terminal back
// while its view owes it more than its flow limit (512 KiB): HOLD_LIMIT stays
// below that, so a hidden view never stops its terminal, and above the core's
// replay (256 KiB), so an attach made while hidden (the page loading with
// many terminals) is held, not dropped.
export const HOLD_LIMIT = 320 * 1024;

export class HeldOutput {
  constructor(limit = HOLD_LIMIT) {
    this.limit = limit;
    this.#clear();
  }

  #clear() {
    // {data, ack}: what to write, in order, and the bytes to acknowledge once
    // it is parsed (0 for what the view writes itself: a restored history, an
    // exit line).
    this.pieces = [];
    this.bytes = 0;
    this.dropped = false;
    this.resetDue = false;
  }

  // Output from the core that came while hidden. Answers how many bytes to
  // acknowledge now.
  output(data) {
    if (this.dropped) return data.length;
    if (this.bytes + data.length <= this.limit) {
      this.pieces.push({ data, ack: data.length });
      this.bytes += data.length;
      return 0;
    }
    // Past the limit: the replay on showing stands for everything before.
    const owed = this.bytes + data.length;
    this.pieces = [];
    this.bytes = 0;
    this.dropped = true;
    return owed;
  }

  // What the view writes itself. After a drop it is kept for a terminal that
  // is gone by the time the view is shown (it has no replay then).
  note(data) {
    this.pieces.push({ data, ack: 0 });
  }

  // The core replays the terminal (the start of an attach): the screen starts
  // over. The core counts only the replay as owed, so what was held before it
  // is forgotten unacknowledged.
  replay() {
    this.#clear();
    this.resetDue = true;
  }

  // The view is shown: what to do with its screen; the hold starts empty.
  // attach: attach again for the core's replay (and write `notes` should the
  // terminal be gone); otherwise reset the screen when a replay came, then
  // write `pieces`.
  show() {
    const out = this.dropped
      ? { attach: true, notes: this.pieces.map((p) => p.data) }
      : { attach: false, reset: this.resetDue, pieces: this.pieces };
    this.#clear();
    return out;
  }
}
