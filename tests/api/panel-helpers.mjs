// Small helpers for driving the two panels of a running server (see harness.mjs).
import assert from 'node:assert/strict';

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

// Listens on /api/ws and keeps every frame, raw text and parsed, in arrival order.
export async function listen(s) {
  const ws = new WebSocket(`ws://127.0.0.1:${s.port}/api/ws`);
  const frames = [];
  const waiters = new Set();
  ws.onmessage = (m) => {
    frames.push({ raw: m.data, json: JSON.parse(m.data) });
    for (const w of waiters) w();
  };
  await new Promise((ok, fail) => {
    ws.onopen = ok;
    ws.onerror = fail;
  });
  return {
    frames,
    mark: () => frames.length,
    // The first frame at or after index `from` that satisfies pred.
    async next(pred, from = 0, what = 'event') {
      const find = () => frames.slice(from).find((f) => pred(f.json));
      let hit = find();
      if (hit) return hit;
      await new Promise((ok, fail) => {
        const timer = setTimeout(() => {
          waiters.delete(check);
          fail(new Error(`no ${what}; frames: ${frames.map((f) => f.raw.slice(0, 200)).join('\n')}`));
        }, DEADLINE_MS);
        const check = () => {
          hit = find();
          if (hit) {
            clearTimeout(timer);
            waiters.delete(check);
            ok();
          }
        };
        waiters.add(check);
      });
      return hit;
    },
    close: () => ws.close(),
  };
}

export const panelUpdated = (side) => (e) => e.event === 'panel_updated' && e.side === side;

// Opens a folder and waits until its own listing event has arrived, so that later marks see only later events.
export async function openSettled(s, ws, side, folder) {
  const mark = ws.mark();
  await openFolder(s, side, folder);
  await ws.next((e) => panelUpdated(side)(e) && e.state.path === folder, mark, `opening of ${folder}`);
}
