import type { SocketLike, Transport, WireRequest, WireResponse } from '../src/transport';

export class FakeSocket implements SocketLike {
  binaryType = 'blob';
  readyState = 0;
  onopen: ((ev: any) => void) | null = null;
  onmessage: ((ev: { data: any }) => void) | null = null;
  onclose: ((ev: any) => void) | null = null;
  onerror: ((ev: any) => void) | null = null;
  sent: (string | Uint8Array)[] = [];
  closed = false;
  constructor(readonly path: string) {}
  open() { this.readyState = 1; this.onopen?.({}); }
  message(data: any) { this.onmessage?.({ data }); }
  drop() { this.readyState = 3; this.onclose?.({}); }
  send(d: any) { this.sent.push(typeof d === 'string' ? d : new Uint8Array(d.buffer ?? d, d.byteOffset ?? 0, d.byteLength)); }
  close() { this.closed = true; this.readyState = 3; this.onclose?.({}); }
}

/** Records requests and answers them from a queue of canned responses. */
export class FakeTransport implements Transport {
  requests: WireRequest[] = [];
  sockets: FakeSocket[] = [];
  answers: { status: number; body: string; statusText?: string; headers?: Record<string, string> }[] = [];
  failNext: Error | null = null;
  async fetch(req: WireRequest): Promise<WireResponse> {
    this.requests.push(req);
    if (this.failNext) { const e = this.failNext; this.failNext = null; throw e; }
    const a = this.answers.shift() ?? { status: 200, body: '{"ok":true}' };
    const headers = Object.fromEntries(Object.entries(a.headers ?? {}).map(([k, v]) => [k.toLowerCase(), v]));
    return { status: a.status, statusText: a.statusText ?? '', text: async () => a.body, header: (n) => headers[n.toLowerCase()] ?? null };
  }
  socket(path: string) { const s = new FakeSocket(path); this.sockets.push(s); return s; }
  mediaUrl(path: string) { return path; }
}

export class FakeTimers {
  pending: { fn: () => void; ms: number; id: number }[] = [];
  private next = 1;
  set = (fn: () => void, ms: number) => { const id = this.next++; this.pending.push({ fn, ms, id }); return id; };
  clear = (h: unknown) => { this.pending = this.pending.filter((p) => p.id !== h); };
  fire() { const p = this.pending; this.pending = []; for (const t of p) t.fn(); }
}

/** A shown text's words alone, without the marks that isolate its names (names.ts). */
export const words = (text: string) => text.replace(/[\u2066\u2068\u2069]/g, '');
