// Simulated backend for ?demo: an in-memory disk, two panels, events and a toy
// shell. It answers the client's requests itself; nothing leaves the page.
import type { SocketLike, Transport, WireRequest, WireResponse } from './transport';
import type { ApiConnection, ApiDrive, ApiFileEntry, ApiLevel, ApiOperation, ApiPanelState, Side } from './types';

interface FsNode {
  name: string;
  dir: boolean;
  archive?: boolean;       // a file that can be entered like a folder
  children?: Map<string, FsNode>;
  data?: Uint8Array;
  mtime: string;
}

const te = new TextEncoder();
const td = new TextDecoder('utf-8', { fatal: true });

function stamp(offsetMinutes: number): string {
  const d = new Date(Date.UTC(2024, 10, 18, 16, 40, 0) - offsetMinutes * 60000);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())} ${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())}`;
}
let clock = 0;
const nowStamp = () => stamp(-(++clock));

function file(name: string, text: string | Uint8Array, age = 60): FsNode {
  return { name, dir: false, data: typeof text === 'string' ? te.encode(text) : text, mtime: stamp(age) };
}
function dir(name: string, kids: FsNode[], age = 120, archive = false): FsNode {
  return { name, dir: !archive, archive: archive || undefined, children: new Map(kids.map((k) => [k.name, k])), mtime: stamp(age) };
}
function bytes(n: number, seed: number): Uint8Array {
  const b = new Uint8Array(n);
  let x = seed;
  for (let i = 0; i < n; i++) { x = (x * 1103515245 + 12345) & 0x7fffffff; b[i] = x & 0xff; }
  return b;
}
/** A binary file of `n` pseudo-random bytes, made when first read: the page's start-up does not pay for them. */
function noise(name: string, n: number, seed: number, age = 60): FsNode {
  const node = { name, dir: false, mtime: stamp(age), size: n } as FsNode & { size: number };
  let data: Uint8Array | undefined;
  Object.defineProperty(node, 'data', {
    enumerable: true,
    get: () => (data ??= bytes(n, seed)),
    set: (v: Uint8Array) => { data = v; node.size = v.length; },
  });
  return node;
}

const SUNSET = `<svg xmlns="http://www.w3.org/2000/svg" width="640" height="400" viewBox="0 0 640 400"><defs><linearGradient id="s" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#1e2a78"/><stop offset=".55" stop-color="#f0627a"/><stop offset="1" stop-color="#ffc371"/></linearGradient></defs><rect width="640" height="400" fill="url(#s)"/><circle cx="320" cy="270" r="70" fill="#ffe29a"/><path d="M0 300 L120 230 L230 290 L350 210 L470 285 L640 220 L640 400 L0 400Z" fill="#2b1d3a"/></svg>`;
const DIAGRAM = `<svg xmlns="http://www.w3.org/2000/svg" width="480" height="240" viewBox="0 0 480 240"><rect width="480" height="240" fill="#f7f8fa"/><g font-family="sans-serif" font-size="14" text-anchor="middle"><rect x="30" y="90" width="120" height="60" rx="8" fill="#4c8dff"/><text x="90" y="125" fill="#fff">Browser</text><rect x="330" y="90" width="120" height="60" rx="8" fill="#2fb67c"/><text x="390" y="125" fill="#fff">Server</text></g><path d="M150 110 H330 M330 130 H150" stroke="#555" stroke-width="2"/></svg>`;

function bigFiles(): FsNode[] {
  const big: FsNode[] = [];
  for (let i = 0; i < 10000; i++) {
    const name = `record-${String(i).padStart(5, '0')}.log`;
    big.push({ name, dir: false, data: undefined, mtime: stamp(i % 5000), size: 1024 + (name.charCodeAt(10) * 37) % 90000 } as FsNode);
  }
  return big;
}

