import type { Transport, SocketLike } from './transport';
import { SOCKET_OPEN } from './transport';
import type {
  ApiConnection, ApiDrive, ApiFileContent, ApiOperation, ApiPanelState, ServerEvent, Side,
} from './types';
import { parseEvent } from './types';

export class ApiError extends Error {
  constructor(readonly status: number, message: string) { super(message); this.name = 'ApiError'; }
}

/** Best human-readable text for a failed answer: the error object's text, plain text, or the status. */
export function errorText(status: number, statusText: string, body: string): string {
  const trimmed = body.trim();
  if (trimmed) {
    try {
      const v = JSON.parse(trimmed);
      if (v && typeof v === 'object' && typeof v.error === 'string') return v.error;
    } catch { /* not JSON: use as is */ }
    return trimmed.length > 400 ? trimmed.slice(0, 400) + '…' : trimmed;
  }
  return `HTTP ${status}${statusText ? ' ' + statusText : ''}`;
}

const enc = encodeURIComponent;
/** Where the server carries a file's stamp: on the text read and on a save's answer. */
const STAMP_HEADER = 'X-Varnolt-Stamp';

export class Api {
  constructor(readonly transport: Transport) {}

  private async call<T>(method: string, url: string, body?: unknown, raw?: Blob): Promise<T> {
    return (await this.exchange<T>(method, url, body, raw)).value;
  }

  /** A request and its parsed answer, with the answer's headers. */
  private async exchange<T>(method: string, url: string, body?: unknown, raw?: Blob): Promise<{ value: T; header(name: string): string | null }> {
    const headers: Record<string, string> = {};
    let payload: string | Blob | null = null;
    if (raw) payload = raw;
    else if (method === 'POST' || method === 'PUT') {
      headers['Content-Type'] = 'application/json';
      if (body !== undefined) payload = JSON.stringify(body);
    }
    let res;
    try {
      res = await this.transport.fetch({ method, url, headers, body: payload });
    } catch (e) {
      throw new ApiError(0, `Network error: ${(e as Error)?.message ?? e}`);
    }
    const text = await res.text();
    if (res.status < 200 || res.status > 299) throw new ApiError(res.status, errorText(res.status, res.statusText, text));
    const header = (name: string) => res.header?.(name) ?? null;
    if (res.parsed !== undefined) return { value: res.parsed as T, header };
    if (!text) return { value: undefined as T, header };
    try { return { value: JSON.parse(text) as T, header }; } catch { return { value: text as unknown as T, header }; }
  }

  private p(side: Side, rest: string) { return `/api/panel/${side}/${rest}`; }

