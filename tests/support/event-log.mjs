// What a test keeps of a long-lived event socket: a count per event kind and the last few frames.
// Every frame is numbered as it arrives; a pending wait sees each frame as it comes in, so keeping
// only a window never hides a frame from a waiter that was already waiting for it. Memory stays
// bounded however long the socket lives and however fast the server pushes.

// Keys are sorted, so "event" comes after "error" and before "side" and "state": look near the start only.
const KIND = /"event":"([^"]*)"/;
const kindOf = (raw) => KIND.exec(raw.length > 4096 ? raw.slice(0, 4096) : raw)?.[1] ?? '';

export class EventLog {
  // keep: how many of the newest frames are held; maxBytes: their text in all (the newest is always held).
  constructor({ keep = 32, maxBytes = 4 << 20, parse = false } = {}) {
    this.keep = keep;
    this.maxBytes = maxBytes;
    this.parse = parse;
    this.frames = [];  // { seq, raw, json?, kind }
    this.bytes = 0;
    this.total = 0;
    this.kinds = new Map();
    this.waiters = new Set();
    this.closed = false;
  }

  // The sequence number the next frame will get: pass it to `next` to wait for what comes after now.
  mark() {
    return this.total;
  }

  count(kind) {
    return this.kinds.get(kind) ?? 0;
  }

  add(raw) {
    const frame = { seq: this.total++, raw, kind: kindOf(raw) };
    if (this.parse) frame.json = JSON.parse(raw);
    this.kinds.set(frame.kind, this.count(frame.kind) + 1);
    this.frames.push(frame);
    this.bytes += raw.length;
    while (this.frames.length > 1 && (this.frames.length > this.keep || this.bytes > this.maxBytes)) {
      this.bytes -= this.frames.shift().raw.length;
    }
    for (const w of [...this.waiters]) w(frame);
  }

  close() {
    this.closed = true;
    for (const w of [...this.waiters]) w(null);
  }

  // The first frame numbered `from` or later that satisfies pred (given the frame); rejects after `ms`.
  // A frame that arrived before this call is found only while it is still held.
  next(pred, from = 0, ms = 5000, what = 'event') {
    const held = this.frames.find((f) => f.seq >= from && pred(f));
    if (held) return Promise.resolve(held);
    return new Promise((ok, fail) => {
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      const timer = setTimeout(() => {
        done();
        const lost = this.frames.length && this.frames[0].seq > from ? ` (${this.frames[0].seq - from} earlier frames no longer held)` : '';
        fail(new Error(`no ${what} in ${ms} ms${lost}; last frames: ${this.describe()}`));
      }, ms);
      const check = (frame) => {
        if (frame === null) {
          done();
          fail(new Error(`socket closed while waiting for ${what}`));
        } else if (frame.seq >= from && pred(frame)) {
          done();
          ok(frame);
        }
      };
      if (this.closed) return check(null);
      this.waiters.add(check);
    });
  }

  // The held frames, shortened, for failure messages.
  describe(each = 200) {
    return this.frames.map((f) => `#${f.seq} ${f.raw.slice(0, each)}`).join(' | ');
  }
}