function demoDisk(): Map<string, FsNode> {
  // The 10,000 generated files are made when the folder is first read, not at start-up.
  const bigDir = dir('big-folder', [], 30);
  let bigKids: Map<string, FsNode> | null = null;
  Object.defineProperty(bigDir, 'children', {
    enumerable: true,
    get: () => (bigKids ??= new Map(bigFiles().map((k) => [k.name, k]))),
    set: (v: Map<string, FsNode>) => { bigKids = v; },
  });
  const c = dir('C:\\', [
    dir('Program Files', [dir('Common Files', []), dir('Tools', [noise('tool.exe', 4096, 3)])], 9000),
    dir('Users', [
      dir('demo', [
        dir('Documents', [
          file('report.md', '# Quarterly report\n\nRevenue grew by **12%**.\n\n- Storage costs fell\n- Two new regions\n', 300),
          file('notes.txt', 'Remember:\n  * back up the photos\n  * renew the certificate\n', 200),
          file('budget.csv', 'item,amount\nrent,1200\npower,85\nnetwork,40\n', 500),
        ], 200),
        dir('Pictures', [file('sunset.svg', SUNSET, 4000), file('diagram.svg', DIAGRAM, 3000)], 3000),
        dir('Music', [], 8000),
        dir('Projects', [
          dir('varnolt-demo', [
            dir('src', [file('main.cpp', '#include <cstdio>\n\nint main() {\n  std::puts("hello");\n}\n', 90)]),
            file('README.md', '# varnolt-demo\n\nA tiny project to browse.\n', 95),
            file('CMakeLists.txt', 'cmake_minimum_required(VERSION 3.25)\nproject(demo CXX)\nadd_executable(demo src/main.cpp)\n', 100),
          ], 90),
        ], 90),
        bigDir,
        dir('project-backup.zip', [
          file('README.md', '# Backup\n\nArchived copy of the project.\n', 7000),
          dir('src', [file('app.ts', 'export const answer = 42;\n', 7000)], 7000),
        ], 7000, true),
        file('.profile', 'export EDITOR=vi\n', 9000),
        file('todo.txt', 'buy milk\nwrite tests\n', 45),
        noise('firmware.bin', 65536, 7, 600),
      ], 60),
    ], 9000),
    dir('Windows', [dir('System32', [noise('drivers.dat', 2048, 11)])], 20000),
    noise('pagefile.sys', 8192, 5, 15),
  ], 9000);
  const d = dir('D:\\', [
    dir('Backups', [noise('2024-11-01.tar', 10240, 13, 25000)], 25000),
    dir('Media', [file('intro.txt', 'Media library\n', 30000)], 30000),
  ], 30000);
  return new Map([[c.name, c], [d.name, d]]);
}

const DRIVE_LABEL: Record<string, string> = { 'C:\\': 'Local Disk (C:)', 'D:\\': 'Data (D:)' };

interface PanelModel {
  drive: string;
  segs: string[];
  selector: boolean;
  history: { drive: string; segs: string[] }[];
  hpos: number;
  viewMode: string;
  selected?: string;
}

type Handler = (m: RegExpMatchArray, body: any, q: URLSearchParams, raw: Blob | null) => Promise<unknown> | unknown;

class HttpFail { constructor(readonly status: number, readonly body: string) {} }
const fail = (msg: string, status = 500) => new HttpFail(status, JSON.stringify({ error: msg }));

export class DemoServer implements Transport {
  disk = demoDisk();
  panels: Record<Side, PanelModel> = {
    left: { drive: 'C:\\', segs: ['Users', 'demo'], selector: false, history: [], hpos: -1, viewMode: 'list' },
    right: { drive: 'C:\\', segs: ['Users', 'demo', 'Documents'], selector: false, history: [], hpos: -1, viewMode: 'list' },
  };
  connections: ApiConnection[] = [
    { name: 'build-server', protocol: 'SFTP', host: 'build.example.lan', port: 22, user: 'ci', auth_type: 'key', key_path: '~/.ssh/id_ed25519' },
    { name: 'media-share', protocol: 'WEBDAV', host: 'https://nas.example.lan/dav', port: 443, user: 'family' },
  ];
  favorites = new Set<string>(['C:\\Users\\demo']);
  favoritesOnly = false;
  operations: ApiOperation[] = [];
  private nextOp = 1;
  private eventSockets = new Set<DemoSocket>();
  private termSockets: Record<Side, Set<DemoSocket>> = { left: new Set(), right: new Set() };
  private shells: Record<Side, DemoShell | null> = { left: null, right: null };
  private termOpen: Record<Side, boolean> = { left: false, right: false };
  private expanded = { side: '', expanded: false };
  private routes: [string, RegExp, Handler][] = [];
  /** Every request the client made, for tests. */
  log: string[] = [];

