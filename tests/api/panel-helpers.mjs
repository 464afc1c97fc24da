// Small helpers for driving the two panels of a running server (see harness.mjs).
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { EventLog } from '../support/event-log.mjs';
import { startServer } from './harness.mjs';

// A condition wait, not a time measurement: the deadline only keeps a broken server from hanging the run.
const DEADLINE_MS = 15000;

export async function state(s, side) {
  const r = await s.fetch(`/api/panel/${side}/state`);
  assert.equal(r.status, 200);
  return r.json();
}

// POSTs a JSON body and returns [status, text].
export async function post(s, path, body = {}) {
  const r = await s.postJson(path, body);
  return [r.status, await r.text()];
}

export async function postOk(s, path, body = {}) {
  const [status, text] = await post(s, path, body);
  assert.equal(status, 200, `${path}: ${text}`);
  assert.equal(text, '{"ok":true}');
}

export const names = (st) => st.entries.map((e) => e.name);

// Opens the panel on a native folder of the test machine.
export const openFolder = (s, side, folder) => postOk(s, `/api/panel/${side}/activate`, { key: folder });

// Polls the panel state until pred holds.
export async function waitState(s, side, pred, what = 'panel state') {
  const end = Date.now() + DEADLINE_MS;
  for (;;) {
    const st = await state(s, side);
    if (pred(st)) return st;
    if (Date.now() > end) assert.fail(`${what} never reached; last: ${JSON.stringify(st)}`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
}

// Listens on /api/ws; keeps the newest frames, raw text and parsed, each numbered in arrival order.
export async function listen(s) {
  const ws = new WebSocket(`ws://127.0.0.1:${s.port}/api/ws`);
  const log = new EventLog({ keep: 256, parse: true });
  ws.onmessage = (m) => log.add(m.data);
  ws.onclose = () => log.close();
  await new Promise((ok, fail) => {
    ws.onopen = ok;
    ws.onerror = fail;
  });
  return {
    // The held frames, oldest first.
    get frames() { return log.frames; },
    // The held frames numbered `mark` or later.
    since: (mark) => log.frames.filter((f) => f.seq >= mark),
    mark: () => log.mark(),
    // The first frame numbered `from` or later whose parsed event satisfies pred (within `ms`).
    next: (pred, from = 0, what = 'event', ms = DEADLINE_MS) => log.next((f) => pred(f.json), from, ms, what),
    close: () => ws.close(),
  };
}

// One server and its event socket for a whole test file: started before its tests, stopped after them.
// `set` receives both once they are up.
export function serverForFile(set, options) {
  let s;
  let ws;
  before(async () => {
    s = await startServer(options);
    ws = await listen(s);
    set(s, ws);
  });
  after(async () => {
    ws?.close();
    await s?.stop();
  });
}

export const panelUpdated = (side) => (e) => e.event === 'panel_updated' && e.side === side;

// Opens a folder and waits until its own listing event has arrived, so that later marks see only later events.
export async function openSettled(s, ws, side, folder) {
  const mark = ws.mark();
  await openFolder(s, side, folder);
  await ws.next((e) => panelUpdated(side)(e) && e.state.path === folder, mark, `opening of ${folder}`);
}
