import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Modal } from './modal';
import { loadEditor } from './lazy';
import { ApiError, type Api } from './api';
import type { ApiConnection, Side } from './types';
import { Icon } from './icons';
import { fileKind, formatSize, shownPath } from './keys';
import { LargeText, PAGE_BYTES, looksLikeText } from './large-text';
import type { CodeEditor } from './code-editor';
import { webdavUrlPort, webdavUrlProblem } from './input-checks';
import { textStats, type TextStats } from './text-stats';
import { UnsavedDialog, type UnsavedAnswer } from './unsaved';
import { nameText, pathText, plainText } from './names';
import { Name, Path, Shown } from './shown';

export { Modal };

/** What the question shows (title, message, items, note) carries each name as nameText / pathText gives it (names.ts). */
export interface AskSpec {
  title: string;
  message?: string;
  items?: string[];
  /** A line said up front about what will not happen (folders left out of a copy). */
  note?: string;
  /** `label`: what the text box holds, for screen readers (the place or the entry it names), its names as nameText / pathText give them. */
  input?: { value: string; selectTo?: number; label: string };
  confirm: string;
  danger?: boolean;
  /** Why the typed value cannot be taken; the dialog stays open and says so. */
  check?(value: string): string | null;
  /** A remark on the typed value that does not stop it being taken. */
  hint?(value: string): string | null;
  onOk?(value: string): void;
  /**
   * Instead of onOk, work the dialog waits for: it stays open until the work has ended, then closes (null) or
   * says why it failed, with what was typed kept.
   */
  attempt?(value: string): Promise<string | null>;
}

export function Ask(props: { spec: AskSpec; onClose(): void }) {
  const s = props.spec;
  const [value, setValue] = useState(s.input?.value ?? '');
  const inp = useRef<HTMLInputElement>(null);
  const okBtn = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    if (inp.current) { inp.current.focus(); inp.current.setSelectionRange(0, s.input?.selectTo ?? inp.current.value.length); }
    else okBtn.current?.focus();
  }, []);
  const [tried, setTried] = useState(false);
  // Work under way (attempt), and why the last one failed: said until the text is changed.
  const [working, setWorking] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const shown = useRef(true);
  useLayoutEffect(() => () => { shown.current = false; }, []);
  const problem = s.input ? (s.check?.(value) ?? (value.trim() ? null : 'Type a name.')) : null;
  // An empty field is not scolded before the first try; anything typed is checked as it is typed.
  const shownProblem = (problem && (tried || value.trim() !== '') ? problem : null) ?? failed;
  const hint = s.input ? s.hint?.(value) ?? null : null;
  const ok = () => {
    if (working) return;
    if (problem) { setTried(true); inp.current?.focus(); return; }
    if (!s.attempt) { props.onClose(); s.onOk?.(value); return; }
    setWorking(true);
    setFailed(null);
    s.attempt(value).then((why) => {
      if (!shown.current) return;
      setWorking(false);
      if (why === null) { props.onClose(); return; }
      setFailed(why);
      inp.current?.focus();
    });
  };
  // Enter confirms even before the dialog has taken the focus.
  const okRef = useRef(ok);
  okRef.current = ok;
  // Registered on commit, so a key pressed right after the dialog opened is not lost.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Enter' && !(e.target as Element | null)?.closest?.('.modal')) { e.preventDefault(); okRef.current(); }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <Modal title={s.title} onClose={props.onClose}>
      <form class="ask" aria-busy={working ? 'true' : undefined} onSubmit={(e) => { e.preventDefault(); ok(); }}>
        {s.message && <p><Shown text={s.message} /></p>}
        {s.note && <p class="ask-note" role="note"><Shown text={s.note} /></p>}
        {s.items && <ul class="ask-items">{s.items.slice(0, 8).map((i) => <li key={i}><Shown text={i} /></li>)}{s.items.length > 8 && <li>… and {s.items.length - 8} more</li>}</ul>}
        {s.input && <input ref={inp} class="text" value={value} aria-label={plainText(s.input.label)} aria-invalid={shownProblem ? 'true' : undefined}
          onInput={(e) => { setValue((e.currentTarget as HTMLInputElement).value); setFailed(null); }} />}
        {shownProblem && <p class="ask-problem" role="alert"><Shown text={shownProblem} /></p>}
        {!shownProblem && hint && <p class="ask-hint" role="note">{hint}</p>}
        <div class="buttons">
          <button type="button" class="btn" onClick={props.onClose}>Cancel</button>
          <button ref={okBtn} type="submit" class={'btn primary' + (s.danger ? ' danger' : '')} aria-disabled={working ? 'true' : undefined}>{s.confirm}</button>
        </div>
      </form>
    </Modal>
  );
}