  constructor() {
    for (const s of ['left', 'right'] as Side[]) this.remember(s);
    this.setupRoutes();
  }

  // ---- file system helpers
  private resolve(drive: string, segs: string[]): FsNode | null {
    let n: FsNode | undefined = this.disk.get(drive);
    for (const s of segs) {
      if (!n || !n.children) return null;
      n = n.children.get(s);
    }
    return n ?? null;
  }
  private splitPath(p: string): string[] { return p.split('/').filter((s) => s.length > 0); }
  private cwd(side: Side): FsNode {
    const p = this.panels[side];
    const n = this.resolve(p.drive, p.segs);
    if (!n) throw fail('The system cannot find the path specified. (os error 3)');
    return n;
  }
  private nodeAt(side: Side, path: string): FsNode {
    const n = this.resolve(this.panels[side].drive, this.splitPath(path));
    if (!n) throw fail(`No such file or directory (os error 2): ${path}`);
    return n;
  }
  private parentOf(side: Side, path: string): [FsNode, string] {
    const segs = this.splitPath(path);
    const name = segs.pop();
    const parent = this.resolve(this.panels[side].drive, segs);
    if (!name || !parent || !parent.children || !parent.children.has(name)) throw fail(`No such file or directory (os error 2): ${path}`);
    return [parent, name];
  }
  private sizeOf(n: FsNode): number | null {
    if (n.dir) return null;
    if (n.archive) return 18734;
    return (n as any).size ?? n.data?.length ?? 0;
  }

  // ---- panel state
  state(side: Side): ApiPanelState {
    const p = this.panels[side];
    const tabs = [{ id: 1, title: p.selector ? 'Sources' : (p.segs[p.segs.length - 1] ?? DRIVE_LABEL[p.drive] ?? p.drive) }];
    if (p.selector) {
      return { levels: [], path: '', entries: [], showing_selector: true, view_mode: p.viewMode, tabs, active_tab: 1 };
    }
    const levels: ApiLevel[] = [{ name: p.drive, is_archive: false, label: DRIVE_LABEL[p.drive], icon: 'drive.svg' }];
    let n = this.disk.get(p.drive)!;
    for (const s of p.segs) {
      n = n.children!.get(s)!;
      levels.push({ name: s, is_archive: !!n.archive });
    }
    const base = '/' + p.segs.join('/');
    const entries: ApiFileEntry[] = [];
    const kids = [...(n.children?.values() ?? [])];
    kids.sort((a, b) => (Number(b.dir) - Number(a.dir)) || a.name.localeCompare(b.name));
    for (const k of kids) {
      entries.push({ name: k.name, path: (base === '/' ? '' : base) + '/' + k.name, is_dir: k.dir, size: this.sizeOf(k), modified: k.mtime });
    }
    const st: ApiPanelState = { levels, path: p.drive + p.segs.join('\\'), entries, showing_selector: false, view_mode: p.viewMode, tabs, active_tab: 1 };
    if (p.selected) st.selected = p.selected;
    return st;
  }
  private remember(side: Side) {
    const p = this.panels[side];
    p.history = p.history.slice(0, p.hpos + 1);
    p.history.push({ drive: p.drive, segs: [...p.segs] });
    p.hpos = p.history.length - 1;
  }
  private changed(side: Side) {
    const state = this.state(side);
    this.broadcast({ event: 'panel_updated', side, state });
  }
  private broadcast(ev: unknown) {
    const text = JSON.stringify(ev);
    for (const s of this.eventSockets) s.deliver(text);
  }
  private go(side: Side, drive: string, segs: string[], selected?: string) {
    const p = this.panels[side];
    const n = this.resolve(drive, segs);
    if (!n || !(n.dir || n.archive)) throw fail('The directory name is invalid. (os error 267)');
    p.drive = drive; p.segs = segs; p.selector = false; p.selected = selected;
    this.remember(side);
    this.changed(side);
  }

