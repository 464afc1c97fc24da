import { useEffect, useRef, useState } from 'preact/hooks';
import type { Api } from './api';
import type { Side } from './types';
import { Icon } from './icons';
import { loadTerminal } from './lazy';
import type { TermSession } from './term-session';

export function TerminalPane(props: { api: Api; side: Side; expanded: boolean; onExpand(): void; onClose(): void; onCommand?(): void }) {
  const host = useRef<HTMLDivElement>(null);
  const onCommand = useRef(props.onCommand);
  onCommand.current = props.onCommand;
  const [status, setStatus] = useState<'loading' | 'connecting' | 'open' | 'closed' | 'failed'>('loading');
  const [failure, setFailure] = useState('');
  const session = useRef<TermSession | null>(null);

  useEffect(() => {
    let gone = false;
    const loaded = loadTerminal();
    loaded.then((m) => {
      if (gone) return;
      setStatus('connecting');
      session.current = m.startTerminal(host.current!, props.api, props.side, {
        onStatus: (s) => setStatus(s), onCommand: () => onCommand.current?.(),
      });
    }, (e) => {
      if (gone) return;
      // Hiding and showing the terminal again tries the load again.
      setFailure(`The terminal could not be loaded: ${(e as Error).message}`);
      setStatus('failed');
    });
    return () => { gone = true; session.current?.dispose(); session.current = null; };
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
          onClick={() => { props.onExpand(); requestAnimationFrame(() => session.current?.focus()); }}>
          <Icon name={props.expanded ? 'minimize' : 'maximize'} size={14} />
        </button>
        <button class="icon-btn" title="Hide terminal (Ctrl+O)" onClick={props.onClose}><Icon name="close" size={14} /></button>
      </div>
      {failure && <div class="term-failure" role="alert">{failure}</div>}
      <div class="term-host" ref={host} />
    </div>
  );
}