/**
 * `size`, where the listing gave it, lets a text over the text route's limit go straight to the paged view.
 * `inArchive`: the file sits inside an archive, which the server will not write, so it is only viewed.
 */
export interface ViewerSpec { side: Side; path: string; mode: 'view' | 'edit'; size?: number | null; inArchive?: boolean }
/** F4 on a file inside an archive views it: there is nothing an editor could save to. */
export function viewerMode(wanted: 'view' | 'edit', inArchive: boolean): 'view' | 'edit' {
  return inArchive ? 'view' : wanted;
}
/** The largest file the text route returns as text. */
export const TEXT_LIMIT = 2 * 1024 * 1024;

export function Viewer(props: { api: Api; spec: ViewerSpec; onClose(): void; onError(msg: string): void }) {
  const { api, spec } = props;
  const name = spec.path.split('/').pop() || spec.path;
  const kind = fileKind(name);
  // The name as a screen reader is given it: written out as it is shown, never turning the words around.
  const said = plainText(nameText(name));
  const textLabel = plainText(`Text of ${nameText(name)}`);
  const [text, setText] = useState<string | null>(null);
  const [binary, setBinary] = useState(false);
  // A text over TEXT_LIMIT: its whole size, shown read-only in ranged pages.
  const [large, setLarge] = useState<number | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [mode, setMode] = useState(viewerMode(spec.mode, !!spec.inArchive));
  const [saved, setSaved] = useState(false);
  const [conflict, setConflict] = useState(false);
  // Lines and bytes of the text as it stands, for the status line.
  const [stats, setStats] = useState<TextStats | null>(null);
  // What the editor keeps of the file besides its text: line ends other than LF, a BOM.
  const [ends, setEnds] = useState('');
  // Closing with changes not saved asks first.
  const [asking, setAsking] = useState(false);
  // The file as it was when opened or last saved: its stamp, which the server compares as it writes, and its
  // text, compared here before a save where the server tells no stamp.
  const onDisk = useRef<{ stamp: string | null; text: string } | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  // Editing runs in CodeMirror, loaded on the first edit; viewing stays a plain read-only text area.
  const cmHost = useRef<HTMLDivElement>(null);
  const editor = useRef<CodeEditor | null>(null);
  const saveRef = useRef<() => void>(() => {});
  const canEditRef = useRef(false);
  const mediaSrc = kind === 'text' ? '' : api.streamUrl(spec.side, spec.path);

  useEffect(() => {
    if (kind !== 'text') return;
    let live = true;
    const failed = (e: Error) => { if (live) { setLoadError(e.message); props.onError(`Cannot open ${nameText(name)}: ${e.message}`); } };
    // The text route answers "binary" for any text over its limit: the head of the file read through
    // the stream route tells a large text from a binary file (and a file over the stream limit says so).
    const paged = () => api.readRange(spec.side, spec.path, 0, PAGE_BYTES - 1).then((r) => {
      if (!live) return;
      if (r.total > TEXT_LIMIT && looksLikeText(r.bytes, r.total)) setLarge(r.total); else setBinary(true);
    }, failed);
    if ((spec.size ?? 0) > TEXT_LIMIT) paged();
    else api.readFile(spec.side, spec.path).then((r) => {
      if (!live) return;
      if (r.is_binary) paged(); else { onDisk.current = { stamp: r.stamp ?? null, text: r.content }; setText(r.content); setStats(textStats(r.content)); }
    }, failed);
    return () => { live = false; };
  }, [spec.side, spec.path]);
  useEffect(() => {
    if (text === null || mode !== 'edit') return;
    let gone = false;
    const loaded = loadEditor();
    loaded.then((m) => {
      if (gone || !cmHost.current) return;
      editor.current = m.createEditor(cmHost.current, text, {
        onChange: (st) => { setDirty(true); setSaved(false); setStats(st); setEnds(editor.current?.ends() ?? ''); }, onSave: () => saveRef.current(),
      }, textLabel);
      setEnds(editor.current.ends());
      editor.current.focus();
    }, (e) => props.onError(`The editor could not be loaded: ${(e as Error).message}`));
    return () => { gone = true; editor.current?.destroy(); editor.current = null; };
  }, [text === null, mode]);
  // The keys page through the text at once, without a click into it first: the caret starts at the top.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el || mode !== 'view' || text === null) return;
    el.focus();
    el.setSelectionRange(0, 0);
    el.scrollTop = 0;
  }, [text === null, mode]);
  // F4 in the viewer switches to editing.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => { if (e.key === 'F4' && mode === 'view' && canEditRef.current) { e.preventDefault(); setMode('edit'); } };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [mode]);

  const readPage = useMemo(() => (first: number, last: number) => api.readRange(spec.side, spec.path, first, last), [spec.side, spec.path]);

  /** Saves the editor's text; true once it is on disk. */
  const save = async (overwrite = false): Promise<boolean> => {
    if (text === null || mode !== 'edit') return false;
    const ed = editor.current;
    if (!ed) return false;
    const content = ed.text();
    setSaving(true);
    setConflict(false);
    try {
      const read = onDisk.current;
      if (!overwrite && read?.stamp === null) {
        const now = await api.readFile(spec.side, spec.path).then((r) => (r.is_binary ? null : r.content), () => null);
        if (now !== read.text) { setConflict(true); return false; }
      }
      let stamp: string | null;
      try {
        stamp = await api.writeFile(spec.side, spec.path, content, overwrite ? undefined : read?.stamp ?? undefined);
      } catch (e) {
        // Another program or tab wrote the file since it was read: the server wrote nothing.
        if (e instanceof ApiError && e.status === 409) { setConflict(true); return false; }
        throw e;
      }
      onDisk.current = { stamp, text: content };
      setText(content);
      setDirty(false);
      setSaved(true);
      return true;
    } catch (e) { props.onError(`Saving ${nameText(name)} failed: ${(e as Error).message}`); return false; }
    finally { setSaving(false); }
  };
  saveRef.current = () => { if (!saving) save(); };
  const close = () => {
    if (dirty) setAsking(true); else props.onClose();
  };
  const answer = (a: UnsavedAnswer) => {
    setAsking(false);
    if (a === 'discard') props.onClose();
    // A save that did not happen (a failure, or the file changed on disk) leaves the editor open to say why.
    else if (a === 'save') save().then((done) => { if (done) props.onClose(); });
    else editor.current?.focus();
  };

  let body;
  if (loadError) body = <div class="viewer-msg error"><Icon name="alert" size={28} /><p>{loadError}</p></div>;
  else if (kind === 'image') body = <div class="media"><img src={mediaSrc} alt={said} /></div>;
  else if (kind === 'audio') body = <div class="media"><audio src={mediaSrc} controls autoPlay /></div>;
  else if (kind === 'video') body = <div class="media"><video src={mediaSrc} controls autoPlay /></div>;
  // File content comes sandboxed (it must not run as this page); where the browser then shows no PDF, the
  // link still gives the file.
  else if (kind === 'pdf') body = (
    <div class="pdf-view"><iframe class="pdf" src={mediaSrc} title={said} />
      <p class="pdf-note">Not shown? <a class="download" href={mediaSrc} download={name}>Download <Shown text={nameText(name)} /></a></p></div>
  );
  else if (binary) body = <div class="viewer-msg"><Icon name="binary" size={32} /><p><Shown text={nameText(name)} /> is a binary file and cannot be shown as text.</p></div>;
  else if (large !== null) body = <LargeText read={readPage} total={large} label={textLabel} onError={(m) => props.onError(`Reading ${nameText(name)} failed: ${m}`)} />;
  else if (text === null) body = <div class="viewer-msg">Loading…</div>;
  else if (mode === 'edit') body = <div class="code-host" ref={cmHost} />;
  else body = <textarea ref={area} class="editor" spellcheck={false} readOnly value={text} aria-label={textLabel} />;
  const canEdit = kind === 'text' && !binary && text !== null && !spec.inArchive;
  canEditRef.current = canEdit;
  return (
    <Modal title={nameText(name)} onClose={close} wide class="viewer" actions={
      <>
        <Path path={shownPath(spec.path)} class="viewer-path" />
        {dirty && <span class="badge">modified</span>}
        {saved && !dirty && <span class="badge saved" role="status">Saved</span>}
        {canEdit && mode === 'view' && <button class="btn" onClick={() => setMode('edit')}><Icon name="edit" size={14} /> Edit</button>}
        {canEdit && mode === 'edit' && <button class="btn primary" disabled={saving} onClick={() => save()}><Icon name="save" size={14} /> {saving ? 'Saving…' : 'Save'} <kbd>Ctrl+S</kbd></button>}
      </>}>
      {spec.inArchive && <div class="viewer-notice" role="note"><Icon name="archive" size={14} /><span>Read-only: inside an archive</span></div>}
      {conflict && (
        <div class="viewer-conflict" role="alert">
          <Icon name="alert" size={14} /><span><Shown text={nameText(name)} /> changed on disk since it was opened. Overwrite it with your version?</span>
          <span class="spacer" />
          <button class="btn" onClick={() => setConflict(false)}>Cancel</button>
          <button class="btn primary danger" onClick={() => save(true)}>Overwrite</button>
        </div>
      )}
      <div class="viewer-body">{body}</div>
      {text !== null && stats && <footer class="viewer-foot">{stats.lines} {stats.lines === 1 ? 'line' : 'lines'} · {formatSize(stats.bytes)} · {mode === 'edit' && ends ? `${ends} · ` : ''}{mode === 'edit' ? 'editing' : 'read only'}</footer>}
      {asking && <UnsavedDialog name={name} answer={answer} />}
    </Modal>
  );
}