  // ---- routes
  private route(method: string, pattern: string, h: Handler) {
    const re = new RegExp('^' + pattern.replace(/\{(\w+)\}/g, (_m, k) => (k === 'side' ? '(left|right)' : '([^/]+)')) + '$');
    this.routes.push([method, re, h]);
  }
  private setupRoutes() {
    const side = (m: RegExpMatchArray) => m[1] as Side;
    const ok = { ok: true };
    this.route('GET', '/api/panel/{side}/state', (m) => this.state(side(m)));
    this.route('POST', '/api/panel/{side}/enter', (m, b) => {
      const s = side(m); const p = this.panels[s];
      const target = this.cwd(s).children?.get(String(b?.name));
      if (!target) throw fail(`entry not found: ${b?.name}`);
      if (!target.dir && !target.archive) throw fail(`not a folder: ${b?.name}`);
      this.go(s, p.drive, [...p.segs, target.name]);
      return ok;
    });
    this.route('POST', '/api/panel/{side}/up', (m) => {
      const s = side(m); const p = this.panels[s];
      if (p.selector) return ok;
      if (p.segs.length === 0) { p.selector = true; this.changed(s); return ok; }
      const last = p.segs[p.segs.length - 1];
      this.go(s, p.drive, p.segs.slice(0, -1), last);
      return ok;
    });
    const hist = (dir: -1 | 1) => (m: RegExpMatchArray) => {
      const s = side(m); const p = this.panels[s];
      const to = p.hpos + dir;
      if (to < 0 || to >= p.history.length) return ok;
      p.hpos = to;
      const h = p.history[to];
      p.drive = h.drive; p.segs = [...h.segs]; p.selector = false; p.selected = undefined;
      this.changed(s);
      return ok;
    };
    this.route('POST', '/api/panel/{side}/back', hist(-1));
    this.route('POST', '/api/panel/{side}/forward', hist(1));
    this.route('POST', '/api/panel/{side}/home', (m) => { const s = side(m); this.panels[s].selector = true; this.changed(s); return ok; });
    this.route('POST', '/api/panel/{side}/breadcrumb', (m, b) => {
      const s = side(m); const p = this.panels[s];
      const level = Number(b?.level);
      if (!Number.isInteger(level) || level < 0) throw new HttpFail(400, 'Json deserialize error: invalid value');
      if (level < p.segs.length + 1) this.go(s, p.drive, p.segs.slice(0, level));
      return ok;
    });
    this.route('POST', '/api/panel/{side}/tabs/add', () => ok);
    this.route('POST', '/api/panel/{side}/tabs/{id}/close', () => ok);
    this.route('POST', '/api/panel/{side}/tabs/{id}/activate', () => ok);
    this.route('GET', '/api/drives', () => this.drives());
    this.route('POST', '/api/panel/{side}/activate', (m, b) => {
      const s = side(m); const key = String(b?.key);
      if (key === 'home') this.go(s, 'C:\\', ['Users', 'demo']);
      else if (key === 'root') { this.panels[s].selector = true; this.changed(s); }
      else if (this.disk.has(key)) this.go(s, key, []);
      else if (this.connections.some((c) => c.name === key)) throw fail(`Remote connections are simulated in demo mode: ${key} is not reachable`);
      else throw fail(`unknown source key: ${key}`);
      return ok;
    });
    this.route('GET', '/api/connections', () => this.connections);
    this.route('POST', '/api/connections', (_m, b) => {
      const c = b as ApiConnection;
      if (!c?.name || !c.host) throw new HttpFail(400, JSON.stringify({ error: 'name and host are required' }));
      const i = this.connections.findIndex((x) => x.name === c.name);
      if (i >= 0) this.connections[i] = c; else this.connections.push(c);
      return ok;
    });
    this.route('DELETE', '/api/connections/{name}', (m) => {
      const name = decodeURIComponent(m[1]);
      this.connections = this.connections.filter((c) => c.name !== name);
      return ok;
    });
    this.route('POST', '/api/connect', (_m, b) => {
      throw fail(`Remote connections are simulated in demo mode: ${b?.connection?.host ?? ''} is not reachable`);
    });
    this.route('POST', '/api/favorites/toggle', (_m, b) => {
      const p = String(b?.path);
      if (this.favorites.has(p)) this.favorites.delete(p); else this.favorites.add(p);
      return ok;
    });
    this.route('GET', '/api/favorites/only', () => ({ value: this.favoritesOnly }));
    this.route('POST', '/api/favorites/only', (_m, b) => { this.favoritesOnly = !!b?.value; return ok; });
    this.route('GET', '/api/panel/{side}/file', (m, _b, q) => {
      const path = q.get('path');
      if (path === null) throw new HttpFail(400, 'Query deserialize error: missing field `path`');
      const n = this.nodeAt(side(m), path);
      if (n.dir) throw fail('Is a directory (os error 21)');
      const data = n.data ?? te.encode(`line of ${n.name}\n`.repeat(20));
      let content = '';
      try { content = td.decode(data); } catch { return { path, content: '', is_binary: true }; }
      return { path, content, is_binary: data.length > 2097152 };
    });
    this.route('PUT', '/api/panel/{side}/file', (m, b) => {
      const s = side(m);
      const [parent, name] = this.parentOrNew(s, String(b?.path));
      parent.children!.set(name, file(name, String(b?.content ?? ''), -(++clock)));
      this.relist(s);
      return ok;
    });
    this.route('POST', '/api/panel/{side}/upload', async (m, _b, q, raw) => {
      const s = side(m);
      const [parent, name] = this.parentOrNew(s, String(q.get('path')));
      const data = raw ? new Uint8Array(await raw.arrayBuffer()) : new Uint8Array();
      parent.children!.set(name, { name, dir: false, data, mtime: nowStamp() });
      this.relist(s);
      return ok;
    });
    this.route('POST', '/api/panel/{side}/delete', (m, b) => {
      const s = side(m);
      for (const p of (b?.paths ?? []) as string[]) {
        try { const [parent, name] = this.parentOf(s, p); parent.children!.delete(name); } catch { /* dropped like the real backend */ }
      }
      this.later(() => this.relist(s));
      return ok;
    });
    this.route('POST', '/api/panel/{side}/mkdir', (m, b) => {
      const s = side(m); const name = String(b?.name ?? '');
      const cwd = this.cwd(s);
      if (name && !cwd.children!.has(name)) cwd.children!.set(name, { name, dir: true, children: new Map(), mtime: nowStamp() });
      this.panels[s].selected = name;
      this.later(() => this.relist(s));
      return ok;
    });
    this.route('POST', '/api/panel/{side}/open-native', () => ok);
    this.route('POST', '/api/windows/close-extra', () => ({ closed: 0 }));
    this.route('POST', '/api/panel/{side}/rename', (m, b) => {
      const s = side(m);
      this.later(() => {
        try {
          const [parent, name] = this.parentOf(s, String(b?.old_path));
          const node = parent.children!.get(name)!;
          const nn = String(b?.new_name);
          if (!nn || nn.includes('/')) return;
          parent.children!.delete(name);
          node.name = nn;
          parent.children!.set(nn, node);
          this.panels[s].selected = nn;
        } catch { return; }
        this.relist('left'); this.relist('right');
      });
      return ok;
    });
    const transfer = (move: boolean) => (m: RegExpMatchArray, b: any) => {
      const dst = side(m); const src = b?.src_side as Side;
      if (src !== 'left' && src !== 'right') throw new HttpFail(400, `Json deserialize error: unknown variant \`${src}\`, expected \`left\` or \`right\``);
      const paths = (b?.paths ?? []) as string[];
      const op: ApiOperation = { id: this.nextOp++, kind: move ? 'move' : 'copy', current_file: paths[0] ?? '', done_bytes: 0, total_bytes: 0, done_files: 0, total_files: paths.length, speed_bps: 0 };
      const nodes: [FsNode, FsNode, string][] = [];
      for (const p of paths) {
        try { const [parent, name] = this.parentOf(src, p); nodes.push([parent, parent.children!.get(name)!, name]); } catch { /* skipped */ }
      }
      op.total_bytes = nodes.reduce((a, [, n]) => a + (this.sizeOf(n) ?? 4096), 0);
      this.operations.push(op);
      this.later(() => {
        const target = this.cwd(dst);
        for (const [parent, n, name] of nodes) {
          if (move && parent === target) continue;
          target.children!.set(name, clone(n));
          if (move) parent.children!.delete(name);
          op.done_files++; op.done_bytes += this.sizeOf(n) ?? 4096;
        }
        this.operations = this.operations.filter((o) => o !== op);
        this.relist('left'); this.relist('right');
      }, 400);
      return ok;
    };
    this.route('POST', '/api/panel/{side}/copy', transfer(false));
    this.route('POST', '/api/panel/{side}/move', transfer(true));
    this.route('GET', '/api/operations', () => this.operations);
    this.route('POST', '/api/operations/{id}/cancel', (m) => {
      const id = Number(m[1]);
      if (!this.operations.some((o) => o.id === id)) throw fail(`no operation ${id}`);
      this.operations = this.operations.filter((o) => o.id !== id);
      return ok;
    });
    this.route('POST', '/api/panel/{side}/terminal/expand', (m, b) => {
      this.expanded = { side: side(m), expanded: !!b?.expanded };
      this.later(() => this.broadcast({ event: 'terminal_expanded', ...this.expanded }));
      return ok;
    });
    this.route('POST', '/api/panel/{side}/view-mode', (m, b) => {
      const s = side(m); const mode = String(b?.mode);
      if (!['list', 'small', 'large', 'cards'].includes(mode)) throw new HttpFail(400, JSON.stringify({ error: `bad view mode "${mode}"` }));
      this.panels[s].viewMode = mode;
      this.later(() => this.changed(s));
      return ok;
    });
  }
  private parentOrNew(side: Side, path: string): [FsNode, string] {
    const segs = this.splitPath(path);
    const name = segs.pop();
    const parent = this.resolve(this.panels[side].drive, segs);
    if (!name || !parent || !parent.children) throw fail(`The system cannot find the path specified. (os error 3): ${path}`);
    return [parent, name];
  }
  private relist(side: Side) {
    const p = this.panels[side];
    if (p.selector) return;
    while (p.segs.length && !this.resolve(p.drive, p.segs)) p.segs.pop();
    this.changed(side);
  }
  private later(fn: () => void, ms = 0) { setTimeout(fn, ms); }

