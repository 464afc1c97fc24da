// Memory of an archive that changes while it is browsed: a zip of 100,000 small members is entered, then
// left, changed on disk (its time moved on) and entered again, REOPENS times, then left for good. After
// each step: the server's resident memory (VmRSS) and what its allocator holds in use (GET /api/bench/malloc,
// so `varnolt-webserver-bench` builds only). This build and an earlier one (VARNOLT_BASE_BIN) in one run.
// Usage: VARNOLT_BIN=build-bench/varnolt-webserver-bench [VARNOLT_BASE_BIN=...] node bench/archive-reopen.mjs
//   BENCH_MEMBERS (default 100000), BENCH_REOPENS (default 8)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, utimesSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { benchServer } from './events.mjs';

const MEMBERS = Number(process.env.BENCH_MEMBERS ?? 100000);
const REOPENS = Number(process.env.BENCH_REOPENS ?? 8);
const BIN = resolve(process.env.VARNOLT_BIN ?? join(import.meta.dirname, '..', 'build-bench', 'varnolt-webserver-bench'));
const BASE = process.env.VARNOLT_BASE_BIN && resolve(process.env.VARNOLT_BASE_BIN);
const log = (...a) => console.error('archive-reopen:', ...a);
const MB = (kib) => (kib / 1024).toFixed(1);

const work = mkdtempSync(join(tmpdir(), 'varnolt-archive-reopen-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const zip = join(work, 'members.zip');
execFileSync('python3', ['-c', `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(int(sys.argv[2])):
        z.writestr(f'm{i:06d}.txt', f'member {i}\\n')
`, zip, String(MEMBERS)]);

const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

async function measure(tag, bin) {
  const b = await benchServer(bin, tag, { log });
  const { s } = b;
  const inUse = async () => (await (await s.fetch('/api/bench/malloc')).json()).in_use / 1024;
  const point = async () => ({ rss: rssKiB(s.pid), heap: await inUse() });
  const enter = async () => {
    const done = b.event('left');
    await b.post('/api/panel/left/enter', { name: 'members.zip' });
    await done;
  };
  const up = async () => {
    const done = b.event('left');
    await b.post('/api/panel/left/up', {});
    await done;
  };
  try {
    await b.open('left', work);
    const idle = await point();
    await enter();
    const opened = await point();
    const reopened = [];
    let time = Date.now() / 1000;
    for (let i = 0; i < REOPENS; i++) {
      await up();
      time += 60;
      utimesSync(zip, time, time);  // changed on disk: another version
      await enter();
      reopened.push(await point());
    }
    await up();
    const left = await point();
    return { tag, idle, opened, reopened, left };
  } finally {
    await b.stop();
  }
}

const runs = [await measure('after', BIN), ...(BASE ? [await measure('before', BASE)] : [])];
console.log(`load average ${loadavg()[0].toFixed(1)}; a zip of ${MEMBERS} members entered, then left, changed and entered ` +
  `again ${REOPENS} times, then left; resident (VmRSS) / allocator in use, MB`);
console.log(`| build | idle | entered | after ${REOPENS} changes and entries | left |`);
console.log('| --- | --- | --- | --- | --- |');
for (const r of runs) {
  const cell = (p) => `${MB(p.rss)} / ${MB(p.heap)}`;
  log(r.tag, 'each entry:', r.reopened.map(cell).join(', '));
  console.log(`| ${r.tag} | ${cell(r.idle)} | ${cell(r.opened)} | ${cell(r.reopened.at(-1))} | ${cell(r.left)} |`);
}
