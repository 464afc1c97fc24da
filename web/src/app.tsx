import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Api } from './api';
import { EventStream } from './api';
import type { ApiDrive, ApiLevel, ApiPanelState, ServerEvent, Side, ViewMode } from './types';
import { VIEW_MODES, otherSide } from './types';
import { Panel } from './panel';
import { Ask, Connections, Operations, Viewer } from './dialogs';
import { Icon } from './icons';
import { PANEL_KEYS, folderPath, insideArchive, isArchiveName, joinPath, keyToAction, localTime, placeOf, type Action } from './keys';
import { baseName, failureEffect, failureText, folderOf, newFolderPath, resolveClashes, settledBy, type PendingOp } from './operations';
import { SAME_FILE, changeRefusal, deleteMessage, foldersNote, planTransfer } from './refusals';
import { nameBlanks, nameProblem } from './input-checks';
import { LocalOps, OverwriteDialog, PanelNotices } from './operations-ui';
import { arrive, clickRow, endLoading, invertMarks, markAll, modeOf, placeOfSide, savePlace, startLoading, step, stepMarking, stepTile, targets, toggleMark, unmarkAll,
  sameLevels, usePanelSide, withListError, withoutNotice, withoutNotices, type PanelSide, type Place } from './panel-side';
import { useDialogs } from './dialog-state';
import { nextId, useStore } from './store';
import { keepFocus } from './modal';
import type { ClashFacts } from './operations-ui';
import { nameText, pathText, typedName, visible } from './names';
import { Shown } from './shown';
import { playHeldKeys } from './held-keys';

/** A promise and the function that fulfils it. */
function settlement() {
  let done = () => {};
  const promise = new Promise<void>((r) => { done = r; });
  return { promise, done };
}

/** Keys that act on a panel's entries or leave its folder: they wait for a folder being opened to be listed. */
const ENTRY_WORK = new Set<Action['kind']>(['move', 'toggle-select', 'select-all', 'invert', 'open', 'parent', 'back', 'forward', 'view', 'edit',
  'copy', 'move-files', 'mkdir', 'delete', 'rename']);

/** A side's list (or its source list), which holds the keyboard focus while the panels are worked with. */
const listOf = (s: Side) => document.querySelector<HTMLElement>(`[data-side="${s}"] :is(${PANEL_KEYS})`);
/** What a question says of an entry in the way. */
const factsOf = (e: { size: number | null; modified: string | null; is_dir: boolean } | undefined): ClashFacts | undefined =>
  e && { size: e.size, modified: e.modified, is_dir: e.is_dir };

type PerSide<T> = Record<Side, T>;

/** Panel states asked for before the first render, so the requests run while the page renders. */
export type FirstStates = PerSide<Promise<ApiPanelState>>;
export const askFirstStates = (api: Api): FirstStates => ({ left: api.state('left'), right: api.state('right') });

/** What belongs to neither side nor a dialog. */
interface Shell {
  active: Side;
  drives: ApiDrive[];
  expanded: { side: string; expanded: boolean };
}