  state(side: Side) { return this.call<ApiPanelState>('GET', this.p(side, 'state')); }
  enter(side: Side, name: string) { return this.call('POST', this.p(side, 'enter'), { name }); }
  up(side: Side) { return this.call('POST', this.p(side, 'up')); }
  back(side: Side) { return this.call('POST', this.p(side, 'back')); }
  forward(side: Side) { return this.call('POST', this.p(side, 'forward')); }
  home(side: Side) { return this.call('POST', this.p(side, 'home')); }
  breadcrumb(side: Side, level: number) { return this.call('POST', this.p(side, 'breadcrumb'), { level }); }
  addTab(side: Side) { return this.call('POST', this.p(side, 'tabs/add')); }
  closeTab(side: Side, id: number) { return this.call('POST', this.p(side, `tabs/${id}/close`)); }
  activateTab(side: Side, id: number) { return this.call('POST', this.p(side, `tabs/${id}/activate`)); }
  drives() { return this.call<ApiDrive[]>('GET', '/api/drives'); }
  activate(side: Side, key: string) { return this.call('POST', this.p(side, 'activate'), { key }); }
  connections() { return this.call<ApiConnection[]>('GET', '/api/connections'); }
  saveConnection(c: ApiConnection) { return this.call('POST', '/api/connections', c); }
  deleteConnection(name: string) { return this.call('DELETE', `/api/connections/${enc(name)}`); }
  connect(side: Side, connection: ApiConnection) { return this.call('POST', '/api/connect', { side, connection }); }
  toggleFavorite(path: string) { return this.call('POST', '/api/favorites/toggle', { path }); }
  async favoritesOnly(): Promise<boolean> {
    const r = await this.call<{ value?: unknown }>('GET', '/api/favorites/only');
    return !!(r && r.value);
  }
  setFavoritesOnly(value: boolean) { return this.call('POST', '/api/favorites/only', { value }); }
  /** The text of a file, with its stamp when the server tells one (a save given it writes only over that file). */
  async readFile(side: Side, path: string): Promise<ApiFileContent & { stamp?: string }> {
    const r = await this.exchange<ApiFileContent>('GET', this.p(side, `file?path=${enc(path)}`));
    const stamp = r.header(STAMP_HEADER);
    return stamp ? { ...r.value, stamp } : r.value;
  }
  /**
   * Saves a file. Given `stamp`, the server writes only while the file is still the one read (else ApiError 409,
   * nothing written). Resolves with the stamp the file has now, or null when the server tells none.
   */
  async writeFile(side: Side, path: string, content: string, stamp?: string): Promise<string | null> {
    return (await this.exchange('PUT', this.p(side, 'file'), { path, content, stamp })).header(STAMP_HEADER);
  }
  streamUrl(side: Side, path: string) { return this.transport.mediaUrl(this.p(side, `file/stream?path=${enc(path)}`)); }
  /** Bytes first..last (inclusive) of a file through the stream route, with the file's whole size. */
  async readRange(side: Side, path: string, first: number, last: number): Promise<{ bytes: Uint8Array; total: number }> {
    let res;
    try {
      res = await this.transport.fetch({ method: 'GET', url: this.p(side, `file/stream?path=${enc(path)}`), headers: { Range: `bytes=${first}-${last}` }, body: null });
    } catch (e) {
      throw new ApiError(0, `Network error: ${(e as Error)?.message ?? e}`);
    }
    if (res.status !== 206 && res.status !== 200) throw new ApiError(res.status, errorText(res.status, res.statusText, await res.text()));
    const bytes = res.bytes ? await res.bytes() : new TextEncoder().encode(await res.text());
    const m = /\/(\d+)$/.exec(res.header?.('Content-Range') ?? '');
    // A whole-file answer (no range support on the way) is cut here to what was asked.
    if (res.status === 200) return { bytes: bytes.subarray(first, last + 1), total: bytes.length };
    return { bytes, total: m ? Number(m[1]) : first + bytes.length };
  }
  upload(side: Side, path: string, data: Blob) {
    // Raw bytes; a typeless slice keeps the browser from adding a Content-Type.
    return this.call('POST', this.p(side, `upload?path=${enc(path)}`), undefined, data.slice(0, data.size, ''));
  }
  /** `levels`, here and below: the panel's level names as the question named them; the server refuses once it shows others. */
  remove(side: Side, paths: string[], levels?: string[]) { return this.call('POST', this.p(side, 'delete'), { paths, levels }); }
  mkdir(side: Side, name: string, levels?: string[]) { return this.call('POST', this.p(side, 'mkdir'), { name, levels }); }
  openNative(side: Side, path: string) { return this.call('POST', this.p(side, 'open-native'), { path }); }
  closeExtraWindows() { return this.call('POST', '/api/windows/close-extra'); }
  rename(side: Side, old_path: string, new_name: string, levels?: string[]) {
    return this.call('POST', this.p(side, 'rename'), { old_path, new_name, levels });
  }
  /** `dst_levels` and `src_levels`: the target's and the source's, which the paths are read on. */
  copy(dst: Side, src_side: Side, paths: string[], dst_levels?: string[], src_levels?: string[]) {
    return this.call('POST', this.p(dst, 'copy'), { src_side, paths, dst_levels, src_levels });
  }
  move(dst: Side, src_side: Side, paths: string[], dst_levels?: string[], src_levels?: string[]) {
    return this.call('POST', this.p(dst, 'move'), { src_side, paths, dst_levels, src_levels });
  }
  operations() { return this.call<ApiOperation[]>('GET', '/api/operations'); }
  cancelOperation(id: number) { return this.call('POST', `/api/operations/${id}/cancel`); }
  terminalExpand(side: Side, expanded: boolean) { return this.call('POST', this.p(side, 'terminal/expand'), { expanded }); }
  viewMode(side: Side, mode: string) { return this.call('POST', this.p(side, 'view-mode'), { mode }); }
}

