import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Api } from './api';
import { EventStream } from './api';
import type { ApiDrive, ApiPanelState, ServerEvent, Side, ViewMode } from './types';
import { VIEW_MODES, otherSide } from './types';
import { Panel, type Geometry } from './panel';
import { Ask, type AskSpec, Connections, Operations, Viewer, type ViewerSpec } from './dialogs';
import { Icon } from './icons';
import { displayPath, folderPath, insideArchive, isArchiveName, leftChild, joinPath, keyToAction, moveCursor, rangeIndices, type Action } from './keys';
import { baseName, failureEffect, failureText, folderOf, newFolderPath, resolveClashes, settledBy, type OverwriteAnswer, type PendingOp } from './operations';
import { changeRefusal, foldersNote, planTransfer } from './refusals';
import { nameProblem } from './input-checks';
import { LocalOps, OverwriteDialog, PanelNotices, type ClashSpec, type Notice } from './operations-ui';
import { isSearchChar, loadSort, nextSort, quickFind, saveSort, sortEntries, type SortBy, type SortKey } from './sorting';

interface Toast { id: number; text: string; kind: 'error' | 'info' }
type PerSide<T> = Record<Side, T>;
const both = <T,>(f: () => T): PerSide<T> => ({ left: f(), right: f() });

/** Panel states asked for before the first render, so the requests run while the page renders. */
export type FirstStates = PerSide<Promise<ApiPanelState>>;
export const askFirstStates = (api: Api): FirstStates => ({ left: api.state('left'), right: api.state('right') });

