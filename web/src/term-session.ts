// The xterm.js side of a panel terminal. Imported on first use only: compiling
// xterm.js is most of what the page would otherwise spend before its first row.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import type { Api } from './api';
import { TerminalChannel } from './api';
import type { Side } from './types';

function themeColors() {
  const cs = getComputedStyle(document.documentElement);
  const v = (n: string) => cs.getPropertyValue(n).trim();
  return { background: v('--term-bg'), foreground: v('--term-fg'), cursor: v('--accent'), selectionBackground: v('--term-sel') };
}

export interface TermSession {
  focus(): void;
  /** The shell ended: the pane keeps what it showed and sends nothing more, not to a later shell either. */
  end(): void;
  dispose(): void;
}

export function startTerminal(host: HTMLElement, api: Api, side: Side, hooks: {
  onStatus(s: 'open' | 'closed'): void; onCommand(): void;
}): TermSession {
  const term = new Terminal({
    fontFamily: 'ui-monospace, "JetBrains Mono", "DejaVu Sans Mono", Menlo, Consolas, monospace',
    fontSize: 13, cursorBlink: true, scrollback: 5000, theme: themeColors(), allowProposedApi: false,
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(host);
  // Ctrl+O belongs to the panels even while the terminal has focus.
  term.attachCustomKeyEventHandler((e) => !(e.ctrlKey && (e.key === 'o' || e.key === 'O')));
  const chan = new TerminalChannel(api.transport, side, (bytes) => term.write(bytes), hooks.onStatus);
  term.onData((d) => {
    chan.input(d);
    // A command line entered may change the folder the panel shows.
    if (d.includes('\r')) hooks.onCommand();
  });
  term.onResize(({ cols, rows }) => chan.resize(cols, rows));
  const refit = () => { try { fit.fit(); } catch { /* hidden */ } };
  const ro = new ResizeObserver(refit);
  ro.observe(host);
  refit();
  chan.resize(term.cols, term.rows);
  term.focus();
  return {
    focus: () => term.focus(),
    end: () => { term.options.disableStdin = true; term.options.cursorBlink = false; chan.close(); },
    dispose: () => { ro.disconnect(); chan.close(); term.dispose(); },
  };
}
