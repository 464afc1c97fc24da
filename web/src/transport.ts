// The seam between the client and whatever answers it: the real server over
// fetch/WebSocket, or the simulated backend of demo mode.
import type { ApiPanelState, Side } from './types';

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
  /** The body already parsed as JSON (a 2xx answer the page's first script read); the caller parses no more. */
  parsed?: unknown;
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

/** An answer the page's first script read whole (early.ts): its body as text and, when 2xx JSON, parsed. */
export interface FirstAnswer { status: number; statusText: string; text: string; parsed?: unknown }

/** What the page's first script started: the panels' states, read once, and the first screen written from them. */
export interface PageStart {
  answers: Map<string, Promise<FirstAnswer>>;
  /** The states the first screen shows, once it has been written into the root element. */
  written: Promise<Partial<Record<Side, ApiPanelState>>>;
}

/** What the page's first script started (early.ts); undefined in demo mode and on a page without it. */
export const pageStart = () => (window as unknown as { __varnoltFirst?: PageStart }).__varnoltFirst;

/** The answer the page's first script read for a GET of `url`, once; undefined when there is none. */
export function takePrefetched(url: string): Promise<FirstAnswer> | undefined {
  const answers = pageStart()?.answers;
  const answer = answers?.get(url);
  answers?.delete(url);
  return answer;
}

export function browserTransport(): Transport {
  return {
    async fetch(req) {
      const early = req.method === 'GET' ? takePrefetched(req.url) : undefined;
      if (early) {
        const a = await early;
        return { status: a.status, statusText: a.statusText, text: async () => a.text, parsed: a.parsed };
      }
      const r = await window.fetch(req.url, { method: req.method, headers: req.headers, body: req.body, cache: 'no-store' });
      return { status: r.status, statusText: r.statusText, text: () => r.text(),
        bytes: async () => new Uint8Array(await r.arrayBuffer()), header: (n) => r.headers.get(n) };
    },
    socket(path) { return new WebSocket(wsUrl(window.location, path)) as unknown as SocketLike; },
    mediaUrl(path) { return path; },
  };
}
