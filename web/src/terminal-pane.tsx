import { useEffect, useRef, useState } from 'preact/hooks';
import type { Api } from './api';
import type { Side } from './types';
import { Icon } from './icons';
import { loadTerminal } from './lazy';
import type { TermSession } from './term-session';

/**
 * `running`: the server's word on whether the side's shell runs. Once it ran and no longer does, this
 * pane's session has ended for good: a new shell is a new pane (Ctrl+O twice, or "New session").
 */
export function TerminalPane(props: { api: Api; side: Side; expanded: boolean; running: boolean; onExpand(): void; onClose(): void; onCommand?(): void }) {
  const host = useRef<HTMLDivElement>(null);
  const onCommand = useRef(props.onCommand);
  onCommand.current = props.onCommand;
  const [status, setStatus] = useState<'loading' | 'connecting' | 'open' | 'closed' | 'failed' | 'ended'>('loading');
  const [failure, setFailure] = useState('');
  const session = useRef<TermSession | null>(null);
  // Bumped to start a new session in this pane.
  const [generation, setGeneration] = useState(0);
  // Whether the side's shell was seen running while this pane's session was open.
  const sawRunning = useRef(false);
  useEffect(() => {
    if (status !== 'open') return;
    if (props.running) { sawRunning.current = true; return; }
    if (!sawRunning.current) return;
    session.current?.end();
    setStatus('ended');
  }, [props.running, status]);

  useEffect(() => {
    let gone = false;
    const loaded = loadTerminal();
    loaded.then((m) => {
      if (gone) return;
      setStatus('connecting');
      sawRunning.current = false;
      session.current = m.startTerminal(host.current!, props.api, props.side, {
        // A session that ended stays ended when its socket closes.
        onStatus: (s) => setStatus((was) => (was === 'ended' ? was : s)), onCommand: () => onCommand.current?.(),
      });
    }, (e) => {
      if (gone) return;
      // Hiding and showing the terminal again tries the load again.
      setFailure(`The terminal could not be loaded: ${(e as Error).message}`);
      setStatus('failed');
    });
    return () => { gone = true; session.current?.dispose(); session.current = null; };
  }, [props.side, generation]);

  return (
    <div class={'terminal-pane' + (props.expanded ? ' expanded' : '')} data-terminal={props.side}>
      <div class="term-head">
        <Icon name="terminal" size={14} />
        <span>Terminal · {props.side}</span>
        <span class={'term-status ' + status}>{status === 'open' ? 'connected' : status === 'ended' ? 'session ended' : status}</span>
        <span class="spacer" />
        {status === 'ended' && (
          <button class="btn term-restart" onMouseDown={(e) => e.preventDefault()}
            onClick={() => { setStatus('loading'); setGeneration((g) => g + 1); }}>New session</button>
        )}
        {/* The head buttons never keep the focus: keys typed after them belong to the shell. */}
        <button class="icon-btn" title={props.expanded ? 'Collapse' : 'Expand'} onMouseDown={(e) => e.preventDefault()}
          onClick={() => { props.onExpand(); requestAnimationFrame(() => session.current?.focus()); }}>
          <Icon name={props.expanded ? 'minimize' : 'maximize'} size={14} />
        </button>
        <button class="icon-btn" title="Hide terminal (Ctrl+O)" onClick={props.onClose}><Icon name="close" size={14} /></button>
      </div>
      {failure && <div class="term-failure" role="alert">{failure}</div>}
      {status === 'ended' && <div class="term-ended" role="status">The shell has ended. What is typed here now goes nowhere.</div>}
      <div class="term-host" ref={host} />
    </div>
  );
}