export function App({ api, demo, first, shown }: { api: Api; demo: boolean; first?: FirstStates; shown?: Partial<PerSide<ApiPanelState>> }) {
  const sides: PerSide<PanelSide> = { left: usePanelSide('left', shown?.left), right: usePanelSide('right', shown?.right) };
  const dlg = useDialogs();
  const { notify } = dlg;
  const shell = useStore<Shell>(() => ({ active: 'left', drives: [], expanded: { side: '', expanded: false } }));
  const setShell = (change: Partial<Shell>) =>
    shell.update((s) => ((Object.keys(change) as (keyof Shell)[]).every((k) => s[k] === change[k]) ? s : { ...s, ...change }));
  const [online, setOnline] = useState(false);
  const [drop, setDrop] = useState<Side | null>(null);
  const [ops, setOps] = useState<PendingOp[]>([]);
  // Operations whose dialog waits for their end, by id (track).
  const waiting = useRef(new Map<number, { op: PendingOp; end(failure: string | null): void }>()).current;

  /** Runs an API call; a failure is shown, never swallowed: by the panel it concerns, if any. */
  const run = async (what: string, p: Promise<unknown>, side?: Side) => {
    try { await p; return true; } catch (e) {
      const text = `${what}: ${(e as Error).message}`;
      if (side) sides[side].notice(text); else notify(text);
      return false;
    }
  };

  /**
   * Sends a navigation of side `s`: until it has ended the panel says it is opening `label`, and keys that
   * act on entries do nothing (they would act on the listing being left). The notices go with the folder.
   */
  const go = async (s: Side, label: string, what: string, send: () => Promise<unknown>) => {
    const id = nextId();
    sides[s].update((x) => startLoading(x, id, label));
    try { return await run(what, send(), s); } finally { sides[s].update((x) => endLoading(x, id)); }
  };

  const loadDrives = () => {
    api.drives().then((drives) => setShell({ drives }), (e) => notify(`Loading sources failed: ${e.message}`));
  };

  // The event socket's first answer (open or closed), which the keys pressed before the interface was ready wait for.
  const answered = useRef(settlement()).current;
  // Listings pushed per side. A state asked for before a push may answer after it, over another
  // connection: it is older than what the push showed and is dropped.
  const pushed = useRef<PerSide<number>>({ left: 0, right: 0 }).current;
  // `relisted`: each folder is then read again from its file system, since it may have changed while no
  // event could reach the page.
  const loadPanels = (asked: FirstStates = askFirstStates(api), relisted = false) => {
    for (const s of ['left', 'right'] as Side[]) {
      const before = pushed[s];
      asked[s].then((st) => {
        if (pushed[s] === before) sides[s].arrive(st);
        if (relisted) relist(s);
      }, (e) => notify(`Loading the ${s} panel failed: ${e.message}`));
    }
  };
  // The first states are taken up before the first paint: rows that arrive in time are in the first frame.
  useLayoutEffect(() => { loadPanels(first); }, [api]);
  // The sources and the event socket wait until the page has been painted.
  useEffect(() => {
    loadDrives();
    // Events are missed before the socket opens (the page asked for the states earlier) and while it is
    // down: each opening reads both panels again.
    const onStatus = (up: boolean) => {
      setOnline(up);
      answered.done();
      if (up) loadPanels(askFirstStates(api), true);
    };
    const onEvent = (e: ServerEvent) => {
      switch (e.event) {
        case 'panel_updated':
          pushed[e.side]++;
          sides[e.side].update((s) => withListError(arrive(s, e.state), null));
          if (e.state.showing_selector) loadDrives();
          setOps((o) => o.filter((op) => op.side !== e.side || !settledBy(op, e.state)));
          endWaits((op) => op.side === e.side && settledBy(op, e.state), null);
          break;
        case 'operation_failed': {
          const text = failureText(e);
          const side = sides[e.side];
          // Copy and move report on the target's panel; a file refused as itself belongs to the panel acted on.
          const sameFile = (e.operation === 'copy' || e.operation === 'move') && e.error === SAME_FILE;
          sides[sameFile ? otherSide(e.side) : e.side].notice(text);
          // A dialog still waiting for the work says it too, by what was typed.
          endWaits((op) => failureEffect(op, e) === 'end', text);
          if (e.operation === 'list') {
            // The panel stays on the level that failed: show it as the server has it, with the reason.
            side.update((s) => withListError(s, text));
            api.state(e.side).then((st) => side.arrive(st), () => {});
          }
          setOps((o) => o.flatMap((op) => {
            const effect = failureEffect(op, e);
            if (effect === 'end') return [];
            return effect === 'item' ? [{ ...op, failed: [...op.failed, baseName(e.path)] }] : [op];
          }));
          break;
        }
        case 'terminal_state': sides[e.side].update((s) => (s.termRunning === e.open ? s : { ...s, termRunning: e.open })); break;
        case 'terminal_expanded':
          setShell({ expanded: { side: e.side, expanded: e.expanded } });
          // An expanded terminal covers its panel: a page loaded meanwhile shows it, not an empty panel.
          if (e.expanded && (e.side === 'left' || e.side === 'right')) sides[e.side].update((s) => (s.termShown ? s : { ...s, termShown: true }));
          break;
        case 'open_viewer': {
          const at = sides[e.side].get().panel;
          dlg.showViewer({ side: e.side, path: e.path, mode: e.mode === 'edit' ? 'edit' : 'view', inArchive: !!at && insideArchive(at.levels) });
          break;
        }
        case 'close_viewer': dlg.closeViewerOf(e.side); break;
        case 'view_mode':
          if ((VIEW_MODES as string[]).includes(e.mode)) sides[e.side].update((s) => ({ ...s, viewMode: e.mode as ViewMode }));
          break;
      }
    };
    const es = new EventStream(api.transport, onEvent, onStatus);
    es.start();
    return () => es.stop();
  }, [api]);

  /**
   * Sends an operation and shows it as in flight until its closing listing or failure; false if refused.
   * `actedOn`: the panel the user acted on, which says why the request was refused. `ended`: told, for the
   * dialog that waits for the end, the failure's text (the refusal's too; the panel says it as ever), or null
   * once a listing shows the work done.
   */
  const track = async (what: string, op: Omit<PendingOp, 'id' | 'failed' | 'started' | 'folder'>, send: () => Promise<unknown>,
    actedOn: Side = op.side, ended?: (failure: string | null) => void) => {
    const id = nextId();
    const entry: PendingOp = { ...op, folder: folderOf(sides[op.side].get().panel), id, failed: [], started: Date.now() };
    if (ended) waiting.set(id, { op: entry, end: ended });
    setOps((o) => [...o, entry]);
    const ok = await run(what, send().catch((e) => {
      waiting.get(id)?.end(`${what}: ${(e as Error).message}`);
      waiting.delete(id);
      throw e;
    }), actedOn);
    const w = waiting.get(id);
    if (w) w.op = { ...w.op, acked: true };
    setOps((o) => (ok ? o.map((x) => (x.id === id ? { ...x, acked: true } : x)) : o.filter((x) => x.id !== id)));
    return ok;
  };
  /** Ends the waits that `settled` says are over (`failure`: null, or what they are told). */
  const endWaits = (settled: (op: PendingOp) => boolean, failure: string | null) => {
    for (const [id, w] of [...waiting]) {
      if (!settled(w.op)) continue;
      waiting.delete(id);
      w.end(failure);
    }
  };
  const endOp = (id: number) => setOps((o) => o.filter((x) => x.id !== id));

  /**
   * Lists the panel again from its file system (the state route only gives what was last listed). The page's
   * view may be behind the server's (an event still on its way) and the server may move meanwhile: the level
   * sent is past any path, which lists again the folder the server stands on whatever it is, so a refresh
   * never moves the panel. While the server stands elsewhere than the page shows, the page takes its place.
   */
  const relist = (s: Side, byUser = false) => {
    const st = sides[s].get().panel;
    if (!st) return;
    if (byUser) sides[s].update(withoutNotices);
    const before = pushed[s];
    const relisted = api.state(s).then((now) => {
      const shown = sides[s].get().panel;
      const same = !!shown && !shown.showing_selector && !now.showing_selector && now.path === shown.path && sameLevels(now.levels, shown.levels);
      if (same) return api.breadcrumb(s, Number.MAX_SAFE_INTEGER);
      if (pushed[s] === before) sides[s].arrive(now);
    });
    if (!st.showing_selector) { run('Refresh failed', relisted, s); return; }
    loadDrives();
    relisted.catch(() => {});
  };
  // A command typed in a side's terminal may change its folder: it is listed again shortly, and once more later.
  const afterCommand = (s: Side) => sides[s].relistSoon(() => relist(s));
  useEffect(() => {
    const onFocus = () => { relist('left'); relist('right'); };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [api]);

  // The server has no desktop windows to open or close here (it answers 503): the viewer lives in the page.
  const openViewer = (side: Side, path: string, mode: 'view' | 'edit', size?: number | null) => {
    const st = sides[side].get().panel;
    dlg.showViewer({ side, path, mode, size, inArchive: !!st && insideArchive(st.levels) });
  };

  const openEntry = (side: Side, index: number) => {
    const st = sides[side].get().panel;
    const e = st?.entries[index];
    if (!st || !e || sides[side].get().loading) return;
    if (e.is_dir || isArchiveName(e.name)) go(side, nameText(e.name), `Cannot open ${nameText(e.name)}`, () => api.enter(side, e.name));
    else openViewer(side, e.path, 'view', e.size);
  };

  /** Tiles per row of a side's source grid, as laid out now. */
  const tileCols = (s: Side) => {
    const tiles = [...document.querySelectorAll<HTMLElement>(`[data-side="${s}"] .source`)];
    const top = tiles[0]?.offsetTop;
    return Math.max(1, tiles.filter((t) => t.offsetTop === top).length);
  };
  const openSources = (s: Side) => {
    setShell({ active: s });
    const now = sides[s].get();
    if (now.panel?.showing_selector) return;
    const before = placeOfSide(now);
    sides[s].update((x) => ({ ...x, beforeSources: before, tile: 0 }));
    go(s, 'the sources', 'Cannot show the sources', () => api.home(s));
  };
  /** Puts a side back where it was (the folder, archive or connection) with the cursor on its item. */
  const goBackTo = (s: Side, place: Place | null) => {
    sides[s].update((x) => ({ ...x, beforeSources: null, restore: place }));
    return run('Cannot go back', place ? reopen(s, place.levels) : api.home(s), s);
  };
  /**
   * Opens a connection (or any source) in a panel. A connection that fails is said by the panel, and the
   * panel is put back where the user sees it: the server keeps the unreachable connection, unlisted.
   */
  const connect = async (s: Side, name: string, send: () => Promise<unknown>, remote = true): Promise<string | null> => {
    // From the source list, the place before the list opened; else the place shown now.
    const back = placeOfSide(sides[s].get()) ?? sides[s].get().beforeSources;
    const was = sides[s].get().panel;
    const id = nextId();
    // A remote login can take seconds: the panel says it is waiting for it.
    if (remote) setOps((o) => [...o, { id, kind: 'connect', side: s, folder: folderOf(was), count: 1, label: `Connecting to ${nameText(name)}`,
      paths: [], present: [], absent: [], failed: [], started: Date.now() }]);
    let failure: string | null = null;
    try { await send(); } catch (e) { failure = `Cannot open ${nameText(name)}: ${(e as Error).message}`; sides[s].notice(failure); }
    endOp(id);
    if (failure === null) return null;
    goBackTo(s, back);
    return failure;
  };
  /**
   * Opens `levels` again in a panel: a local folder by its path, a saved connection by its source key,
   * and the levels below (folders, archives) one by one.
   */
  const reopen = async (s: Side, levels: ApiLevel[]) => {
    const local = levels[0]?.icon === 'home.svg';
    const archive = levels.findIndex((l) => l.is_archive);
    await api.activate(s, local ? folderPath(archive < 0 ? levels : levels.slice(0, archive)) : `net:${levels[0].name}`);
    const now = (await api.state(s)).levels;
    let same = 0;
    while (same < now.length && same < levels.length && now[same].name === levels[same].name) same++;
    // The source opened somewhere that is not on the way: it stays there.
    if (same < now.length) return;
    for (const l of levels.slice(same)) await api.enter(s, l.name);
  };
  const openSource = (s: Side, d: ApiDrive) => connect(s, d.name, () => api.activate(s, d.key), d.kind === 'net').then((failure) => {
    if (failure === null) sides[s].update((x) => (x.beforeSources === null ? x : { ...x, beforeSources: null }));
  });
  /** Keys while the source selector shows: they act on its tiles, never on the listing behind it. */
  const selectorAction = (s: Side, a: Action) => {
    const list = shell.get().drives;
    if (a.kind === 'move') {
      const cols = tileCols(s);
      sides[s].update((x) => stepTile(x, a.to, list.length, cols));
    } else if (a.kind === 'open') {
      const d = list[Math.min(sides[s].get().tile, Math.max(0, list.length - 1))];
      if (d) openSource(s, d);
    }
  };

  /** A panel's own button: its side becomes the active one, then acts. */
  const doSide = (s: Side, a: Action) => { setShell({ active: s }); doAction(a); };
  const doAction = (a: Action) => {
    if (a.kind === 'sources') { openSources(a.side); return; }
    const s = shell.get().active;
    const side = sides[s];
    const now = side.get();
    const st = now.panel;
    if (now.loading && ENTRY_WORK.has(a.kind)) return;
    if (st?.showing_selector && a.kind !== 'switch-panel' && a.kind !== 'terminal' && a.kind !== 'refresh') { selectorAction(s, a); return; }
    const cur = now.cursor;
    const other = otherSide(s);
    // The folder a question names: the server refuses the work on its entries once the panel shows another one
    // (another tab took it elsewhere, perhaps onto another server whose paths read alike).
    const here = st?.levels.map((l) => l.name);
    switch (a.kind) {
      case 'move': side.update((x) => (a.mark ? stepMarking : step)(x, a.to, side.geometry.current)); break;
      case 'toggle-select': side.update(toggleMark); break;
      case 'select-all': side.update(markAll); break;
      case 'invert': side.update(invertMarks); break;
      case 'sort': side.sortBy(a.by); break;
      case 'switch-panel': setShell({ active: other }); listOf(other)?.focus(); break;
      case 'open': openEntry(s, cur); break;
      case 'parent': go(s, '..', 'Cannot go up', () => api.up(s)); break;
      case 'back': go(s, 'the previous folder', 'Cannot go back', () => api.back(s)); break;
      case 'forward': go(s, 'the next folder', 'Cannot go forward', () => api.forward(s)); break;
      case 'refresh': relist(s, true); break;
      case 'view': case 'edit': {
        const e = st?.entries[cur];
        if (e && !e.is_dir) openViewer(s, e.path, a.kind, e.size);
        else if (e && a.kind === 'view') openEntry(s, cur);
        break;
      }
      case 'copy': case 'move-files': {
        const t = targets(now);
        const dst = sides[other].get().panel;
        if (!t.length || !dst || dst.showing_selector) { if (t.length) notify('Open a folder in the other panel first.', 'info'); break; }
        if (sides[other].get().loading) { notify(`The ${other} panel is still opening a folder.`, 'info'); break; }
        const kind: 'copy' | 'move' = a.kind === 'copy' ? 'copy' : 'move';
        const plan = planTransfer(kind, t, st!.levels, dst.levels);
        if (plan.refusal) { side.notice(plan.refusal); break; }
        const verb = a.kind === 'copy' ? 'Copy' : 'Move';
        const where = pathText(placeOf(dst.levels));
        // The folder the question names: the server refuses the work once the panel shows another one.
        const dstLevels = dst.levels.map((l) => l.name);
        const inTarget = new Map(dst.entries.map((e) => [e.name, e]));
        const sent = plan.files;
        dlg.showAsk({
          title: `${verb} ${sent.length === 1 ? `"${nameText(sent[0].name)}"` : `${sent.length} files`}`,
          message: `${verb} to ${where} (${other} panel)?`, items: sent.map((e) => nameText(e.name)), confirm: verb,
          note: plan.folders.length ? `${foldersNote(kind)}: ${plan.folders.map(nameText).join(', ')}` : undefined,
          onOk: async () => {
            // Skipped items are simply not sent.
            const chosen = await resolveClashes(sent, (e) => e.name, (e) => inTarget.has(e.name),
              dlg.askClash(where, (e) => ({ source: factsOf(e), target: factsOf(inTarget.get(e.name)) })), (e) => !!inTarget.get(e.name)?.is_dir);
            if (!chosen || !chosen.length) return;
            const paths = chosen.map((e) => e.path);
            const files = chosen.map((e) => e.name);
            const ok = await track(`${verb} failed`, {
              kind, side: kind === 'copy' ? other : s, count: chosen.length, label: `${verb} ${chosen.map((e) => nameText(e.name)).join(', ')} to ${where}`,
              paths, present: kind === 'copy' ? files : [], absent: kind === 'move' ? files : [],
            }, () => (kind === 'copy' ? api.copy(other, s, paths, dstLevels, here) : api.move(other, s, paths, dstLevels, here)), s);
            if (ok) side.update(unmarkAll);
          },
        });
        break;
      }
      case 'mkdir': {
        if (!st || st.showing_selector) break;
        const refused = changeRefusal('mkdir', st.levels);
        if (refused) { side.notice(refused); break; }
        const place = placeOf(st.levels);
        // The dialog stays open until the folder is made: a refusal is said there, with the name typed kept.
        dlg.showAsk({ title: 'New folder', message: `Create a folder in ${pathText(place)}`, input: { value: '', label: `Name of the new folder in ${pathText(place)}` },
          confirm: 'Create', check: (typed) => nameProblem(typedName(typed)), hint: (typed) => nameBlanks(typedName(typed)), attempt: (typed) => {
            const name = typedName(typed);
            side.update((x) => ({ ...x, awaited: name }));
            return new Promise((done) => {
              track('Creating the folder failed', { kind: 'mkdir', side: s, count: 1, label: `New folder ${nameText(name)}`,
                paths: [newFolderPath(folderOf(st), name)], present: [name], absent: [] }, () => api.mkdir(s, name, here), s, done);
            });
          } });
        break;
      }
      case 'delete': {
        const t = targets(now);
        if (!t.length) break;
        const refused = changeRefusal('delete', st!.levels);
        if (refused) { side.notice(refused); break; }
        dlg.showAsk({ title: `Delete ${t.length === 1 ? `"${nameText(t[0].name)}"` : `${t.length} items`}`, message: deleteMessage(t, sides[other].get().panel),
          items: t.map((e) => nameText(e.name) + (e.is_dir ? '/' : '')), confirm: 'Delete', danger: true,
          onOk: async () => {
            const paths = t.map((e) => e.path);
            const ok = await track('Delete failed', { kind: 'delete', side: s, count: t.length, label: `Delete ${t.map((e) => nameText(e.name)).join(', ')}`,
              paths, present: [], absent: t.map((e) => e.name) }, () => api.remove(s, paths, here));
            if (ok) side.update(unmarkAll);
          } });
        break;
      }
      case 'rename': {
        const e = st?.entries[cur];
        if (!e) break;
        const refused = changeRefusal('rename', st!.levels);
        if (refused) { side.notice(refused); break; }
        // The text box holds the name as the list shows it: a character that would turn it around is written out there too.
        const shown = visible(e.name);
        const dot = e.is_dir ? -1 : shown.lastIndexOf('.');
        // The dialog stays open until the rename is done: a name the disk refuses is said there, and stays to be changed.
        dlg.showAsk({ title: 'Rename', message: `New name for "${nameText(e.name)}"`, confirm: 'Rename',
          check: (typed) => nameProblem(typedName(typed)), hint: (typed) => nameBlanks(typedName(typed)),
          input: { value: shown, selectTo: dot > 0 ? dot : undefined, label: `New name for "${nameText(e.name)}"` },
          attempt: async (typed) => {
            const name = typedName(typed);
            if (name === e.name) return null;
            const inWay = st!.entries.find((x) => x.name === name);
            if (inWay) {
              const chosen = await resolveClashes([name], (n) => n, () => true,
                dlg.askClash(pathText(placeOf(st!.levels)), () => ({ source: factsOf(e), target: factsOf(inWay) })), () => inWay.is_dir);
              // Not replacing it goes back to the name, to type another one (Esc leaves the rename).
              if (!chosen?.length) return `"${nameText(name)}" is already in this folder: type another name.`;
            }
            side.update((x) => ({ ...x, awaited: name }));
            return new Promise((done) => {
              track('Rename failed', { kind: 'rename', side: s, count: 1, label: `Rename ${nameText(e.name)} to ${nameText(name)}`,
                paths: [e.path], present: [name], absent: [e.name] }, () => api.rename(s, e.path, name, here), s, done);
            });
          } });
        break;
      }
      case 'terminal': toggleTerminal(s); break;
    }
  };

  // The document's listener is bound once and calls the handler of the latest render: whatever the
  // handler reads (stores, state, props, functions made in the render) is current by construction.
  const onKey = (ev: KeyboardEvent) => {
    if (dlg.blocksKeys()) return;
    const t = ev.target as HTMLElement | null;
    const inTerm = !!t?.closest?.('.terminal-pane');
    const typing = t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable);
    // A focused control (a button, a tab, the breadcrumb) takes its own keys: Enter and Space press it, Tab
    // moves on. Function keys and shortcuts still act on the active panel.
    const onControl = !!t && t !== document.body && !t.matches(PANEL_KEYS) && !inTerm && !typing;
    const plain = !ev.ctrlKey && !ev.altKey && !ev.metaKey && !/^F\d+$/.test(ev.key) && ev.key !== 'Escape' && ev.key !== 'Insert' && ev.key !== 'Delete';
    if (onControl && plain) return;
    const active = shell.get().active;
    const side = sides[active];
    if (!inTerm && !typing && !side.get().loading && side.searchKey(ev)) { ev.preventDefault(); return; }
    if (ev.key === 'Escape' && !inTerm && !typing) {
      const back = side.get().beforeSources;
      if (side.get().panel?.showing_selector) {
        if (back) { ev.preventDefault(); goBackTo(active, back); }
        return;
      }
      if (dismissLatest()) ev.preventDefault();
      return;
    }
    // Tab in a list swaps the panels; Shift+Tab leaves the list for the controls before it, as anywhere else.
    if (ev.key === 'Tab' && (ev.shiftKey || onControl || inTerm || typing)) return;
    const a = keyToAction(ev);
    if (!a) return;
    if (inTerm && a.kind !== 'terminal') return;
    if (typing && !inTerm) return;
    ev.preventDefault();
    doAction(a);
  };
  /** Esc: the newest notice or toast goes. */
  const dismissLatest = () => {
    const all = [...sides.left.get().notices.map((n) => ({ id: n.id, side: 'left' as Side })),
      ...sides.right.get().notices.map((n) => ({ id: n.id, side: 'right' as Side })), ...dlg.get().toasts.map((t) => ({ id: t.id, side: null }))];
    if (!all.length) return false;
    const newest = all.reduce((a, b) => (b.id > a.id ? b : a));
    if (newest.side) sides[newest.side].update((x) => withoutNotice(x, newest.id)); else dlg.dismissToast(newest.id);
    return true;
  };
  // Each side's place is kept for this tab: a reload puts the cursors back.
  const placeLeft = placeOfSide(sides.left.get());
  const placeRight = placeOfSide(sides.right.get());
  useEffect(() => { savePlace('left', placeLeft); }, [placeLeft?.levels, placeLeft?.name]);
  useEffect(() => { savePlace('right', placeRight); }, [placeRight?.levels, placeRight?.name]);
  // The keys go to the active panel's list from the start, and back to it when the focus was lost.
  // Only a focus lost with its element (a row or button taken out of the page) is put back: Tab leaving the page
  // for the browser's own controls stays the user's.
  useEffect(() => {
    const toList = () => listOf(shell.get().active)?.focus({ preventScroll: true });
    if (document.activeElement === document.body || !document.activeElement) toList();
    const lost = (e: FocusEvent) => {
      const from = e.target as HTMLElement;
      setTimeout(() => { if (!from.isConnected && (document.activeElement === document.body || !document.activeElement)) toList(); });
    };
    document.addEventListener('focusout', lost);
    return () => document.removeEventListener('focusout', lost);
  }, []);
  // The keys' element goes with what the active panel shows: the source list takes the focus as it opens and
  // the panel's list as it closes, unless the focus was elsewhere than the panels (a dialog, a control).
  const shows = { left: !!sides.left.get().panel?.showing_selector, right: !!sides.right.get().panel?.showing_selector };
  const showed = useRef(shows);
  useLayoutEffect(() => {
    const before = showed.current;
    showed.current = shows;
    const s = shell.get().active;
    if (before[s] === shows[s]) return;
    const at = document.activeElement as HTMLElement | null;
    if (at && at !== document.body && !at.matches(PANEL_KEYS)) return;
    listOf(s)?.focus({ preventScroll: true });
  }, [shows.left, shows.right]);
  const keyHandler = useRef(onKey);
  keyHandler.current = onKey;
  useEffect(() => {
    const listener = (ev: KeyboardEvent) => keyHandler.current(ev);
    window.addEventListener('keydown', listener);
    return () => window.removeEventListener('keydown', listener);
  }, []);
  // Keys pressed before the interface was ready are played once the first states are in and the event socket has
  // answered (what they start is then seen), each once the one before has rendered and any folder it opens is in.
  const rendered = useRef<(() => void)[]>([]);
  useLayoutEffect(() => { for (const f of rendered.current.splice(0)) f(); });
  useEffect(() => {
    const settled = async () => {
      await new Promise((r) => setTimeout(r));
      while (sides.left.get().loading || sides.right.get().loading) await new Promise<void>((r) => rendered.current.push(r));
    };
    Promise.allSettled([first?.left, first?.right, answered.promise]).then(() => playHeldKeys(settled));
  }, []);

  const rowClick = (side: Side, i: number, e: MouseEvent) => {
    setShell({ active: side });
    if (!sides[side].get().panel) return;
    sides[side].update((x) => clickRow(x, i, { shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey }));
    if (e.shiftKey) e.preventDefault();
  };

  const upload = async (side: Side, files: FileList | File[]) => {
    const st = sides[side].get().panel;
    if (!st || st.showing_selector) { notify('Open a folder before uploading.', 'info'); return; }
    const refused = changeRefusal('upload', st.levels);
    if (refused) { sides[side].notice(refused); return; }
    const dir = folderPath(st.levels);
    const inFolder = new Map(st.entries.map((e) => [e.name, e]));
    const chosen = await resolveClashes([...files], (f) => f.name, (f) => inFolder.has(f.name), dlg.askClash(pathText(placeOf(st.levels)), (f) => ({
      source: { size: f.size, modified: f.lastModified ? localTime(f.lastModified) : null, is_dir: false }, target: factsOf(inFolder.get(f.name)) })),
    (f) => !!inFolder.get(f.name)?.is_dir);
    if (!chosen?.length) return;
    const id = nextId();
    setOps((o) => [...o, { id, kind: 'upload', side, folder: folderOf(st), count: chosen.length, label: `Upload ${chosen.map((f) => nameText(f.name)).join(', ')}`,
      paths: [], present: chosen.map((f) => f.name), absent: [], failed: [], started: Date.now() }]);
    try {
      for (const f of chosen) {
        if (await run(`Uploading ${nameText(f.name)} failed`, api.upload(side, joinPath(dir, f.name), f), side)) notify(`Uploaded ${nameText(f.name)}`, 'info');
      }
    } finally { endOp(id); }
  };

  // The server keeps no view mode (it answers 503): the choice lives in this browser.
  const setMode = (side: Side, m: ViewMode) => sides[side].update((x) => ({ ...x, viewMode: m }));

  /** Shows or hides a side's terminal; hiding an expanded one collapses it, so a reload does not bring it back. */
  const toggleTerminal = (side: Side) => {
    const shown = sides[side].get().termShown;
    const ex = shell.get().expanded;
    if (shown && ex.expanded && ex.side === side) {
      setShell({ expanded: { side, expanded: false } });
      run('Terminal collapse failed', api.terminalExpand(side, false));
    }
    sides[side].update((x) => ({ ...x, termShown: !shown }));
  };

  const toggleExpand = (side: Side) => {
    const ex = shell.get().expanded;
    const next = !(ex.expanded && ex.side === side);
    setShell({ expanded: { side, expanded: next } });
    run('Terminal expand failed', api.terminalExpand(side, next));
  };

  const fkeys: [string, string, Action][] = [
    ['F3', 'View', { kind: 'view' }], ['F4', 'Edit', { kind: 'edit' }], ['F5', 'Copy', { kind: 'copy' }],
    ['F6', 'Move', { kind: 'move-files' }], ['F7', 'MkDir', { kind: 'mkdir' }], ['F8', 'Delete', { kind: 'delete' }],
    ['⇧F6', 'Rename', { kind: 'rename' }], ['Ctrl+O', 'Terminal', { kind: 'terminal' }],
  ];

  const sh = shell.get();
  const d = dlg.get();
  const view = { left: sides.left.get(), right: sides.right.get() };
  const maxed = sh.expanded.expanded && (sh.expanded.side === 'left' || sh.expanded.side === 'right') && view[sh.expanded.side].termShown;
  return (
    <div class="app">
      <header class="topbar">
        <div class="brand"><Icon name="logo" size={18} /><span>Varnolt</span>{demo && <span class="badge demo">demo</span>}</div>
        <span class="spacer" />
        <span class={'conn-state ' + (online ? 'on' : 'off')} title={online ? 'Live updates connected' : 'Reconnecting…'}>
          <span class="dot" />{online ? 'live' : 'offline'}</span>
        <button class="btn ghost" onMouseDown={keepFocus} onClick={() => dlg.openModal('connections')}><Icon name="plug" size={15} /> Connections</button>
        {ops.length > 0 && <button class="btn ghost" onMouseDown={keepFocus} onClick={() => dlg.openModal('operations')}><Icon name="activity" size={15} /> Operations</button>}
      </header>
      <main class={'panes' + (maxed ? ' has-max' : '')}>
        {(['left', 'right'] as Side[]).map((s) => {
          const v = view[s];
          return (
            <Panel key={s} api={api} side={s} state={v.panel} active={sh.active === s} cursor={v.cursor} selection={v.marks}
              viewMode={modeOf(v)} drives={sh.drives} terminalShown={v.termShown} terminalRunning={v.termRunning}
              terminalExpanded={sh.expanded.expanded && sh.expanded.side === s && v.termShown} dropActive={drop === s} geometry={sides[s].geometry}
              onFocus={() => setShell({ active: s })} onRowClick={(i, e) => rowClick(s, i, e)} onRowOpen={(i) => openEntry(s, i)}
              onNav={(k) => (k === 'home' ? openSources(s) : k === 'up' ? doSide(s, { kind: 'parent' }) : doSide(s, { kind: k }))}
              onCrumb={(l) => v.panel && go(s, nameText(v.panel.levels[l]?.name ?? ''), 'Cannot open that level', () => api.breadcrumb(s, l))}
              loading={v.loading?.label ?? null}
              tile={v.tile} onSource={(dr) => openSource(s, dr)}
              onViewMode={(m) => setMode(s, m)}
              onTab={(k, id) => go(s, 'another tab', 'Tab action failed', () => (k === 'close' ? api.closeTab(s, id) : api.activateTab(s, id)))}
              onTerminal={() => toggleTerminal(s)}
              onTerminalExpand={() => toggleExpand(s)}
              onUpload={(f) => upload(s, f)} onDrag={(o) => setDrop(o ? s : null)}
              sort={v.sort} onSort={(by) => sides[s].sortBy(by)} search={v.search} searchMiss={v.searchMiss}
              busy={ops.some((o) => o.side === s)} listError={v.listError} onTerminalCommand={() => afterCommand(s)}
              notices={<PanelNotices notices={v.notices} ops={ops.filter((o) => o.side === s)}
                onDismiss={(id) => sides[s].update((x) => withoutNotice(x, id))} />} />
          );
        })}
      </main>
      <footer class="fkeys">
        {fkeys.map(([k, label, a]) => (
          <button key={k} class="fkey" onMouseDown={keepFocus} onClick={() => doAction(a)}><kbd>{k}</kbd><span>{label}</span></button>
        ))}
      </footer>
      {d.viewer && <Viewer api={api} spec={d.viewer} onClose={dlg.closeViewer} onError={notify} />}
      {d.ask && <Ask spec={d.ask} onClose={dlg.closeAsk} />}
      {d.modal === 'connections' && <Connections api={api} side={sh.active} onClose={dlg.closeModal} onError={notify} onChanged={loadDrives}
        onConnect={(c) => connect(sh.active, c.name, () => api.connect(sh.active, c))} />}
      {d.modal === 'operations' && <Operations onClose={dlg.closeModal} local={ops.length ? <LocalOps ops={ops} /> : null} />}
      {d.clash && <OverwriteDialog spec={d.clash} />}
      <div class="toasts" aria-live="polite">
        {d.toasts.map((t) => (
          <div key={t.id} class={'toast ' + t.kind} role={t.kind === 'error' ? 'alert' : 'status'} onClick={() => dlg.dismissToast(t.id)}>
            <Icon name={t.kind === 'error' ? 'alert' : 'activity'} size={15} /><span class="toast-text"><Shown text={t.text} /></span>
            <button class="icon-btn toast-close" title="Dismiss" aria-keyshortcuts="Escape" onMouseDown={keepFocus} onClick={(e) => { e.stopPropagation(); dlg.dismissToast(t.id); }}>
              <Icon name="close" size={12} /></button>
          </div>
        ))}
      </div>
    </div>
  );
}