  drives(): ApiDrive[] {
    const all: ApiDrive[] = [
      { name: 'Home', key: 'home', path: 'C:\\Users\\demo', icon: 'home.svg', kind: 'home', subtitle: 'C:\\Users\\demo', is_favorite: false, is_online: true },
      { name: 'Root', key: 'root', path: '', icon: 'computer.svg', kind: 'root', subtitle: 'All sources', is_favorite: false, is_online: true },
      { name: 'Local Disk (C:)', key: 'C:\\', path: 'C:\\', icon: 'drive.svg', kind: 'drive', subtitle: '118 GB free of 476 GB', is_favorite: false, is_online: true },
      { name: 'Data (D:)', key: 'D:\\', path: 'D:\\', icon: 'drive.svg', kind: 'drive', subtitle: '1.2 TB free of 1.8 TB', is_favorite: false, is_online: true },
      ...this.connections.map((c) => ({
        name: c.name, key: c.name, path: c.remote_path ?? '', icon: 'server.svg', kind: c.protocol.toLowerCase(),
        subtitle: `${c.user}@${c.host}`, is_favorite: false, is_online: false,
      })),
    ];
    for (const d of all) d.is_favorite = this.favorites.has(d.path || d.key);
    return this.favoritesOnly ? all.filter((d) => d.is_favorite) : all;
  }

