// Side-by-side measurements for bench/run: starts our server and the peers on free loopback ports,
// runs the same work on each, and prints one table of medians and ratios (ours / peer).
// Expects the environment bench/run sets: VARNOLT_BIN, BENCH_DATA, BENCH_OUT, BENCH_GBENCH (folder of
// the Google Benchmark executables), CLOUDCMD (its entry script, optional).
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { connect, createServer } from 'node:net';
import { cpus, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createRequire } from 'node:module';
import { startFtp } from '../tests/support/ftp-server.mjs';

const BIN = process.env.VARNOLT_BIN;
const DATA = process.env.BENCH_DATA;
const OUT = process.env.BENCH_OUT ?? join(DATA, '..', 'results');
const GBENCH = process.env.BENCH_GBENCH;
const CLOUDCMD = process.env.CLOUDCMD;
const QUICK = process.env.BENCH_QUICK === '1';
const DIR10K = join(DATA, 'files10k');
const BIG = join(DATA, 'big50m.bin');
const ZIP = join(DATA, 'files10k.zip');
const TGZ = join(DATA, 'files10k.tar.gz');
const MEMBER = 'f05000.txt';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (...a) => console.error('bench:', ...a);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// ---------------------------------------------------------------- processes

const started = [];
function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}
async function waitHttp(port, path, child, what) {
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`${what} exited: ${child.output}`);
    try {
      const r = await request(port, 'GET', path);
      if (r.status < 500) return;
    } catch { /* not up yet */ }
    await sleep(100);
  }
  throw new Error(`${what} did not answer on ${port}: ${child.output}`);
}
function launch(cmd, args, env, what) {
  const child = spawn(cmd, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => (child.output = (child.output + d).slice(-4000)));
  child.stderr.on('data', (d) => (child.output = (child.output + d).slice(-4000)));
  child.what = what;
  started.push(child);
  return child;
}
let stopping = false;
function stopAll() {
  stopping = true;
  for (const c of started) if (c.exitCode === null) c.kill('SIGKILL');
}
process.on('exit', stopAll);
process.on('SIGINT', () => process.exit(130));

function status(pid) {
  let text;
  try { text = readFileSync(`/proc/${pid}/status`, 'utf8'); } catch { return null; }
  const kib = (k) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(text)?.[1] ?? NaN);
  return { rss: kib('VmRSS') / 1024, hwm: kib('VmHWM') / 1024 };
}
// Resident memory of a process and its children (cloudcmd runs in node; rclone is one process).
function treeRss(pid) {
  let total = status(pid)?.rss ?? 0;
  try {
    for (const c of readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean)) total += treeRss(Number(c));
  } catch { /* gone */ }
  return total;
}

// ---------------------------------------------------------------- HTTP

const agents = new Map();
function agentFor(key) {
  if (!agents.has(key)) agents.set(key, new http.Agent({ keepAlive: true, maxSockets: 1 }));
  return agents.get(key);
}
// One request; the body is counted, not kept, unless `keep` is set.
// The server closes a kept-alive connection after 5 s idle, and the peers' runs leave ours idle that long: a
// request that went out on such a connection never reached the server, so it goes once more on a new one.
function request(...args) {
  return requestOnce(...args).catch((e) => {
    if (e.reused && (e.code === 'ECONNRESET' || e.code === 'EPIPE')) return requestOnce(...args);
    throw e;
  });
}
function requestOnce(port, method, path, { body, headers = {}, agent, keep = false } = {}) {
  return new Promise((ok, fail) => {
    const h = { ...headers };
    if (body !== undefined) {
      h['content-type'] ??= 'application/json';
      h['content-length'] = Buffer.byteLength(body);
    }
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: h, agent: agent ?? false }, (res) => {
      let bytes = 0;
      const chunks = [];
      res.on('data', (c) => {
        bytes += c.length;
        if (keep) chunks.push(c);
      });
      res.on('end', () => ok({ status: res.statusCode, bytes, body: keep ? Buffer.concat(chunks).toString() : '' }));
      res.on('error', fail);
    });
    req.on('error', (e) => {
      e.reused = req.reusedSocket;
      fail(e);
    });
    req.end(body);
  });
}
async function must(p, statuses = [200]) {
  const r = await p;
  if (!statuses.includes(r.status)) throw new Error(`status ${r.status} ${r.body ?? ''}`);
  return r;
}