type Timers = { set(fn: () => void, ms: number): unknown; clear(h: unknown): void };
const realTimers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as any) };

/** The event socket: parses and dispatches events, reopens 2 s after any close it did not ask for. */
export class EventStream {
  private sock: SocketLike | null = null;
  private timer: unknown = null;
  private stopped = false;
  static readonly RECONNECT_MS = 2000;

  constructor(private transport: Transport, private onEvent: (e: ServerEvent) => void,
              private onStatus: (connected: boolean) => void = () => {}, private timers: Timers = realTimers) {}

  start() { this.stopped = false; this.open(); }

  private open() {
    this.timer = null;
    const s = this.transport.socket('/api/ws');
    this.sock = s;
    s.onopen = () => this.onStatus(true);
    s.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      const e = parseEvent(ev.data);
      if (e) this.onEvent(e);
    };
    s.onerror = () => {};
    s.onclose = () => {
      if (this.sock !== s) return;
      this.sock = null;
      this.onStatus(false);
      if (!this.stopped) this.timer = this.timers.set(() => this.open(), EventStream.RECONNECT_MS);
    };
  }

  stop() {
    this.stopped = true;
    if (this.timer !== null) { this.timers.clear(this.timer); this.timer = null; }
    const s = this.sock;
    this.sock = null;
    s?.close();
  }
}

/**
 * One side's terminal socket. Keystrokes go out as binary UTF-8 only while the
 * socket is open (earlier ones are dropped); the last size change made before
 * it opens is held and sent on open.
 */
export class TerminalChannel {
  private sock: SocketLike;
  private pendingResize: { cols: number; rows: number } | null = null;
  private encoder = new TextEncoder();
  closedByUs = false;

  constructor(transport: Transport, side: Side, onData: (bytes: Uint8Array) => void,
              onState: (state: 'open' | 'closed') => void = () => {}) {
    const s = transport.socket(`/api/panel/${side}/terminal/ws`);
    s.binaryType = 'arraybuffer';
    this.sock = s;
    s.onopen = () => {
      const r = this.pendingResize;
      this.pendingResize = null;
      if (r) this.sendResize(r.cols, r.rows);
      onState('open');
    };
    s.onmessage = (ev) => {
      const d = ev.data;
      if (d instanceof ArrayBuffer) onData(new Uint8Array(d));
      else if (ArrayBuffer.isView(d)) onData(new Uint8Array(d.buffer, d.byteOffset, d.byteLength));
      else if (typeof d === 'string') onData(this.encoder.encode(d));
    };
    s.onerror = () => {};
    s.onclose = () => onState('closed');
  }

  get isOpen() { return this.sock.readyState === SOCKET_OPEN; }

  input(text: string) {
    if (!this.isOpen) return;
    this.sock.send(this.encoder.encode(text));
  }

  resize(cols: number, rows: number) {
    if (!this.isOpen) { this.pendingResize = { cols, rows }; return; }
    this.sendResize(cols, rows);
  }

  private sendResize(cols: number, rows: number) { this.sock.send(JSON.stringify({ resize: { cols, rows } })); }

  close() { this.closedByUs = true; this.sock.close(); }
}