export function App({ api, demo, first }: { api: Api; demo: boolean; first?: FirstStates }) {
  const [panels, setPanels] = useState<PerSide<ApiPanelState | null>>(both(() => null));
  const [active, setActive] = useState<Side>('left');
  const [cursor, setCursor] = useState<PerSide<number>>(both(() => 0));
  const [sel, setSel] = useState<PerSide<Set<string>>>(both(() => new Set<string>()));
  const [viewOverride, setViewOverride] = useState<PerSide<ViewMode | null>>(both(() => null));
  const [drives, setDrives] = useState<ApiDrive[]>([]);
  const [favOnly, setFavOnly] = useState(false);
  const [termShown, setTermShown] = useState<PerSide<boolean>>(both(() => false));
  const [termRunning, setTermRunning] = useState<PerSide<boolean>>(both(() => false));
  const [expanded, setExpanded] = useState<{ side: string; expanded: boolean }>({ side: '', expanded: false });
  const [viewer, setViewer] = useState<ViewerSpec | null>(null);
  const [ask, setAsk] = useState<AskSpec | null>(null);
  const [modal, setModal] = useState<'connections' | 'operations' | null>(null);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [online, setOnline] = useState(false);
  const [drop, setDrop] = useState<Side | null>(null);
  const [ops, setOps] = useState<PendingOp[]>([]);
  const [notices, setNotices] = useState<PerSide<Notice[]>>(both(() => []));
  const [listError, setListError] = useState<PerSide<string | null>>(both(() => null));
  const [clash, setClash] = useState<ClashSpec | null>(null);
  const [sortKey, setSortKey] = useState<PerSide<SortKey>>(() => ({ left: loadSort('left'), right: loadSort('right') }));
  const sortRef = useRef(sortKey);
  const [search, setSearch] = useState<PerSide<string>>(both(() => ''));
  const searchTimer = useRef(0);
  const [tile, setTile] = useState<PerSide<number>>(both(() => 0));
  // Where a panel was before the source selector opened from the keyboard, for Esc.
  const beforeSources = useRef<PerSide<string | null>>(both(() => null));
  const anchor = useRef<PerSide<number>>(both(() => 0));
  const awaited = useRef<PerSide<string | null>>(both(() => null));
  const geometry = { left: useRef<Geometry>({ cols: 1, pageRows: 20 }), right: useRef<Geometry>({ cols: 1, pageRows: 20 }) };
  const toastId = useRef(1);

  const notify = useCallback((text: string, kind: 'error' | 'info' = 'error') => {
    const id = toastId.current++;
    setToasts((t) => [...t.slice(-4), { id, text, kind }]);
    setTimeout(() => setToasts((t) => t.filter((x) => x.id !== id)), kind === 'error' ? 9000 : 4000);
  }, []);
  /** A failure stays by its panel until the user dismisses it; the same text is not shown twice. */
  const addNotice = useCallback((side: Side, text: string) => {
    const id = toastId.current++;
    setNotices((n) => (n[side].some((x) => x.text === text) ? n : { ...n, [side]: [...n[side].slice(-4), { id, text }] }));
  }, []);
  /** Runs an API call; a failure is shown, never swallowed: by the panel it concerns, if any. */
  const run = useCallback(async (what: string, p: Promise<unknown>, side?: Side) => {
    try { await p; return true; } catch (e) {
      const text = `${what}: ${(e as Error).message}`;
      if (side) addNotice(side, text); else notify(text);
      return false;
    }
  }, [notify, addNotice]);

  const applyState = useCallback((side: Side, raw: ApiPanelState) => {
    const st = { ...raw, entries: sortEntries(raw.entries, sortRef.current[side]) };
    setPanels((prev) => {
      const old = prev[side];
      const sameFolder = old && !old.showing_selector && !st.showing_selector && old.path === st.path
        && old.levels.length === st.levels.length && old.levels.every((l, i) => l.name === st.levels[i]?.name);
      setCursor((c) => {
        let idx = -1;
        // The server's remembered entry places the cursor on arrival in a folder; a refresh keeps the user's cursor.
        if (!sameFolder && st.selected) idx = st.entries.findIndex((e) => e.name === st.selected);
        // Leaving a folder or archive: the cursor goes to the item that was left.
        if (idx < 0 && !sameFolder && old && !old.showing_selector && !st.showing_selector) {
          const left = leftChild(old.levels, st.levels);
          if (left !== null) idx = st.entries.findIndex((e) => e.name === left);
        }
        // A folder just made or an item just renamed takes the cursor once it is listed.
        const wanted = awaited.current[side];
        if (sameFolder && wanted !== null) {
          const k = st.entries.findIndex((e) => e.name === wanted);
          if (k >= 0) { idx = k; awaited.current[side] = null; }
        }
        if (idx < 0 && sameFolder && old) {
          const name = old.entries[c[side]]?.name;
          idx = name !== undefined ? st.entries.findIndex((e) => e.name === name) : -1;
          if (idx < 0) idx = Math.min(c[side], st.entries.length - 1);
        }
        return { ...c, [side]: Math.max(0, idx) };
      });
      setSel((s) => {
        if (!sameFolder) return { ...s, [side]: new Set() };
        const keep = new Set<string>();
        for (const e of st.entries) if (s[side].has(e.path)) keep.add(e.path);
        return { ...s, [side]: keep };
      });
      return { ...prev, [side]: st };
    });
  }, []);

  const loadDrives = useCallback(() => {
    api.drives().then(setDrives, (e) => notify(`Loading sources failed: ${e.message}`));
    api.favoritesOnly().then(setFavOnly, () => {});
  }, [api]);

  const loadPanels = (asked: FirstStates = askFirstStates(api)) => {
    for (const s of ['left', 'right'] as Side[]) {
      asked[s].then((st) => applyState(s, st), (e) => notify(`Loading the ${s} panel failed: ${e.message}`));
    }
  };
  // The first states are taken up before the first paint: rows that arrive in time are in the first frame.
  useLayoutEffect(() => { loadPanels(first); }, [api]);
  // The sources and the event socket wait until the page has been painted.
  useEffect(() => {
    loadDrives();
    // Events missed while the socket was down are made up for by reading the panels again.
    let wasOnline = false; let lostOnce = false;
    const onStatus = (up: boolean) => {
      setOnline(up);
      if (!up && wasOnline) lostOnce = true;
      if (up && lostOnce) loadPanels();
      wasOnline = up;
    };
    const onEvent = (e: ServerEvent) => {
      switch (e.event) {
        case 'panel_updated':
          applyState(e.side, e.state);
          if (e.state.showing_selector) loadDrives();
          setListError((l) => (l[e.side] === null ? l : { ...l, [e.side]: null }));
          setOps((o) => o.filter((op) => op.side !== e.side || !settledBy(op, e.state)));
          break;
        case 'operation_failed': {
          const text = failureText(e);
          addNotice(e.side, text);
          if (e.operation === 'list') {
            // The panel stays on the level that failed: show it as the server has it, with the reason.
            setListError((l) => ({ ...l, [e.side]: text }));
            api.state(e.side).then((st) => applyState(e.side, st), () => {});
          }
          setOps((o) => o.flatMap((op) => {
            const effect = failureEffect(op, e);
            if (effect === 'end') return [];
            return effect === 'item' ? [{ ...op, failed: [...op.failed, baseName(e.path)] }] : [op];
          }));
          break;
        }
        case 'terminal_state': setTermRunning((t) => ({ ...t, [e.side]: e.open })); break;
        case 'terminal_expanded':
          setExpanded({ side: e.side, expanded: e.expanded });
          // An expanded terminal covers its panel: a page loaded meanwhile shows it, not an empty panel.
          if (e.expanded && (e.side === 'left' || e.side === 'right')) setTermShown((t) => (t[e.side as Side] ? t : { ...t, [e.side]: true }));
          break;
        case 'open_viewer': {
          const at = live.current.panels[e.side] as ApiPanelState | null;
          setViewer({ side: e.side, path: e.path, mode: e.mode === 'edit' ? 'edit' : 'view', inArchive: !!at && insideArchive(at.levels) });
          break;
        }
        case 'close_viewer': setViewer((v) => (v && v.side === e.side ? null : v)); break;
        case 'view_mode':
          if ((VIEW_MODES as string[]).includes(e.mode)) setViewOverride((v) => ({ ...v, [e.side]: e.mode as ViewMode }));
          break;
      }
    };
    const es = new EventStream(api.transport, onEvent, onStatus);
    es.start();
    return () => es.stop();
  }, [api]);

  const modeOf = (s: Side): ViewMode => {
    const m = viewOverride[s] ?? panels[s]?.view_mode;
    return (VIEW_MODES as string[]).includes(m ?? '') ? (m as ViewMode) : 'list';
  };

  // Latest values for the global key handler.
  const live = useRef<any>(null);
  live.current = { panels, active, cursor, sel, viewer, ask, modal, clash, search, tile, drives, termShown, expanded };

  // Dialogs block the panel keys at once, not only after the next render.
  const showAsk = (spec: AskSpec) => { live.current.ask = spec; setAsk(spec); };

  /** Asks the overwrite question for one name; resolves with the answer. */
  const askClash = (folder: string) => (name: string, clashesLeft: number) => new Promise<OverwriteAnswer>((resolve) => {
    const spec: ClashSpec = { name, folder, clashesLeft, answer: (a) => { live.current.clash = null; setClash(null); resolve(a); } };
    live.current.clash = spec;
    setClash(spec);
  });

  /** Sends an operation and shows it as in flight until its closing listing or failure; false if refused. */
  const track = async (what: string, op: Omit<PendingOp, 'id' | 'failed' | 'started' | 'folder'>, send: () => Promise<unknown>) => {
    const id = toastId.current++;
    const folder = folderOf(live.current.panels[op.side] as ApiPanelState | null);
    setOps((o) => [...o, { ...op, folder, id, failed: [], started: Date.now() }]);
    const ok = await run(what, send(), op.side);
    setOps((o) => (ok ? o.map((x) => (x.id === id ? { ...x, acked: true } : x)) : o.filter((x) => x.id !== id)));
    return ok;
  };
  const endOp = (id: number) => setOps((o) => o.filter((x) => x.id !== id));
  const unmark = (s: Side) => setSel((x) => ({ ...x, [s]: new Set() }));

  /** Lists the panel again from its file system (the state route only gives what was last listed). */
  const relist = (s: Side) => {
    const st = live.current.panels[s] as ApiPanelState | null;
    if (!st) return;
    if (st.showing_selector) { loadDrives(); api.state(s).then((x) => applyState(s, x), () => {}); return; }
    run('Refresh failed', api.breadcrumb(s, st.levels.length - 1), s);
  };
  const relistTimers = useRef<PerSide<number[]>>(both(() => []));
  // A command typed in a side's terminal may change its folder: list it again shortly, and once more later.
  const relistSoon = (s: Side) => {
    for (const t of relistTimers.current[s]) clearTimeout(t);
    relistTimers.current[s] = [700, 3000].map((ms) => window.setTimeout(() => relist(s), ms));
  };
  useEffect(() => {
    const onFocus = () => { relist('left'); relist('right'); };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [api]);

  const targets = (s: Side) => {
    const st = live.current.panels[s] as ApiPanelState | null;
    if (!st || st.showing_selector) return [];
    const chosen = st.entries.filter((e) => live.current.sel[s].has(e.path));
    if (chosen.length) return chosen;
    const cur = st.entries[live.current.cursor[s]];
    return cur ? [cur] : [];
  };

  const openViewer = (side: Side, path: string, mode: 'view' | 'edit', size?: number | null) => {
    const st = live.current.panels[side] as ApiPanelState | null;
    const spec: ViewerSpec = { side, path, mode, size, inArchive: !!st && insideArchive(st.levels) };
    live.current.viewer = spec;
    setViewer(spec);
  };
  const closeViewer = () => {
    // The server has no desktop windows to open or close here (it answers 503): the viewer lives in the page.
    setViewer(null);
  };

  const openEntry = (side: Side, index: number) => {
    const st = live.current.panels[side] as ApiPanelState | null;
    const e = st?.entries[index];
    if (!st || !e) return;
    if (e.is_dir || isArchiveName(e.name)) run(`Cannot open ${e.name}`, api.enter(side, e.name), side);
    else openViewer(side, e.path, 'view', e.size);
  };

  /** Tiles per row of a side's source grid, as laid out now. */
  const tileCols = (s: Side) => {
    const tiles = [...document.querySelectorAll<HTMLElement>(`[data-side="${s}"] .source`)];
    const top = tiles[0]?.offsetTop;
    return Math.max(1, tiles.filter((t) => t.offsetTop === top).length);
  };
  /** The path that reopens what a panel shows: only a local folder can be reopened by path. */
  const reopenable = (st: ApiPanelState | null) =>
    st && !st.showing_selector && st.levels[0]?.icon === 'home.svg' && !st.levels.some((l) => l.is_archive) ? folderPath(st.levels) : null;
  const openSources = (s: Side) => {
    setActive(s);
    live.current.active = s;
    const st = live.current.panels[s] as ApiPanelState | null;
    if (st?.showing_selector) return;
    beforeSources.current[s] = reopenable(st);
    setTile((t) => ({ ...t, [s]: 0 }));
    run('Cannot show the sources', api.home(s), s);
  };
  /**
   * Opens a connection (or any source) in a panel. A connection that fails is said by the panel, and the
   * panel is put back where the user sees it: the server keeps the unreachable connection, unlisted.
   */
  const connect = async (s: Side, name: string, send: () => Promise<unknown>, remote = true): Promise<string | null> => {
    const was = live.current.panels[s] as ApiPanelState | null;
    const id = toastId.current++;
    // A remote login can take seconds: the panel says it is waiting for it.
    if (remote) setOps((o) => [...o, { id, kind: 'connect', side: s, folder: folderOf(was), count: 1, label: `Connecting to ${name}`,
      paths: [], present: [], absent: [], failed: [], started: Date.now() }]);
    let failure: string | null = null;
    try { await send(); } catch (e) { failure = `Cannot open ${name}: ${(e as Error).message}`; addNotice(s, failure); }
    endOp(id);
    if (failure === null) return null;
    const back = reopenable(was);
    run('Cannot go back', back ? api.activate(s, back) : api.home(s), s);
    return failure;
  };
  const openSource = (s: Side, d: ApiDrive) => connect(s, d.name, () => api.activate(s, d.key), d.kind === 'net').then((failure) => {
    if (failure === null) beforeSources.current[s] = null;
  });
  /** Keys while the source selector shows: they act on its tiles, never on the listing behind it. */
  const selectorAction = (s: Side, a: Action) => {
    const list = live.current.drives as ApiDrive[];
    const cur = Math.min(live.current.tile[s] as number, Math.max(0, list.length - 1));
    if (a.kind === 'move') {
      const cols = tileCols(s);
      setTile((t) => ({ ...t, [s]: moveCursor(cur, list.length, a.to, cols, Math.max(1, Math.ceil(list.length / cols))) }));
    } else if (a.kind === 'open') {
      const d = list[cur];
      if (d) openSource(s, d);
    }
  };

  const doAction = (a: Action) => {
    if (a.kind === 'sources') { openSources(a.side); return; }
    const s: Side = live.current.active;
    const st = live.current.panels[s] as ApiPanelState | null;
    if (st?.showing_selector && a.kind !== 'switch-panel' && a.kind !== 'terminal' && a.kind !== 'refresh') { selectorAction(s, a); return; }
    const count = st && !st.showing_selector ? st.entries.length : 0;
    const cur = live.current.cursor[s] as number;
    const other = otherSide(s);
    switch (a.kind) {
      case 'move': {
        const g = geometry[s].current;
        setCursor((c) => ({ ...c, [s]: moveCursor(cur, count, a.to, g.cols, g.pageRows) }));
        break;
      }
      case 'toggle-select': {
        const e = st?.entries[cur];
        if (!e) break;
        setSel((x) => { const n = new Set(x[s]); if (n.has(e.path)) n.delete(e.path); else n.add(e.path); return { ...x, [s]: n }; });
        setCursor((c) => ({ ...c, [s]: Math.min(cur + 1, count - 1) }));
        break;
      }
      case 'select-all':
        if (st) setSel((x) => ({ ...x, [s]: x[s].size === count ? new Set() : new Set(st.entries.map((e) => e.path)) }));
        break;
      case 'switch-panel': setActive(other); break;
      case 'open': openEntry(s, cur); break;
      case 'parent': run('Cannot go up', api.up(s), s); break;
      case 'refresh': relist(s); break;
      case 'view': case 'edit': {
        const e = st?.entries[cur];
        if (e && !e.is_dir) openViewer(s, e.path, a.kind, e.size);
        else if (e && a.kind === 'view') openEntry(s, cur);
        break;
      }
      case 'copy': case 'move-files': {
        const t = targets(s);
        const dst = live.current.panels[other] as ApiPanelState | null;
        if (!t.length || !dst || dst.showing_selector) { if (t.length) notify('Open a folder in the other panel first.', 'info'); break; }
        const kind: 'copy' | 'move' = a.kind === 'copy' ? 'copy' : 'move';
        const plan = planTransfer(kind, t, st!.levels, dst.levels);
        if (plan.refusal) { addNotice(s, plan.refusal); break; }
        const verb = a.kind === 'copy' ? 'Copy' : 'Move';
        const where = displayPath(dst.levels);
        const taken = new Set(dst.entries.map((e) => e.name));
        const sent = plan.files;
        showAsk({
          title: `${verb} ${sent.length === 1 ? `"${sent[0].name}"` : `${sent.length} files`}`,
          message: `${verb} to ${where} (${other} panel)?`, items: sent.map((e) => e.name), confirm: verb,
          note: plan.folders.length ? `${foldersNote(kind)}: ${plan.folders.join(', ')}` : undefined,
          onOk: async () => {
            // Skipped items are simply not sent.
            const chosen = await resolveClashes(sent, (e) => e.name, (e) => taken.has(e.name), askClash(where));
            if (!chosen || !chosen.length) return;
            const paths = chosen.map((e) => e.path);
            const files = chosen.map((e) => e.name);
            const ok = await track(`${verb} failed`, {
              kind, side: kind === 'copy' ? other : s, count: chosen.length, label: `${verb} ${chosen.map((e) => e.name).join(', ')} to ${where}`,
              paths, present: kind === 'copy' ? files : [], absent: kind === 'move' ? files : [],
            }, () => (kind === 'copy' ? api.copy(other, s, paths) : api.move(other, s, paths)));
            if (ok) unmark(s);
          },
        });
        break;
      }
      case 'mkdir': {
        if (!st || st.showing_selector) break;
        const refused = changeRefusal('mkdir', st.levels);
        if (refused) { addNotice(s, refused); break; }
        showAsk({ title: 'New folder', message: `Create a folder in ${displayPath(st.levels)}`, input: { value: '' }, confirm: 'Create', check: nameProblem,
          onOk: (v) => {
            const name = v.trim();
            awaited.current[s] = name;
            track('Creating the folder failed', { kind: 'mkdir', side: s, count: 1, label: `New folder ${name}`,
              paths: [newFolderPath(folderOf(st), name)], present: [name], absent: [] }, () => api.mkdir(s, name));
          } });
        break;
      }
      case 'delete': {
        const t = targets(s);
        if (!t.length) break;
        const refused = changeRefusal('delete', st!.levels);
        if (refused) { addNotice(s, refused); break; }
        showAsk({ title: `Delete ${t.length === 1 ? `"${t[0].name}"` : `${t.length} items`}`, message: 'These items will be deleted permanently:',
          items: t.map((e) => e.name + (e.is_dir ? '/' : '')), confirm: 'Delete', danger: true,
          onOk: async () => {
            const paths = t.map((e) => e.path);
            const ok = await track('Delete failed', { kind: 'delete', side: s, count: t.length, label: `Delete ${t.map((e) => e.name).join(', ')}`,
              paths, present: [], absent: t.map((e) => e.name) }, () => api.remove(s, paths));
            if (ok) unmark(s);
          } });
        break;
      }
      case 'rename': {
        const e = st?.entries[cur];
        if (!e) break;
        const refused = changeRefusal('rename', st!.levels);
        if (refused) { addNotice(s, refused); break; }
        const dot = e.is_dir ? -1 : e.name.lastIndexOf('.');
        showAsk({ title: 'Rename', message: `New name for "${e.name}"`, input: { value: e.name, selectTo: dot > 0 ? dot : undefined }, confirm: 'Rename',
          check: nameProblem,
          onOk: async (v) => {
            const name = v.trim();
            if (name === e.name) return;
            const taken = st!.entries.some((x) => x.name === name);
            if (taken) {
              const chosen = await resolveClashes([name], (n) => n, () => true, askClash(displayPath(st!.levels)));
              if (!chosen?.length) return;
            }
            awaited.current[s] = name;
            track('Rename failed', { kind: 'rename', side: s, count: 1, label: `Rename ${e.name} to ${name}`,
              paths: [e.path], present: [name], absent: [e.name] }, () => api.rename(s, e.path, name));
          } });
        break;
      }
      case 'terminal': toggleTerminal(s); break;
    }
  };

  /** Sorts a panel by a column (again: reversed), keeping the cursor on the same item. */
  const changeSort = (side: Side, by: SortBy) => {
    const key = nextSort(sortRef.current[side], by);
    sortRef.current = { ...sortRef.current, [side]: key };
    saveSort(side, key);
    setSortKey(sortRef.current);
    const st = live.current.panels[side] as ApiPanelState | null;
    if (!st) return;
    const name = st.entries[live.current.cursor[side]]?.name;
    const entries = sortEntries(st.entries, key);
    setPanels((p) => ({ ...p, [side]: p[side] && { ...p[side]!, entries } }));
    setCursor((c) => ({ ...c, [side]: Math.max(0, entries.findIndex((e) => e.name === name)) }));
  };

  const endSearch = (side: Side) => {
    clearTimeout(searchTimer.current);
    live.current.search = { ...live.current.search, [side]: '' };
    setSearch((q) => (q[side] ? { ...q, [side]: '' } : q));
  };
  /** Quick search: the typed prefix moves the cursor to the first name starting with it; a pause ends it. */
  const searchKey = (side: Side, ev: KeyboardEvent): boolean => {
    const st = live.current.panels[side] as ApiPanelState | null;
    if (!st || st.showing_selector) return false;
    const cur: string = live.current.search[side];
    let q: string;
    if (isSearchChar(ev)) q = cur + ev.key;
    else if (cur && ev.key === 'Backspace') q = cur.slice(0, -1);
    else if (cur && ev.key === 'Escape') { endSearch(side); return true; }
    else { if (cur) endSearch(side); return false; }
    const names = st.entries.map((e) => e.name);
    const i = quickFind(names, q);
    // A prefix nothing starts with is not taken: the cursor stays on the last match.
    if (i < 0 && q.length > cur.length) return true;
    live.current.search = { ...live.current.search, [side]: q };
    setSearch((x) => ({ ...x, [side]: q }));
    if (i >= 0) setCursor((c) => ({ ...c, [side]: i }));
    clearTimeout(searchTimer.current);
    searchTimer.current = window.setTimeout(() => endSearch(side), 1500);
    return true;
  };

  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      const L = live.current;
      if (L.viewer || L.ask || L.modal || L.clash) return;
      const t = ev.target as HTMLElement | null;
      const inTerm = !!t?.closest?.('.terminal-pane');
      const typing = t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable);
      if (!inTerm && !typing && searchKey(L.active, ev)) { ev.preventDefault(); return; }
      if (ev.key === 'Escape' && !inTerm && L.panels[L.active]?.showing_selector) {
        const back = beforeSources.current[L.active as Side];
        if (back) { ev.preventDefault(); beforeSources.current[L.active as Side] = null; run('Cannot go back', api.activate(L.active, back), L.active); }
        return;
      }
      const a = keyToAction(ev);
      if (!a) return;
      if (inTerm && a.kind !== 'terminal') return;
      if (typing && !inTerm) return;
      ev.preventDefault();
      doAction(a);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [api]);

  const rowClick = (side: Side, i: number, e: MouseEvent) => {
    setActive(side);
    const st = panels[side];
    if (!st) return;
    if (e.shiftKey) {
      const paths = rangeIndices(anchor.current[side], i).map((k) => st.entries[k].path);
      setSel((x) => ({ ...x, [side]: new Set([...x[side], ...paths]) }));
      e.preventDefault();
    } else if (e.ctrlKey || e.metaKey) {
      const p = st.entries[i].path;
      setSel((x) => { const n = new Set(x[side]); if (n.has(p)) n.delete(p); else n.add(p); return { ...x, [side]: n }; });
      anchor.current[side] = i;
    } else anchor.current[side] = i;
    setCursor((c) => ({ ...c, [side]: i }));
  };

  const upload = async (side: Side, files: FileList | File[]) => {
    const st = panels[side];
    if (!st || st.showing_selector) { notify('Open a folder before uploading.', 'info'); return; }
    const refused = changeRefusal('upload', st.levels);
    if (refused) { addNotice(side, refused); return; }
    const dir = folderPath(st.levels);
    const taken = new Set(st.entries.map((e) => e.name));
    const chosen = await resolveClashes([...files], (f) => f.name, (f) => taken.has(f.name), askClash(displayPath(st.levels)));
    if (!chosen?.length) return;
    const id = toastId.current++;
    setOps((o) => [...o, { id, kind: 'upload', side, folder: folderOf(st), count: chosen.length, label: `Upload ${chosen.map((f) => f.name).join(', ')}`,
      paths: [], present: chosen.map((f) => f.name), absent: [], failed: [], started: Date.now() }]);
    try {
      for (const f of chosen) {
        if (await run(`Uploading ${f.name} failed`, api.upload(side, joinPath(dir, f.name), f), side)) notify(`Uploaded ${f.name}`, 'info');
      }
    } finally { endOp(id); }
  };

  const setMode = (side: Side, m: ViewMode) => {
    // The server keeps no view mode (it answers 503): the choice lives in this browser.
    setViewOverride((v) => ({ ...v, [side]: m }));
  };

  /** Shows or hides a side's terminal; hiding an expanded one collapses it, so a reload does not bring it back. */
  const toggleTerminal = (side: Side) => {
    const shown = live.current.termShown[side];
    const ex = live.current.expanded;
    if (shown && ex.expanded && ex.side === side) {
      setExpanded({ side, expanded: false });
      run('Terminal collapse failed', api.terminalExpand(side, false));
    }
    setTermShown((t) => ({ ...t, [side]: !shown }));
  };

  const toggleExpand = (side: Side) => {
    const next = !(expanded.expanded && expanded.side === side);
    setExpanded({ side, expanded: next });
    run('Terminal expand failed', api.terminalExpand(side, next));
  };

  const fkeys: [string, string, Action][] = [
    ['F3', 'View', { kind: 'view' }], ['F4', 'Edit', { kind: 'edit' }], ['F5', 'Copy', { kind: 'copy' }],
    ['F6', 'Move', { kind: 'move-files' }], ['F7', 'MkDir', { kind: 'mkdir' }], ['F8', 'Delete', { kind: 'delete' }],
    ['⇧F6', 'Rename', { kind: 'rename' }], ['^O', 'Terminal', { kind: 'terminal' }],
  ];

  return (
    <div class="app">
      <header class="topbar">
        <div class="brand"><Icon name="logo" size={18} /><span>Varnolt</span>{demo && <span class="badge demo">demo</span>}</div>
        <span class="spacer" />
        <span class={'conn-state ' + (online ? 'on' : 'off')} title={online ? 'Live updates connected' : 'Reconnecting…'}>
          <span class="dot" />{online ? 'live' : 'offline'}</span>
        <button class="btn ghost" onClick={() => setModal('connections')}><Icon name="plug" size={15} /> Connections</button>
        <button class="btn ghost" onClick={() => setModal('operations')}><Icon name="activity" size={15} /> Operations</button>
      </header>
      <main class={'panes' + (expanded.expanded && termShown[expanded.side as Side] ? ' has-max' : '')}>
        {(['left', 'right'] as Side[]).map((s) => (
          <Panel key={s} api={api} side={s} state={panels[s]} active={active === s} cursor={cursor[s]} selection={sel[s]}
            viewMode={modeOf(s)} drives={drives} favoritesOnly={favOnly} terminalShown={termShown[s]} terminalRunning={termRunning[s]}
            terminalExpanded={expanded.expanded && expanded.side === s && termShown[s]} dropActive={drop === s} geometry={geometry[s]}
            onFocus={() => setActive(s)} onRowClick={(i, e) => rowClick(s, i, e)} onRowOpen={(i) => openEntry(s, i)}
            onNav={(k) => run(`Cannot go ${k}`, k === 'back' ? api.back(s) : k === 'forward' ? api.forward(s) : k === 'up' ? api.up(s) : api.home(s), s)}
            onCrumb={(l) => run('Cannot open that level', api.breadcrumb(s, l), s)}
            tile={tile[s]} onSource={(d) => openSource(s, d)}
            onFavoritesOnly={(v) => { setFavOnly(v); run('Favourites filter failed', api.setFavoritesOnly(v)).then(loadDrives); }}
            onViewMode={(m) => setMode(s, m)}
            onTab={(k, id) => run('Tab action failed', k === 'close' ? api.closeTab(s, id) : api.activateTab(s, id))}
            onTerminal={() => toggleTerminal(s)}
            onTerminalExpand={() => toggleExpand(s)}
            onUpload={(f) => upload(s, f)} onDrag={(o) => setDrop(o ? s : null)}
            sort={sortKey[s]} onSort={(by) => changeSort(s, by)} search={search[s]}
            busy={ops.some((o) => o.side === s)} listError={listError[s]} onTerminalCommand={() => relistSoon(s)}
            notices={<PanelNotices notices={notices[s]} ops={ops.filter((o) => o.side === s)}
              onDismiss={(id) => setNotices((n) => ({ ...n, [s]: n[s].filter((x) => x.id !== id) }))} />} />
        ))}
      </main>
      <footer class="fkeys">
        {fkeys.map(([k, label, a]) => (
          <button key={k} class="fkey" onClick={() => doAction(a)}><kbd>{k}</kbd><span>{label}</span></button>
        ))}
      </footer>
      {viewer && <Viewer api={api} spec={viewer} onClose={closeViewer} onError={notify} />}
      {ask && <Ask spec={ask} onClose={() => setAsk(null)} />}
      {modal === 'connections' && <Connections api={api} side={active} onClose={() => setModal(null)} onError={notify} onChanged={loadDrives}
        onConnect={(c) => connect(active, c.name, () => api.connect(active, c))} />}
      {modal === 'operations' && <Operations api={api} onClose={() => setModal(null)} onError={notify} local={ops.length ? <LocalOps ops={ops} /> : null} />}
      {clash && <OverwriteDialog spec={clash} />}
      <div class="toasts" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} class={'toast ' + t.kind} role={t.kind === 'error' ? 'alert' : 'status'}
            onClick={() => setToasts((x) => x.filter((y) => y.id !== t.id))}>
            <Icon name={t.kind === 'error' ? 'alert' : 'activity'} size={15} /><span>{t.text}</span>
          </div>
        ))}
      </div>
    </div>
  );
}
