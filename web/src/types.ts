// Records exchanged with the server's HTTP API and event socket.

export type Side = 'left' | 'right';
export const SIDES: readonly Side[] = ['left', 'right'];
export const otherSide = (s: Side): Side => (s === 'left' ? 'right' : 'left');

export interface ApiLevel { name: string; is_archive: boolean; label?: string; icon?: string }
export interface ApiFileEntry { name: string; path: string; is_dir: boolean; size: number | null; modified: string | null }
export interface ApiTab { id: number; title: string; icon?: string }
export interface ApiPanelState {
  levels: ApiLevel[];
  path: string;
  entries: ApiFileEntry[];
  showing_selector: boolean;
  view_mode: string;
  selected?: string;
  tabs: ApiTab[];
  active_tab: number;
}
export interface ApiDrive {
  name: string; key: string; path: string; icon: string; kind: string; subtitle: string;
  is_favorite: boolean; is_online: boolean;
}
export interface ApiFileContent { path: string; content: string; is_binary: boolean }
export interface ApiOperation {
  id: number; kind: string; current_file: string; done_bytes: number; total_bytes: number;
  done_files: number; total_files: number; speed_bps: number;
}
export interface ApiConnection {
  name: string; protocol: string; host: string; port: number; user: string;
  pass?: string | null; auth_type?: string | null; key_path?: string | null; passphrase?: string | null;
  remote_path?: string | null; use_tunnel?: boolean | null; tunnel_host?: string | null;
  tunnel_port?: number | null; tunnel_user?: string | null; tunnel_auth_type?: string | null;
  tunnel_pass?: string | null; tunnel_key_path?: string | null; tunnel_passphrase?: string | null;
}
export const CONNECTION_FIELDS = [
  'name', 'protocol', 'host', 'port', 'user', 'pass', 'auth_type', 'key_path', 'passphrase', 'remote_path',
  'use_tunnel', 'tunnel_host', 'tunnel_port', 'tunnel_user', 'tunnel_auth_type', 'tunnel_pass',
  'tunnel_key_path', 'tunnel_passphrase',
] as const;

export type ViewMode = 'list' | 'small' | 'large' | 'cards';
export const VIEW_MODES: readonly ViewMode[] = ['list', 'small', 'large', 'cards'];

/** An operation that was acknowledged, or a listing, failed. `paths` lists every path of a failed delete of several. */
export interface OperationFailedEvent {
  event: 'operation_failed'; side: Side; operation: string; path: string; error: string; paths?: string[];
}

export type ServerEvent =
  | OperationFailedEvent
  | { event: 'panel_updated'; side: Side; state: ApiPanelState }
  | { event: 'terminal_state'; side: Side; open: boolean }
  | { event: 'terminal_expanded'; side: string; expanded: boolean }
  | { event: 'open_viewer'; side: Side; path: string; mode: string }
  | { event: 'close_viewer'; side: Side }
  | { event: 'view_mode'; side: Side; mode: string };

const isSide = (v: unknown): v is Side => v === 'left' || v === 'right';

/** Parses one event-socket message; anything unknown or malformed gives null. */
export function parseEvent(text: string): ServerEvent | null {
  let m: any;
  try { m = JSON.parse(text); } catch { return null; }
  if (!m || typeof m !== 'object' || typeof m.event !== 'string') return null;
  switch (m.event) {
    case 'panel_updated':
      return isSide(m.side) && m.state && typeof m.state === 'object' && Array.isArray(m.state.entries) ? m : null;
    case 'terminal_state':
      return isSide(m.side) ? { event: m.event, side: m.side, open: !!m.open } : null;
    case 'terminal_expanded':
      return { event: m.event, side: typeof m.side === 'string' ? m.side : '', expanded: !!m.expanded };
    case 'open_viewer':
      return isSide(m.side) && typeof m.path === 'string' ? { event: m.event, side: m.side, path: m.path, mode: String(m.mode ?? 'view') } : null;
    case 'close_viewer':
      return isSide(m.side) ? { event: m.event, side: m.side } : null;
    case 'view_mode':
      return isSide(m.side) && typeof m.mode === 'string' ? { event: m.event, side: m.side, mode: m.mode } : null;
    case 'operation_failed': {
      if (!isSide(m.side) || typeof m.operation !== 'string' || typeof m.path !== 'string' || typeof m.error !== 'string') return null;
      const e: OperationFailedEvent = { event: m.event, side: m.side, operation: m.operation, path: m.path, error: m.error };
      if (Array.isArray(m.paths) && m.paths.every((p: unknown) => typeof p === 'string')) e.paths = m.paths;
      return e;
    }
    default:
      return null;
  }
}
