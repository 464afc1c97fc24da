// The seam between the client and whatever answers it: the real server over
// fetch/WebSocket, or the simulated backend of demo mode.

export interface WireRequest {
  method: string;
  url: string; // path and query, relative to the page's origin
  headers: Record<string, string>;
  body: string | Blob | null;
}
export interface WireResponse {
  status: number; statusText: string; text(): Promise<string>;
  /** The body as bytes and the answer's headers: the ranged reads of the viewer need both. */
  bytes?(): Promise<Uint8Array>;
  header?(name: string): string | null;
}

/** The subset of the browser WebSocket the client uses. */
export interface SocketLike {
  binaryType: string;
  readonly readyState: number;
  onopen: ((ev: any) => void) | null;
  onmessage: ((ev: { data: any }) => void) | null;
  onclose: ((ev: any) => void) | null;
  onerror: ((ev: any) => void) | null;
  send(data: string | ArrayBufferView | ArrayBuffer): void;
  close(): void;
}
export const SOCKET_OPEN = 1;

export interface Transport {
  fetch(req: WireRequest): Promise<WireResponse>;
  /** path is e.g. "/api/ws"; the transport picks scheme and host. */
  socket(path: string): SocketLike;
  /** Address usable as src= of media elements. */
  mediaUrl(path: string): string;
}

export function wsUrl(loc: { protocol: string; host: string }, path: string): string {
  return (loc.protocol === 'https:' ? 'wss://' : 'ws://') + loc.host + path;
}

/** The answer the page's first script asked for a GET of `url` (early.ts), once; undefined when there is none. */
export function takePrefetched(url: string): Promise<Response> | undefined {
  const first = (window as unknown as { __varnoltFirst?: Map<string, Promise<Response>> }).__varnoltFirst;
  const answer = first?.get(url);
  first?.delete(url);
  return answer;
}

export function browserTransport(): Transport {
  return {
    async fetch(req) {
      const early = req.method === 'GET' ? takePrefetched(req.url) : undefined;
      const r = await (early ?? window.fetch(req.url, { method: req.method, headers: req.headers, body: req.body, cache: 'no-store' }));
      return { status: r.status, statusText: r.statusText, text: () => r.text(),
        bytes: async () => new Uint8Array(await r.arrayBuffer()), header: (n) => r.headers.get(n) };
    },
    socket(path) { return new WebSocket(wsUrl(window.location, path)) as unknown as SocketLike; },
    mediaUrl(path) { return path; },
  };
}