  // ---- Transport
  async fetch(req: WireRequest): Promise<WireResponse> {
    this.log.push(`${req.method} ${req.url}`);
    const u = new URL(req.url, 'http://demo.invalid');
    const streamed = /^\/api\/panel\/(left|right)\/file\/stream$/.exec(u.pathname);
    if (streamed && req.method === 'GET') return this.streamRange(streamed[1] as Side, u.searchParams.get('path') ?? '', req.headers.Range);
    const found = this.routes.find(([meth, re]) => meth === req.method && re.test(u.pathname));
    let status = 200; let body = '';
    if (!found) { status = 404; body = ''; }
    else {
      let json: unknown = undefined; let raw: Blob | null = null;
      try {
        if (typeof req.body === 'string') {
          if (req.headers['Content-Type'] !== 'application/json') throw new HttpFail(400, 'Content type error');
          json = JSON.parse(req.body);
        } else if (req.body) raw = req.body;
        else if ((req.method === 'POST' || req.method === 'PUT') && req.headers['Content-Type'] !== 'application/json' && !u.pathname.endsWith('/upload')) {
          throw new HttpFail(400, 'Content type error');
        }
        const r = await found[2](u.pathname.match(found[1])!, json, u.searchParams, raw);
        body = JSON.stringify(r);
      } catch (e) {
        if (e instanceof HttpFail) { status = e.status; body = e.body; }
        else { status = 500; body = JSON.stringify({ error: String((e as Error)?.message ?? e) }); }
      }
    }
    await new Promise((r) => setTimeout(r, 0));
    return { status, statusText: status === 200 ? 'OK' : '', text: async () => body };
  }

