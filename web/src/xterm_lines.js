// What xterm.js does for each line of output besides writing it, made lighter.
// A flood of short lines scrolls a full scrollback a million times per 100 MB,
// and each scroll cost more than the line's text: its events copied their
// listeners into a new array, the viewport, the selection and the renderer
// heard of it one line at a time, and the line taken from the scrollback's top
// got two new empty maps. None of that changes what is drawn or kept:
// - an event with no listener or one calls it without the copy (the copy is
//   there for a listener that adds or removes another while others wait);
// - a line taken for reuse takes the blank line's cells and keeps its maps when
//   both lines' are empty;
// - while a written piece is parsed, each scroll marks the rows it moved (what
//   the core's own listener does first) and the listeners hear of the piece's
//   scrolls once it is parsed; they read where the buffer is then, and none
//   depends on how many lines moved.
// Each returns false, and leaves xterm.js as it is, when its insides are not
// shaped as expected (a newer xterm.js).

const lightened = new WeakSet();

// Whether a map has no key, without the array Object.keys() would make.
function isEmpty(map) {
  // eslint-disable-next-line no-unreachable-loop -- the first key is enough
  for (const key in map) return false;
  return true;
}

export function lightenEvents(term) {
  const proto = Object.getPrototypeOf(term._core?._bufferService?._onScroll ?? {});
  if (lightened.has(proto)) return true;
  if (typeof proto.fire !== "function" || !Array.isArray(term._core._bufferService._onScroll._listeners)) return false;
  const fire = proto.fire;
  proto.fire = function fireWithoutCopy(arg1, arg2) {
    const listeners = this._listeners;
    if (listeners.length === 0) return;
    if (listeners.length === 1) {
      listeners[0].call(undefined, arg1, arg2);
      return;
    }
    fire.call(this, arg1, arg2);
  };
  lightened.add(proto);
  return true;
}

export function lightenLineReuse(term) {
  const line = term._core?._bufferService?.buffer?.lines?.get(0);
  const proto = line && Object.getPrototypeOf(line);
  if (!proto) return false;
  if (lightened.has(proto)) return true;
  if (typeof proto.copyFrom !== "function" || !(line._data instanceof Uint32Array) || typeof line._combined !== "object")
    return false;
  const copyFrom = proto.copyFrom;
  proto.copyFrom = function copyBlankFrom(source) {
    if (
      this.length !== source.length ||
      !isEmpty(source._combined) ||
      !isEmpty(source._extendedAttrs) ||
      !isEmpty(this._combined) ||
      !isEmpty(this._extendedAttrs)
    ) {
      copyFrom.call(this, source);
      return;
    }
    this._data.set(source._data);
    this.isWrapped = source.isWrapped;
  };
  lightened.add(proto);
  return true;
}

// Returns parsePiece(run): runs `run` (the parse of one written piece) with its
// scrolls told once at its end, and returns what `run` returns. Null when
// xterm.js is not shaped as expected.
export function scrollsToldPerPiece(term) {
  const core = term._core;
  const buffers = core?._bufferService;
  const scrolls = buffers?._onScroll;
  const input = core?._inputHandler;
  if (typeof scrolls?.fire !== "function" || typeof input?.markRangeDirty !== "function") return null;
  let parsing = false;
  let due = false;
  const fire = scrolls.fire;
  scrolls.fire = function markScrolled(...args) {
    if (!parsing) return fire.apply(this, args);
    const buffer = buffers.buffer;
    input.markRangeDirty(buffer.scrollTop, buffer.scrollBottom);
    due = true;
  };
  return (run) => {
    parsing = true;
    try {
      return run();
    } finally {
      parsing = false;
      if (due) {
        due = false;
        fire.call(scrolls, buffers.buffer.ydisp);
      }
    }
  };
}
