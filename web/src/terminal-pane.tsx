import { useEffect, useRef, useState } from 'preact/hooks';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import type { Api } from './api';
import { TerminalChannel } from './api';
import type { Side } from './types';
import { Icon } from './icons';

function themeColors() {
  const cs = getComputedStyle(document.documentElement);
  const v = (n: string) => cs.getPropertyValue(n).trim();
  return { background: v('--term-bg'), foreground: v('--term-fg'), cursor: v('--accent'), selectionBackground: v('--term-sel') };
}

export function TerminalPane(props: { api: Api; side: Side; expanded: boolean; onExpand(): void; onClose(): void; onCommand?(): void }) {
  const host = useRef<HTMLDivElement>(null);
  const onCommand = useRef(props.onCommand);
  onCommand.current = props.onCommand;
  const [status, setStatus] = useState<'connecting' | 'open' | 'closed'>('connecting');
  const termRef = useRef<Terminal | null>(null);

  useEffect(() => {
    const term = new Terminal({
      fontFamily: 'ui-monospace, "JetBrains Mono", "DejaVu Sans Mono", Menlo, Consolas, monospace',
      fontSize: 13, cursorBlink: true, scrollback: 5000, theme: themeColors(), allowProposedApi: false,
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host.current!);
    termRef.current = term;
    // Ctrl+O belongs to the panels even while the terminal has focus.
    term.attachCustomKeyEventHandler((e) => !(e.ctrlKey && (e.key === 'o' || e.key === 'O')));
    const chan = new TerminalChannel(props.api.transport, props.side, (bytes) => term.write(bytes), (s) => setStatus(s));
    term.onData((d) => {
      chan.input(d);
      // A command line entered may change the folder the panel shows.
      if (d.includes('\r')) onCommand.current?.();
    });
    term.onResize(({ cols, rows }) => chan.resize(cols, rows));
    const refit = () => { try { fit.fit(); } catch { /* hidden */ } };
    const ro = new ResizeObserver(refit);
    ro.observe(host.current!);
    refit();
    chan.resize(term.cols, term.rows);
    term.focus();
    return () => { ro.disconnect(); chan.close(); term.dispose(); termRef.current = null; };
  }, [props.side]);

  return (
    <div class={'terminal-pane' + (props.expanded ? ' expanded' : '')} data-terminal={props.side}>
      <div class="term-head">
        <Icon name="terminal" size={14} />
        <span>Terminal · {props.side}</span>
        <span class={'term-status ' + status}>{status === 'open' ? 'connected' : status}</span>
        <span class="spacer" />
        {/* The head buttons never keep the focus: keys typed after them belong to the shell. */}
        <button class="icon-btn" title={props.expanded ? 'Collapse' : 'Expand'} onMouseDown={(e) => e.preventDefault()}
          onClick={() => { props.onExpand(); requestAnimationFrame(() => termRef.current?.focus()); }}>
          <Icon name={props.expanded ? 'minimize' : 'maximize'} size={14} />
        </button>
        <button class="icon-btn" title="Hide terminal (Ctrl+O)" onClick={props.onClose}><Icon name="close" size={14} /></button>
      </div>
      <div class="term-host" ref={host} />
    </div>
  );
}