type Conn = ApiConnection;
const emptyConn = (): Conn => ({ name: '', protocol: 'SFTP', host: '', port: 22, user: '' });
const DEFAULT_PORT: Record<string, number> = { FTP: 21, SFTP: 22, WEBDAV: 443 };

/** Optional texts: empty input means absent, so the saved record carries null. */
function opt(v: string | null | undefined): string | null { return v ? v : null; }

/** Why the form cannot be saved as it is, or null. */
export function connectionProblem(c: Conn): string | null {
  return c.protocol.toUpperCase() === 'WEBDAV' ? webdavUrlProblem(c.host) : null;
}

export function normalizeConnection(c: Conn): Conn {
  const webdav = c.protocol.toUpperCase() === 'WEBDAV';
  const sftp = c.protocol.toUpperCase() === 'SFTP';
  // The server logs in with the key whenever a key path is saved: one the form hides must not stay.
  const keyAuth = sftp && c.auth_type === 'key';
  const out: Conn = {
    name: c.name.trim(), protocol: c.protocol.toUpperCase(), host: c.host.trim(),
    // A share's port is part of its URL; the record keeps the one the URL reaches.
    port: webdav ? webdavUrlPort(c.host) : Number(c.port) || 0, user: c.user,
    pass: opt(c.pass), auth_type: sftp ? (c.auth_type || 'password') : opt(c.auth_type),
    key_path: keyAuth ? opt(c.key_path) : null, passphrase: keyAuth ? opt(c.passphrase) : null, remote_path: opt(c.remote_path),
    use_tunnel: c.use_tunnel ?? null, tunnel_host: opt(c.tunnel_host),
    tunnel_port: c.tunnel_port === null || c.tunnel_port === undefined || String(c.tunnel_port) === '' ? null : Number(c.tunnel_port),
    tunnel_user: opt(c.tunnel_user), tunnel_auth_type: c.use_tunnel === true ? (c.tunnel_auth_type || 'password') : opt(c.tunnel_auth_type), tunnel_pass: opt(c.tunnel_pass),
    tunnel_key_path: opt(c.tunnel_key_path), tunnel_passphrase: opt(c.tunnel_passphrase),
  };
  return out;
}