// Runs `fn` repeatedly (sequentially) for about `budget` ms, at least `min` and at most `max` times;
// returns the median time in ms.
async function timeIt(fn, { min = 5, max = 50, budget = QUICK ? 1500 : 5000, warm = 2 } = {}) {
  for (let i = 0; i < warm; i++) await fn();
  const times = [];
  const end = performance.now() + budget;
  while (times.length < max && (times.length < min || performance.now() < end)) {
    const t = performance.now();
    await fn();
    times.push(performance.now() - t);
  }
  return median(times);
}
// `clients` concurrent loops of `fn` for `seconds`: median latency (ms) and completed rounds per second.
async function concurrent(fn, clients, seconds = QUICK ? 2 : 5) {
  const lat = [];
  let stop = false;
  const loop = async (i) => {
    while (!stop) {
      const t = performance.now();
      await fn(i);
      lat.push(performance.now() - t);
    }
  };
  const t0 = performance.now();
  const loops = Array.from({ length: clients }, (_, i) => loop(i));
  await sleep(seconds * 1000);
  stop = true;
  await Promise.all(loops);
  return { median: median(lat), rate: lat.length / ((performance.now() - t0) / 1000) };
}
// wrk with 8 connections: requests/s and median latency in ms.
function wrk(url, { method = 'GET', body, connections = 8, seconds = QUICK ? 3 : 10 } = {}) {
  const args = [`-t${Math.min(4, connections)}`, `-c${connections}`, `-d${seconds}s`, '--timeout', '30s', '--latency'];
  let script;
  if (method !== 'GET') {
    script = join(OUT, `wrk-${process.pid}.lua`);
    writeFileSync(script, `wrk.method = "${method}"\nwrk.body = ${JSON.stringify(body ?? '')}\nwrk.headers["Content-Type"] = "application/json"\n`);
    args.push('-s', script);
  }
  const out = execFileSync('wrk', [...args, url], { encoding: 'utf8' });
  if (script) rmSync(script, { force: true });
  const rps = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? NaN);
  const m = /50%\s+([\d.]+)(us|ms|s)\b/.exec(out);
  const p50 = m ? Number(m[1]) * { us: 0.001, ms: 1, s: 1000 }[m[2]] : NaN;
  const non2xx = Number(/Non-2xx or 3xx responses:\s+(\d+)/.exec(out)?.[1] ?? 0);
  const errors = /Socket errors: (.*)/.exec(out)?.[1];
  if (non2xx || errors) log(`wrk ${url}: ${non2xx} non-2xx, socket errors ${errors ?? 'none'}`);
  return { rps, p50 };
}
// Medians (ms) of the Google Benchmark cases of one executable that match `filter`.
function gb(exe, filter) {
  const p = join(GBENCH, exe);
  if (!existsSync(p)) return {};
  const out = execFileSync(p, [`--benchmark_filter=${filter}`, '--benchmark_format=json', `--benchmark_min_time=${QUICK ? 0.1 : 0.5}`], { encoding: 'utf8', maxBuffer: 1 << 26 });
  const r = {};
  for (const b of JSON.parse(out).benchmarks) r[b.name] = b.real_time * { ns: 1e-6, us: 1e-3, ms: 1, s: 1000 }[b.time_unit];
  return r;
}
// hyperfine's median of a shell command, in ms.
function hyperfine(cmd) {
  const json = join(OUT, `hf-${process.pid}.json`);
  execFileSync('hyperfine', ['-N', '--warmup', '3', '--min-runs', QUICK ? '5' : '20', '--export-json', json, '--style', 'none', cmd],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const r = JSON.parse(readFileSync(json, 'utf8')).results[0];
  rmSync(json, { force: true });
  return r.median * 1000;
}

// ---------------------------------------------------------------- WebSocket fan-out

async function openEvents(port) {
  const socket = await new Promise((ok, fail) => {
    const s = connect(port, '127.0.0.1', () => ok(s));
    s.once('error', fail);
  });
  const key = randomBytes(16).toString('base64');
  socket.write(`GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  const ws = { socket, onText: () => {} };
  let buf = Buffer.alloc(0);
  let upgraded = false;
  await new Promise((ok, fail) => {
    socket.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!buf.subarray(0, 12).toString().startsWith('HTTP/1.1 101')) return fail(new Error('no upgrade'));
        upgraded = true;
        buf = buf.subarray(end + 4);
        ok();
      }
      for (;;) {
        if (buf.length < 2) break;
        let len = buf[1] & 0x7f;
        let off = 2;
        if (len === 126) { if (buf.length < 4) break; len = buf.readUInt16BE(2); off = 4; }
        else if (len === 127) { if (buf.length < 10) break; len = Number(buf.readBigUInt64BE(2)); off = 10; }
        if (buf.length < off + len) break;
        if ((buf[0] & 0x0f) === 1) ws.onText(buf.subarray(off, off + len).toString(), performance.now());
        buf = buf.subarray(off + len);
      }
    });
    socket.once('error', fail);
    socket.once('close', () => fail(new Error('closed')));
  });
  return ws;
}

// ---------------------------------------------------------------- servers

async function startOurs() {
  const root = mkdtempSync(join(tmpdir(), 'varnolt-bench-'));
  for (const d of ['home', 'config']) mkdirSync(join(root, d));
  const port = await freePort();
  const child = launch(BIN, [String(port)], { HOME: join(root, 'home'), XDG_CONFIG_HOME: join(root, 'config'), VARNOLT_DRIVES: `C=${DATA}`, TZ: 'UTC' }, 'varnolt');
  child.on('exit', (code, signal) => !stopping && log(`our server exited (${code ?? signal}): ${child.output.slice(-1500)}`));
  await waitHttp(port, '/api/health', child, 'varnolt-webserver');
  return { port, pid: child.pid, root };
}
async function startCloudcmd() {
  if (!CLOUDCMD || !existsSync(CLOUDCMD)) return null;
  const home = mkdtempSync(join(tmpdir(), 'cloudcmd-bench-'));
  const port = await freePort();
  const child = launch(process.execPath, [CLOUDCMD, '--no-auth', '--root', '/', '--port', String(port), '--no-open', '--no-console', '--no-terminal', '--no-contact', '--no-config-dialog', '--no-show-config'],
    { HOME: home, IP: '127.0.0.1', NODE_ENV: 'production' }, 'cloudcmd');
  await waitHttp(port, '/api/v1/fs/tmp/', child, 'cloudcmd');
  return { port, pid: child.pid };
}
async function startRclone(kind) {
  if (spawnSync('rclone', ['version']).status !== 0) return null;
  const port = await freePort();
  const home = mkdtempSync(join(tmpdir(), 'rclone-bench-'));
  const args = kind === 'rcd'
    ? ['rcd', '--rc-addr', `127.0.0.1:${port}`, '--rc-no-auth']
    : ['serve', 'http', '/', '--addr', `127.0.0.1:${port}`, '--read-only'];
  const child = launch('rclone', [...args, '--config', join(home, 'rclone.conf')], { HOME: home }, `rclone ${kind}`);
  await waitHttp(port, '/', child, `rclone ${kind}`);
  return { port, pid: child.pid };
}

// ---------------------------------------------------------------- table

const rows = [];
// value: number; unit: 'ms' (lower is better) or '/s' (higher is better).
function row(work, unit, ours, peers = {}, target = '', met = undefined, note = '') {
  rows.push({ work, unit, ours, peers, target, met, note });
  log(`${work}: ours ${fmt(ours, unit)}`, Object.entries(peers).map(([k, v]) => `${k} ${fmt(v, unit)}`).join(', '));
}
function fmt(v, unit) {
  if (v === undefined || v === null || Number.isNaN(v)) return '–';
  if (unit === '/s') return `${v >= 1000 ? Math.round(v).toLocaleString('en-US') : v.toFixed(1)}/s`;
  if (unit === 'MB') return `${v.toFixed(1)} MB`;
  if (unit === 'KB') return `${Math.round(v)} KB`;
  return v >= 100 ? `${Math.round(v)} ms` : v >= 1 ? `${v.toFixed(2)} ms` : `${(v * 1000).toFixed(0)} µs`;
}
function cell(r, peer) {
  const v = r.peers[peer];
  if (v === undefined || v === null || Number.isNaN(v)) return '';
  const ratio = r.ours / v;
  return `${fmt(v, r.unit)} (${ratio >= 10 ? ratio.toFixed(0) : ratio >= 0.1 ? ratio.toFixed(2) : ratio.toFixed(3)}×)`;
}
function table() {
  const peers = ['cloudcmd', 'rclone', 'floor'];
  const lines = [
    `cores: ${cpus().length} · load average at start: ${startLoad} · ${new Date().toISOString().slice(0, 16)}Z · medians; (×) = ours / peer`,
    '',
    '| work | ours | cloudcmd 18.8.11 | rclone | floor | target | met |',
    '| --- | --- | --- | --- | --- | --- | --- |',
  ];
  for (const r of rows) {
    lines.push(`| ${r.work} | ${fmt(r.ours, r.unit)} | ${peers.map((p) => cell(r, p)).join(' | ')} | ${r.target} | ${r.met === undefined ? '' : r.met ? 'yes' : '**no**'}${r.note ? ` (${r.note})` : ''} |`);
  }
  return lines.join('\n');
}
const startLoad = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// ---------------------------------------------------------------- work

async function main() {
  mkdirSync(OUT, { recursive: true });
  const ours = await startOurs();
  if (process.env.BENCH_ONLY === 'ftp') {
    await ftpRows(ours.port, agentFor('ours'));
    console.log(table());
    stopAll();
    rmSync(ours.root, { recursive: true, force: true });
    return;
  }
  await sleep(500);
  const idle = status(ours.pid).rss;
  const cc = await startCloudcmd().catch((e) => (log(`cloudcmd not measured: ${e.message}`), null));
  const rcd = await startRclone('rcd').catch((e) => (log(`rclone rcd not measured: ${e.message}`), null));
  const rsh = await startRclone('http').catch((e) => (log(`rclone serve http not measured: ${e.message}`), null));
  await sleep(1000);
  const peerIdle = { cloudcmd: cc && treeRss(cc.pid), rclone: rsh && status(rsh.pid).rss };

  const P = ours.port;
  const A = agentFor('ours');
  const enc = (p) => p.split('/').map(encodeURIComponent).join('/');
  const activate = (key, agent = A) => must(request(P, 'POST', '/api/panel/left/activate', { body: JSON.stringify({ key }), agent }));
  const state = (agent = A, side = 'left') => must(request(P, 'GET', `/api/panel/${side}/state`, { agent }));
  const ccList = (agent) => must(request(cc.port, 'GET', `/api/v1/fs${enc(DIR10K)}/`, { agent }));
  const rcdList = (agent) => must(request(rcd.port, 'POST', '/operations/list', { body: JSON.stringify({ fs: '/', remote: DIR10K.slice(1) }), agent }));
  const rshList = (agent) => must(request(rsh.port, 'GET', `${enc(DIR10K)}/`, { agent }));

  // Listing the 10,000-file folder.
  const lsla = hyperfine(`ls -la ${DIR10K}`);
  const ccA = cc && agentFor('cc'), rcdA = rcd && agentFor('rcd'), rshA = rsh && agentFor('rsh');
  const list1 = await timeIt(async () => { await activate(DIR10K); await state(); });
  const peers1 = {
    cloudcmd: cc && (await timeIt(() => ccList(ccA), { max: 20 })),
    rclone: rcd && (await timeIt(() => rcdList(rcdA), { max: 30 })),
    floor: lsla,
  };
  const vsLs = list1 <= lsla;
  const vsCc = cc ? peers1.cloudcmd / list1 : NaN;
  row('list 10,000 files: activate + state, 1 client', 'ms', list1, peers1, '≤ ls -la; ≥10× faster than cloudcmd',
    vsLs && vsCc >= 10, `ls -la ${vsLs ? 'met' : 'missed'}; ${vsCc.toFixed(1)}× faster than cloudcmd`);
  if (rsh) row('  rclone serve http listing page, same folder', 'ms', list1, { rclone: await timeIt(() => rshList(rshA), { max: 30 }) });
  // The floor of the state rows: the same reply bytes, kept once, sent again by the same server without
  // asking the panels (GET /api/bench/state-bytes, served by varnolt-webserver-bench only).
  await must(request(P, 'POST', '/api/bench/state-bytes', { body: '{}', agent: A }));
  const kept = await state();
  const floorBytes = () => must(request(P, 'GET', '/api/bench/state-bytes', { agent: A }));
  const sameBytes = (await floorBytes()).bytes === kept.bytes;
  if (!sameBytes) log('the kept state bytes differ in size from the state reply');
  const floor1 = await timeIt(floorBytes);
  // Listing floor: readdir and one fstatat per entry of a 10,050-entry folder, in process.
  const listFloor = GBENCH && gb('bench_local_list_bench', 'BM_readdir_fstatat').BM_readdir_fstatat;
  if (listFloor) {
    const floor = listFloor + floor1;
    row('list 10,000 files: activate + state, 1 client, against its floor', 'ms', list1, { floor }, '≤ 1.5× floor',
      list1 <= 1.5 * floor, `floor = readdir + fstatat ${listFloor.toFixed(1)} ms + the same bytes sent ${floor1.toFixed(2)} ms`);
  }
  const state1 = await timeIt(() => state());
  row('GET state of 10,000 entries, 1 client', 'ms', state1, { floor: floor1 }, '', undefined, 'floor: the same bytes pre-serialised');

  const agents8 = Array.from({ length: 8 }, () => new http.Agent({ keepAlive: true, maxSockets: 1 }));
  const ours8 = await concurrent((i) => activate(DIR10K, agents8[i]).then(() => state(agents8[i])), 8);
  const cc8 = cc && (await concurrent((i) => ccList(agents8[i]), 8));
  const rcd8 = rcd && (await concurrent((i) => rcdList(agents8[i]), 8));
  row('list 10,000 files: activate + state, 8 clients (median latency)', 'ms', ours8.median, { cloudcmd: cc8?.median, rclone: rcd8?.median });
  row('list 10,000 files: activate + state, 8 clients (throughput)', '/s', ours8.rate, { cloudcmd: cc8?.rate, rclone: rcd8?.rate });
  await activate(DIR10K);
  const stateW = wrk(`http://127.0.0.1:${P}/api/panel/left/state`);
  const floorW = wrk(`http://127.0.0.1:${P}/api/bench/state-bytes`);
  const ccW = cc && wrk(`http://127.0.0.1:${cc.port}/api/v1/fs${enc(DIR10K)}/`);
  row('GET state of 10,000 entries, 8 clients (wrk)', '/s', stateW.rps, { cloudcmd: ccW?.rps, floor: floorW.rps },
    '≥ 1,000/s and ≥ ½ floor', stateW.rps >= 1000 && 2 * stateW.rps >= floorW.rps, 'floor: the same bytes pre-serialised');

  // Archives: mount from the containing folder, list, read one member.
  const listArchive = (name) => async () => {
    await activate(DATA);
    await must(request(P, 'POST', '/api/panel/left/enter', { body: JSON.stringify({ name }), agent: A }));
    await state();
  };
  const zipList = await timeIt(listArchive('files10k.zip'), { max: 30 });
  const unzipL = hyperfine(`unzip -l ${ZIP}`);
  row('list zip of 10,000 members (enter + state)', 'ms', zipList, { floor: unzipL }, '≤ unzip -l', zipList <= unzipL);
  const tgzList = await timeIt(listArchive('files10k.tar.gz'), { max: 30 });
  row('list tar.gz of 10,000 members (enter + state)', 'ms', tgzList, { floor: hyperfine(`tar -tvzf ${TGZ}`) });
  await listArchive('files10k.zip')();
  const memberPath = `/api/panel/left/file?path=${encodeURIComponent(`${ZIP}/${MEMBER}`)}`;
  const memberRead = await timeIt(async () => must(request(P, 'GET', memberPath, { agent: A })), { max: 200 });
  row('read one zip member over HTTP (archive mounted)', 'ms', memberRead, { floor: hyperfine(`unzip -p ${ZIP} ${MEMBER}`) });

  // The Google Benchmark cases of the providers (in-process, no HTTP).
  if (GBENCH) {
    const local = gb('bench_local_list_bench', '.*');
    if (local.BM_list_local_directory) {
      row('list_local_directory, 10,050 entries (in process)', 'ms', local.BM_list_local_directory, { floor: local.BM_ls_la }, 'well under ls -la', local.BM_list_local_directory < local.BM_ls_la / 2);
      row('local provider list_dir, same folder (in process)', 'ms', local.BM_local_provider_list_dir, { floor: local.BM_ls_la });
    }
    const arc = gb('bench_archive_bench', '.*');
    const listZip = arc.BM_ListZip10k;
    if (listZip) {
      row('archive provider: list zip of 10,000 (in process)', 'ms', listZip, { floor: arc.BM_UnzipList }, '≤ unzip -l', listZip <= arc.BM_UnzipList);
      const reads = Object.entries(arc).filter(([k]) => k.startsWith('BM_ReadMemberLoaded'));
      for (const [k, v] of reads) row(`archive provider: read member ${k.split('/')[1] ?? ''} (loaded, in process)`, 'ms', v, {}, '< 1 ms', v < 1);
    }
  }

  // Byte ranges and the full stream of the 50 MB file.
  await activate(DATA);
  const streamPath = `/api/panel/left/file/stream?path=${encodeURIComponent(BIG)}`;
  const range = { range: `bytes=${40 << 20}-${(41 << 20) - 1}` };
  const oursRange = await timeIt(async () => {
    const r = await must(request(P, 'GET', streamPath, { headers: range, agent: A }), [206]);
    if (r.bytes !== 1 << 20) throw new Error(`range gave ${r.bytes} bytes`);
  }, { max: 50 });
  const rshRange = rsh && (await timeIt(() => must(request(rsh.port, 'GET', enc(BIG), { headers: range, agent: rshA }), [206]), { max: 50 }));
  // cloudcmd answers a Range with the whole file (200): no figure to set beside ours.
  const ccRange = cc && (await timeIt(() => must(request(cc.port, 'GET', `/fs${enc(BIG)}`, { headers: range, agent: ccA }), [206]), { max: 30 }).catch(() => undefined));
  row('Range 1 MB at offset 40 MB of 50 MB', 'ms', oursRange, { cloudcmd: ccRange, rclone: rshRange }, '≤ 2× rclone serve http',
    rsh ? oursRange <= 2 * rshRange : undefined, cc && ccRange === undefined ? 'cloudcmd ignores Range' : '');
  const oursFull = await timeIt(() => must(request(P, 'GET', streamPath, { agent: A })), { max: 20 });
  const rshFull = rsh && (await timeIt(() => must(request(rsh.port, 'GET', enc(BIG), { agent: rshA })), { max: 20 }));
  const ccFull = cc && (await timeIt(() => must(request(cc.port, 'GET', `/fs${enc(BIG)}`, { agent: ccA })), { max: 20 }).catch(() => undefined));
  row('full 50 MB stream', 'ms', oursFull, { cloudcmd: ccFull, rclone: rshFull }, '', undefined, `${(50 / (oursFull / 1000)).toFixed(0)} MB/s`);

  await ftpRows(P, A);

  // Health with 8 clients; rclone rcd's no-op as the nearest peer.
  const health = wrk(`http://127.0.0.1:${P}/api/health`);
  const noop = rcd && wrk(`http://127.0.0.1:${rcd.port}/rc/noop`, { method: 'POST', body: '{}' });
  row('GET /api/health, 8 clients (wrk)', '/s', health.rps, { rclone: noop?.rps }, '≥ 100,000/s', health.rps >= 100000);
  row('  median latency of the above', 'ms', health.p50, { rclone: noop?.p50 });

  // The page and its asset.
  const js = await must(request(P, 'GET', '/webui/bundle.js', { agent: A }));
  const css = await must(request(P, 'GET', '/webui/style.css', { agent: A }));
  const assetKB = (js.bytes + css.bytes) / 1000;
  row('web asset (script + style sheet)', 'KB', assetKB, {}, '< 700 KB', assetKB < 700);

  // Memory.
  const loaded = status(ours.pid) ?? { rss: NaN, hwm: NaN };
  row('idle resident memory', 'MB', idle, { cloudcmd: peerIdle.cloudcmd, rclone: peerIdle.rclone }, '< 15 MB', idle < 15);
  // Bound: idle plus the largest listing (the 10,000-entry state reply), twice.
  const memBound = 2 * (idle + kept.bytes / 1e6);
  row('resident memory after the work above (now / peak)', 'MB', loaded.rss, {}, `≤ 2 × (idle + largest listing) = ${memBound.toFixed(0)} MB`,
    loaded.rss <= memBound, `peak ${loaded.hwm.toFixed(1)} MB`);

  // The page in a browser (it opens the event socket too).
  const tti = await pageInteractive(P).catch((e) => (log(`page timing failed: ${e.message.split('\n')[0]}`), NaN));
  row('page interactive on loopback (goto → first entry row)', 'ms', tti, {}, '≤ 300 ms', tti <= 300, Number.isNaN(tti) ? 'not measured' : '');

  // A panel change reaching 100 event clients.
  try {
    const small = [join(DATA, 'small-a'), join(DATA, 'small-b')];
    const clients = await Promise.all(Array.from({ length: 100 }, () => openEvents(P)));
    await sleep(300);
    const fan = [];
    const first = [];
    const reply = [];
    for (let round = 0; round < (QUICK ? 10 : 30); round++) {
      const got = [];
      const all = new Promise((ok) => {
        for (const ws of clients) ws.onText = (text, t) => {
          if (text.includes('"panel_updated"') && got.push(t) === clients.length) ok();
        };
      });
      const t0 = performance.now();
      await activate(small[round % 2]);
      reply.push(performance.now() - t0);
      await Promise.race([all, sleep(5000)]);
      if (got.length < clients.length) throw new Error(`only ${got.length} of 100 clients saw panel_updated`);
      fan.push(Math.max(...got) - t0);
      first.push(Math.min(...got) - t0);
      await sleep(20);
    }
    for (const ws of clients) ws.socket.destroy();
    const fanMs = median(fan);
    row('panel_updated reaching 100 event clients (from the request)', 'ms', fanMs, {}, '≤ 50 ms', fanMs <= 50,
      `first client ${median(first).toFixed(2)} ms, reply ${median(reply).toFixed(2)} ms`);
  } catch (e) {
    row('panel_updated reaching 100 event clients (from the request)', 'ms', NaN, {}, '≤ 50 ms', false,
      `not measured: ${status(ours.pid) ? e.message : 'the server died on the event sockets'}`);
  }

  const text = table();
  writeFileSync(join(OUT, 'last.md'), text + '\n');
  console.log(text);
  stopAll();
  rmSync(ours.root, { recursive: true, force: true });
}

// The FTP provider against rclone and curl, all three on one pyftpdlib server over the bench data.
async function ftpRows(P, A) {
  let ftp;
  try {
    ftp = await startFtp({ root: DATA });
  } catch (e) {
    row('FTP: list 10,000 files', 'ms', NaN, {}, '', undefined, `not measured: ${e.message.split('\n')[0]}`);
    return;
  }
  try {
    const url = `ftp://${ftp.user}:${ftp.pass}@127.0.0.1:${ftp.port}`;
    const conn = { name: 'bench', protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass };
    const connect = (remote_path) => must(request(P, 'POST', '/api/connect', { body: JSON.stringify({ side: 'right', connection: { ...conn, remote_path } }), agent: A }));
    // Each of the three logs in afresh and lists the folder once.
    const oursList = await timeIt(async () => {
      await connect('/files10k');
      const st = await must(request(P, 'GET', '/api/panel/right/state', { agent: A, keep: true }));
      if (JSON.parse(st.body).entries.length !== 10000) throw new Error('FTP listing is not 10,000 entries');
    }, { max: 30 });
    const obscured = execFileSync('rclone', ['obscure', ftp.pass], { encoding: 'utf8' }).trim();
    const rcloneList = hyperfine(`rclone lsjson --config /dev/null :ftp,host=127.0.0.1,port=${ftp.port},user=${ftp.user},pass=${obscured}:files10k`);
    const curlList = hyperfine(`curl -s -o /dev/null ${url}/files10k/`);
    row('FTP: list 10,000 files (connect + state)', 'ms', oursList, { rclone: rcloneList, floor: curlList },
      '≤ rclone lsjson; ≤ 1.5× curl LIST', oursList <= rcloneList && oursList <= 1.5 * curlList, 'floor: curl LIST');

    await connect('/');
    const big = `/api/panel/right/file/stream?path=${encodeURIComponent('/big50m.bin')}`;
    const r = await must(request(P, 'GET', big, { agent: A }));
    if (r.bytes !== 50 << 20) throw new Error(`FTP stream gave ${r.bytes} bytes`);
    // Both sides read by curl: Node's client takes a 50 MB body far slower than curl and would be timed instead.
    const oursRead = hyperfine(`curl -s -o /dev/null http://127.0.0.1:${P}${big}`);
    const curlRead = hyperfine(`curl -s -o /dev/null ${url}/big50m.bin`);
    row('FTP: read 50 MB through the stream route', 'ms', oursRead, { floor: curlRead }, '≤ 1.3× curl', oursRead <= 1.3 * curlRead,
      'floor: curl RETR');
  } catch (e) {
    row('FTP rows', 'ms', NaN, {}, '', undefined, `not measured: ${e.message.split('\n')[0]}`);
  } finally {
    await ftp.stop();
  }
}

// Median time from navigation to the first entry row of the left panel, in fresh pages of headless Chromium.
async function pageInteractive(port) {
  const require = createRequire(resolve(import.meta.dirname, '..', 'web', 'package.json'));
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({ executablePath: process.env.VARNOLT_CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    await request(port, 'POST', '/api/panel/left/activate', { body: JSON.stringify({ key: join(DATA, 'small-a') }) });
    const times = [];
    for (let i = 0; i < (QUICK ? 3 : 7); i++) {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(`http://127.0.0.1:${port}/`, { waitUntil: 'commit' });
      await page.waitForSelector('[data-side="left"] .entry', { timeout: 10000 });
      times.push(await page.evaluate(() => performance.now()));  // since navigation start
      await context.close();
    }
    return median(times.slice(1));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  stopAll();
  process.exit(1);
});