  private streamRange(s: Side, path: string, range: string | undefined): WireResponse {
    let data: Uint8Array;
    try { data = this.nodeAt(s, path).data ?? new Uint8Array(); } catch (e) {
      const body = JSON.stringify({ error: String((e as Error)?.message ?? e) });
      return { status: 500, statusText: '', text: async () => body };
    }
    const m = /^bytes=(\d+)-(\d+)$/.exec(range ?? '');
    const first = m ? Number(m[1]) : 0;
    const last = m ? Math.min(Number(m[2]), data.length - 1) : data.length - 1;
    const part = data.subarray(first, last + 1);
    const headers: Record<string, string> = m ? { 'content-range': `bytes ${first}-${last}/${data.length}` } : {};
    return { status: m ? 206 : 200, statusText: '', text: async () => td.decode(part), bytes: async () => part,
      header: (n) => headers[n.toLowerCase()] ?? null };
  }

  socket(path: string): SocketLike {
    const s = new DemoSocket();
    this.log.push(`WS ${path}`);
    const term = /^\/api\/panel\/(left|right)\/terminal\/ws$/.exec(path);
    if (path === '/api/ws') {
      s.onServerOpen = () => {
        this.eventSockets.add(s);
        s.deliver(JSON.stringify({ event: 'terminal_state', open: this.termOpen.left, side: 'left' }));
        s.deliver(JSON.stringify({ event: 'terminal_state', open: this.termOpen.right, side: 'right' }));
        s.deliver(JSON.stringify({ event: 'terminal_expanded', expanded: this.expanded.expanded, side: this.expanded.side }));
      };
      s.onServerClose = () => this.eventSockets.delete(s);
    } else if (term) {
      const side = term[1] as Side;
      s.onServerOpen = () => {
        let sh = this.shells[side];
        if (!sh) {
          sh = this.shells[side] = new DemoShell(side, this, (out) => { for (const t of this.termSockets[side]) t.deliver(te.encode(out).buffer); });
          this.termOpen[side] = true;
          this.broadcast({ event: 'terminal_state', open: true, side });
        }
        // A joining socket first gets what the shell printed so far.
        s.deliver(te.encode(sh.scrollback).buffer);
        this.termSockets[side].add(s);
      };
      s.onServerMessage = (d) => {
        if (typeof d === 'string') return; // size changes: the toy shell has no layout
        this.shells[side]?.input(new TextDecoder().decode(d as ArrayBuffer));
      };
      s.onServerClose = () => this.termSockets[side].delete(s);
    } else {
      s.refuse();
    }
    return s;
  }

  mediaUrl(path: string): string {
    const u = new URL(path, 'http://demo.invalid');
    const m = /^\/api\/panel\/(left|right)\/file\/stream$/.exec(u.pathname);
    try {
      const n = m ? this.nodeAt(m[1] as Side, u.searchParams.get('path') ?? '') : null;
      if (n?.data) {
        const type = /\.svg$/i.test(n.name) ? 'image/svg+xml' : 'application/octet-stream';
        return URL.createObjectURL(new Blob([n.data as BlobPart], { type }));
      }
    } catch { /* falls through to an empty address */ }
    return 'about:blank';
  }