/**
 * Where a saved connection leads, as its user knows it: a share by its URL, a server as user@host:port. Each
 * part the user typed is isolated, its controls written out, as a name is (drawn with Shown).
 */
export function connectionPlace(c: Conn): string {
  const folder = c.remote_path ? ' · ' + pathText(c.remote_path) : '';
  if (c.protocol.toUpperCase() === 'WEBDAV') return nameText(c.host) + (c.user ? ` · user ${nameText(c.user)}` : '') + folder;
  return (c.user ? nameText(c.user) + '@' : '') + nameText(c.host) + ':' + c.port + folder;
}

/** Saves `c` and, when it was renamed, removes the entry under its old name. Null once both are done,
 * else the failure to show in the form. */
export async function storeConnection(api: Pick<Api, 'saveConnection' | 'deleteConnection'>, c: ApiConnection,
  orig: string | null): Promise<string | null> {
  try { await api.saveConnection(c); } catch (e) { return `Saving connection failed: ${(e as Error).message}`; }
  if (orig && orig !== c.name) {
    try { await api.deleteConnection(orig); } catch (e) {
      return `Saved as "${c.name}", but removing "${orig}" failed: ${(e as Error).message}`;
    }
  }
  return null;
}

export function Connections(props: {
  api: Api; side: Side; onClose(): void; onError(msg: string): void; onChanged(): void;
  /** Opens the connection in the panel; null once it is open, else why not (the panel says it too). */
  onConnect(c: Conn): Promise<string | null>;
}) {
  const { api } = props;
  const [list, setList] = useState<Conn[] | null>(null);
  // `start`: the form as it opened, so leaving it with something typed asks first.
  const [edit, setEdit] = useState<{ orig: string | null; c: Conn; start: string } | null>(null);
  const [discarding, setDiscarding] = useState(false);
  const keepEditing = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => { if (discarding) keepEditing.current?.focus(); }, [discarding]);
  const [formProblem, setFormProblem] = useState<string | null>(null);
  // The connection being opened, and the one that last failed to open.
  const [connecting, setConnecting] = useState<string | null>(null);
  const [failed, setFailed] = useState<{ name: string; reason: string } | null>(null);
  const reload = () => api.connections().then(setList, (e) => { setList([]); props.onError(`Loading connections failed: ${e.message}`); });
  useEffect(() => { reload(); }, []);
  const form = useRef<HTMLFormElement>(null);
  const editing = edit ? edit.orig ?? '' : null;
  // A new or opened connection starts in its Name field.
  useEffect(() => { if (editing !== null) form.current?.querySelector<HTMLInputElement>('input[name="name"]')?.focus(); }, [editing]);

  const save = async () => {
    if (!edit) return;
    const problem = connectionProblem(edit.c);
    setFormProblem(problem);
    if (problem) { form.current?.querySelector<HTMLInputElement>('input[name="host"]')?.focus(); return; }
    const c = normalizeConnection(edit.c);
    const failure = await storeConnection(api, c, edit.orig);
    reload(); props.onChanged();
    // A save the server could not keep leaves the form open with what was typed, and says why.
    if (failure) setFormProblem(failure); else setEdit(null);
  };
  const del = async (name: string) => {
    if (!window.confirm(`Delete the saved connection "${nameText(name)}"?`)) return;
    try { await api.deleteConnection(name); reload(); props.onChanged(); }
    catch (e) { props.onError(`Deleting connection failed: ${(e as Error).message}`); }
  };
  const connect = async (c: Conn) => {
    setConnecting(c.name); setFailed(null);
    const reason = await props.onConnect(c);
    setConnecting(null);
    if (reason === null) props.onClose(); else setFailed({ name: c.name, reason });
  };
  const startEdit = (orig: string | null, c: Conn) => { setFormProblem(null); setDiscarding(false); setEdit({ orig, c, start: JSON.stringify(c) }); };
  /** Esc or Cancel: a form with something typed asks before throwing it away; asked again, it stays. */
  const leaveForm = () => {
    if (!edit || discarding) { setDiscarding(false); form.current?.querySelector<HTMLInputElement>('input[name="name"]')?.focus(); return; }
    if (JSON.stringify(edit.c) !== edit.start) setDiscarding(true); else setEdit(null);
  };

  if (edit) {
    const c = edit.c;
    const set = (k: keyof Conn, v: unknown) => setEdit({ ...edit, c: { ...c, [k]: v } });
    const text = (k: keyof Conn, label: string, type: 'text' | 'number' | 'password' = 'text', placeholder = '') => (
      <label class="field"><span>{label}</span>
        <input class="text" {...({ type } as any)} name={k} placeholder={placeholder} value={(c[k] as string | number | null | undefined) ?? ''}
          onInput={(e) => set(k, (e.currentTarget as HTMLInputElement).value)} /></label>
    );
    const sftp = c.protocol.toUpperCase() === 'SFTP';
    const webdav = c.protocol.toUpperCase() === 'WEBDAV';
    const keyAuth = (c.auth_type ?? 'password') === 'key';
    const tunnelKey = c.tunnel_auth_type === 'key';
    return (
      <Modal title={edit.orig ? `Edit connection` : 'New connection'} onClose={leaveForm} wide>
        <form class="conn-form" ref={form} onSubmit={(e) => { e.preventDefault(); save(); }}>
          {discarding && (
            <div class="conn-discard" role="alertdialog" aria-label="Discard changes">
              <span>Throw away what was typed?</span>
              <button type="button" ref={keepEditing} class="btn" onClick={leaveForm}>Keep editing</button>
              <button type="button" class="btn danger" onClick={() => { setDiscarding(false); setEdit(null); }}>Discard</button>
            </div>
          )}
          <div class="grid2">
            {text('name', 'Name')}
            <label class="field"><span>Protocol</span>
              <select name="protocol" value={c.protocol.toUpperCase()} onChange={(e) => {
                const pr = (e.currentTarget as HTMLSelectElement).value;
                setEdit({ ...edit, c: { ...c, protocol: pr, port: DEFAULT_PORT[pr] ?? c.port } });
              }}>
                <option value="FTP">FTP</option><option value="SFTP">SFTP</option><option value="WEBDAV">WebDAV</option>
              </select></label>
            {text('host', webdav ? 'URL' : 'Host', 'text', webdav ? 'https://server:port/share' : 'server.example.com')}
            {/* A WebDAV share is reached by its URL alone: the port goes into it. */}
            {!webdav && text('port', 'Port', 'number')}
            {text('user', 'User')}
            {sftp && (
              <label class="field"><span>Authentication</span>
                <select name="auth_type" value={c.auth_type ?? 'password'} onChange={(e) => set('auth_type', (e.currentTarget as HTMLSelectElement).value)}>
                  <option value="password">Password</option><option value="key">Private key</option>
                </select></label>
            )}
            {(!sftp || !keyAuth) && text('pass', 'Password', 'password')}
            {sftp && keyAuth && text('key_path', 'Key file', 'text', '~/.ssh/id_ed25519')}
            {sftp && keyAuth && text('passphrase', 'Key passphrase', 'password')}
            {text('remote_path', 'Remote folder', 'text', '/')}
          </div>
          {sftp && (
            <fieldset class="tunnel">
              <legend><label class="check"><input type="checkbox" name="use_tunnel" checked={c.use_tunnel === true}
                onChange={(e) => set('use_tunnel', (e.currentTarget as HTMLInputElement).checked)} /> Connect through an SSH jump host</label></legend>
              {c.use_tunnel === true && (
                <div class="grid2">
                  {text('tunnel_host', 'Jump host')}
                  {text('tunnel_port', 'Jump port', 'number', '22')}
                  {text('tunnel_user', 'Jump user')}
                  <label class="field"><span>Jump authentication</span>
                    <select name="tunnel_auth_type" value={c.tunnel_auth_type ?? 'password'} onChange={(e) => set('tunnel_auth_type', (e.currentTarget as HTMLSelectElement).value)}>
                      <option value="password">Password</option><option value="key">Private key</option>
                    </select></label>
                  {!tunnelKey && text('tunnel_pass', 'Jump password', 'password')}
                  {tunnelKey && text('tunnel_key_path', 'Jump key file')}
                  {tunnelKey && text('tunnel_passphrase', 'Jump key passphrase', 'password')}
                </div>
              )}
            </fieldset>
          )}
          {formProblem && <p class="form-problem" role="alert">{formProblem}</p>}
          <div class="buttons">
            <button type="button" class="btn" onClick={leaveForm}>Cancel</button>
            <button type="submit" class="btn primary"><Icon name="save" size={14} /> Save</button>
          </div>
        </form>
      </Modal>
    );
  }

  return (
    <Modal title="Connections" onClose={props.onClose} wide actions={
      <button class="btn primary" onClick={() => startEdit(null, emptyConn())}><Icon name="plus" size={14} /> Add</button>}>
      <div class="conn-list">
        {list === null && <div class="empty">Loading…</div>}
        {list?.length === 0 && <div class="empty">No saved connections yet.</div>}
        {list?.map((c) => (
          <div class="conn" key={c.name}>
            <Icon name={c.protocol.toUpperCase() === 'WEBDAV' ? 'cloud' : 'server'} size={22} />
            <div class="conn-text"><div class="conn-name"><Name name={c.name} /> <span class="badge">{c.protocol.toUpperCase()}</span></div>
              <div class="conn-sub"><Shown text={connectionPlace(c)} /></div>
              {failed?.name === c.name && <div class="conn-failed" role="alert"><Shown text={failed.reason} /></div>}</div>
            {/* Each button names the connection it acts on: a screen reader's list of buttons is not three alike per row. */}
            <button class="btn primary" disabled={connecting !== null} onClick={() => connect(c)}
              aria-label={plainText(`${connecting === c.name ? 'Connecting to' : `Connect (${props.side}) to`} ${nameText(c.name)}`)}>
              {connecting === c.name ? 'Connecting…' : `Connect (${props.side})`}</button>
            <button class="icon-btn" title="Edit" aria-label={plainText(`Edit ${nameText(c.name)}`)} onClick={() => startEdit(c.name, { ...c })}><Icon name="edit" /></button>
            <button class="icon-btn" title="Delete" aria-label={plainText(`Delete ${nameText(c.name)}`)} onClick={() => del(c.name)}><Icon name="trash" /></button>
          </div>
        ))}
      </div>
    </Modal>
  );
}

/** This browser's work in flight: the window is offered only while there is some. */
export function Operations(props: { onClose(): void; local: ComponentChildren }) {
  return (
    <Modal title="Operations" onClose={props.onClose} wide>
      {props.local ?? <div class="empty">Nothing is running now.</div>}
    </Modal>
  );
}