  cwdListing(side: Side): string[] {
    try { return [...(this.cwd(side).children?.keys() ?? [])]; } catch { return []; }
  }
  cwdText(side: Side): string {
    const p = this.panels[side];
    return p.drive + p.segs.join('\\');
  }
}

function clone(n: FsNode): FsNode {
  return { ...n, children: n.children ? new Map([...n.children].map(([k, v]) => [k, clone(v)])) : undefined };
}

/** In-page socket: opens on the next tick, delivers both ways asynchronously. */
export class DemoSocket implements SocketLike {
  binaryType = 'blob';
  readyState = 0;
  onopen: ((ev: any) => void) | null = null;
  onmessage: ((ev: { data: any }) => void) | null = null;
  onclose: ((ev: any) => void) | null = null;
  onerror: ((ev: any) => void) | null = null;
  onServerOpen: () => void = () => {};
  onServerMessage: (d: string | ArrayBuffer) => void = () => {};
  onServerClose: () => void = () => {};
  private refused = false;

  constructor() {
    setTimeout(() => {
      if (this.readyState !== 0) return;
      if (this.refused) { this.readyState = 3; this.onclose?.({ code: 1006 }); return; }
      this.readyState = 1;
      this.onopen?.({});
      this.onServerOpen();
    }, 0);
  }
  refuse() { this.refused = true; }
  deliver(data: string | ArrayBuffer) {
    if (this.readyState !== 1) return;
    setTimeout(() => { if (this.readyState === 1) this.onmessage?.({ data }); }, 0);
  }
  send(data: string | ArrayBufferView | ArrayBuffer) {
    if (this.readyState !== 1) throw new Error('socket is not open');
    const d = typeof data === 'string' ? data
      : ArrayBuffer.isView(data) ? data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength) as ArrayBuffer : data;
    setTimeout(() => this.onServerMessage(d), 0);
  }
  close() {
    if (this.readyState >= 2) return;
    this.readyState = 3;
    this.onServerClose();
    setTimeout(() => this.onclose?.({ code: 1000 }), 0);
  }
}

/** A few built-in commands are enough to show the terminal working. */
class DemoShell {
  scrollback = '';
  private line = '';
  constructor(private side: Side, private server: DemoServer, private out: (s: string) => void) {
    this.emit(`\x1b[1;36mVarnolt demo shell\x1b[0m (${side} panel). Commands: help, ls, pwd, echo, date, clear\r\n` + this.prompt());
  }
  private prompt() { return `\x1b[32mdemo\x1b[0m:\x1b[34m${this.server.cwdText(this.side)}\x1b[0m$ `; }
  private emit(s: string) {
    this.scrollback = (this.scrollback + s).slice(-20000);
    this.out(s);
  }
  input(data: string) {
    for (const ch of data) {
      if (ch === '\r' || ch === '\n') {
        const cmd = this.line.trim(); this.line = '';
        this.emit('\r\n' + this.run(cmd) + this.prompt());
      } else if (ch === '\x7f' || ch === '\b') {
        if (this.line) { this.line = this.line.slice(0, -1); this.emit('\b \b'); }
      } else if (ch === '\x03') {
        this.line = ''; this.emit('^C\r\n' + this.prompt());
      } else if (ch >= ' ') {
        this.line += ch; this.emit(ch);
      }
    }
  }
  private run(cmd: string): string {
    if (!cmd) return '';
    const [name, ...args] = cmd.split(/\s+/);
    switch (name) {
      case 'help': return 'help  ls  pwd  echo TEXT  date  clear\r\n';
      case 'pwd': return this.server.cwdText(this.side) + '\r\n';
      case 'echo': return cmd.slice(5) + '\r\n';
      case 'ls': return this.server.cwdListing(this.side).slice(0, 200).join('  ') + '\r\n';
      case 'date': return new Date().toString() + '\r\n';
      case 'clear': return '\x1b[2J\x1b[H';
      default: return `${name}: command not found (demo shell)\r\n`;
    }
  }
}
