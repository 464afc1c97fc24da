// SFTP connections through the API against real sshd instances (a target and a jump host) on loopback:
// saving and opening a connection, entry and file operations, copies both ways, failure texts, the
// tunnel, and the side's terminal as an ssh session.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { freePort, startServer } from './harness.mjs';
import { openFolder, post, postOk, state, waitState } from './panel-helpers.mjs';
import { NEEDS_ROOT, handOver, isRoot, makeHostKey, startSshd, testUser, userFolder } from './sshd.mjs';
import { missingPeer } from '../support/peers.mjs';

const skip = missingPeer(!isRoot() && NEEDS_ROOT);
let target, jump, s;

before(async () => {
  if (skip) return;
  target = await startSshd();
  jump = await startSshd('AllowTcpForwarding yes');
  s = await startServer();
});
after(async () => {
  await s?.stop();
  await target?.stop();
  await jump?.stop();
});

const q = (p) => `?path=${encodeURIComponent(p)}`;
const bytes = (n, seed = 7) => {
  const b = Buffer.alloc(n);
  let x = seed;
  for (let i = 0; i < n; i++) b[i] = (x = (x * 1103515245 + 12345) >>> 0) >>> 24;
  return b;
};

function connection(name, extra = {}) {
  const u = testUser();
  return { name, protocol: 'sftp', host: '127.0.0.1', port: target.port, user: u.name, pass: u.password, ...extra };
}
const viaJump = () => {
  const u = testUser();
  return { use_tunnel: true, tunnel_host: '127.0.0.1', tunnel_port: jump.port, tunnel_user: u.name, tunnel_auth_type: 'key', tunnel_key_path: u.key };
};
const connect = (side, c) => post(s, '/api/connect', { side, connection: c });
const names = (st) => st.entries.map((e) => e.name).sort();

async function waitNames(side, want) {
  return waitState(s, side, (st) => JSON.stringify(names(st)) === JSON.stringify([...want].sort()), `${side} lists ${want}`);
}

test('a saved SFTP connection works like a local folder, with each way of logging in', { skip }, async () => {
  const u = testUser();
  const logins = {
    password: {},
    key: { pass: undefined, auth_type: 'key', key_path: u.key },
    'key with passphrase': { pass: undefined, auth_type: 'key', key_path: u.keyLocked, passphrase: u.passphrase },
    'through the jump host': viaJump(),
  };
  for (const [how, extra] of Object.entries(logins)) {
    const dir = userFolder('api');
    writeFileSync(`${dir}/hello.txt`, 'hello over sftp');
    writeFileSync(`${dir}/blob.bin`, bytes(300000));
    mkdirSync(`${dir}/tree/deep`, { recursive: true });
    writeFileSync(`${dir}/tree/deep/x`, 'x');
    handOver(dir);
    const name = `srv ${how}`;
    await postOk(s, '/api/connections', connection(name, { ...extra, remote_path: dir }));
    await postOk(s, '/api/panel/left/activate', { key: `net:${name}` });
    let st = await state(s, 'left');
    assert.deepEqual(names(st), ['blob.bin', 'hello.txt', 'tree'], how);

    await postOk(s, '/api/panel/left/mkdir', { name: 'made' });
    await waitNames('left', ['blob.bin', 'hello.txt', 'made', 'tree']);
    await postOk(s, '/api/panel/left/rename', { old_path: `${dir}/made`, new_name: 'renamed' });
    await waitNames('left', ['blob.bin', 'hello.txt', 'renamed', 'tree']);
    await postOk(s, '/api/panel/left/delete', { paths: [`${dir}/tree`, `${dir}/renamed`] });
    await waitNames('left', ['blob.bin', 'hello.txt']);
    assert.ok(!existsSync(`${dir}/tree`), how);

    const text = await (await s.fetch(`/api/panel/left/file${q(`${dir}/hello.txt`)}`)).json();
    assert.equal(text.content, 'hello over sftp', how);
    const put = await s.fetch('/api/panel/left/file', { method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ path: `${dir}/new.txt`, content: 'written' }) });
    assert.equal(put.status, 200, how);
    assert.equal(readFileSync(`${dir}/new.txt`, 'utf8'), 'written');

    const ranged = await s.fetch(`/api/panel/left/file/stream${q(`${dir}/blob.bin`)}`, { headers: { range: 'bytes=1000-1999' } });
    assert.equal(ranged.status, 206, how);
    assert.deepEqual(Buffer.from(await ranged.arrayBuffer()), bytes(300000).subarray(1000, 2000));
    const whole = await s.fetch(`/api/panel/left/file/stream${q(`${dir}/blob.bin`)}`);
    assert.deepEqual(Buffer.from(await whole.arrayBuffer()), bytes(300000), how);

    const up = await s.fetch(`/api/panel/left/upload${q(`${dir}/up.bin`)}`, { method: 'POST', body: bytes(70000, 3) });
    assert.equal(up.status, 200, how);
    assert.deepEqual(readFileSync(`${dir}/up.bin`), bytes(70000, 3));

    // Copy and move both ways between the SFTP panel and a local one.
    const local = userFolder('local');
    writeFileSync(`${local}/from-local.bin`, bytes(50000, 9));
    writeFileSync(`${local}/move-local.bin`, bytes(20000, 11));
    await openFolder(s, 'right', local);
    await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [`${dir}/blob.bin`] });
    await waitNames('right', ['blob.bin', 'from-local.bin', 'move-local.bin']);
    assert.deepEqual(readFileSync(`${local}/blob.bin`), bytes(300000));
    await postOk(s, '/api/panel/left/copy', { src_side: 'right', paths: [`${local}/from-local.bin`] });
    await waitState(s, 'left', (x) => names(x).includes('from-local.bin'));
    assert.deepEqual(readFileSync(`${dir}/from-local.bin`), bytes(50000, 9));
    await postOk(s, '/api/panel/left/move', { src_side: 'right', paths: [`${local}/move-local.bin`] });
    await waitState(s, 'left', (x) => names(x).includes('move-local.bin'));
    assert.deepEqual(readFileSync(`${dir}/move-local.bin`), bytes(20000, 11));
    await waitState(s, 'right', (x) => !names(x).includes('move-local.bin'));
    await postOk(s, '/api/panel/right/move', { src_side: 'left', paths: [`${dir}/up.bin`] });
    await waitState(s, 'right', (x) => names(x).includes('up.bin'));
    assert.deepEqual(readFileSync(`${local}/up.bin`), bytes(70000, 3));
    await waitState(s, 'left', (x) => !names(x).includes('up.bin'));
    assert.ok(!existsSync(`${dir}/up.bin`));
    rmSync(dir, { recursive: true, force: true });
    rmSync(local, { recursive: true, force: true });
  }
});

test('failures give their texts and never the password', { skip }, async () => {
  const u = testUser();
  const closed = await freePort();
  const cases = [
    [connection('bad', { pass: 'wrong' }), 'SSH Password Auth failed: [Session(-18)] '],
    [connection('bad', { pass: undefined, key_path: u.keyLocked, passphrase: 'wrong' }), 'SSH Key Auth failed: [Session('],
    [connection('bad', { port: closed }), 'TCP Connect: Connection refused (os error 111)'],
  ];
  for (const [c, prefix] of cases) {
    const [status, body] = await connect('left', c);
    assert.notEqual(status, 200, prefix);
    const text = JSON.parse(body).error;
    assert.ok(text.startsWith(prefix), `${prefix} / ${text}`);
    assert.ok(!text.includes(u.password));
  }
});

test('a changed host key refuses the connection and names host and key type', { skip }, async () => {
  const first = await startSshd();
  const port = first.port;
  const [status] = await connect('left', connection('tofu', { port }));
  assert.equal(status, 200);
  await first.stop();
  // A new server with a new key on the same port.
  const second = await startSshd('', port);
  try {
    const [again, body] = await connect('left', connection('tofu', { port }));
    assert.notEqual(again, 200);
    assert.match(JSON.parse(body).error, /^SSH Host Key: the ssh-ed25519 host key of \[127\.0\.0\.1\]:\d+ does not match/);
  } finally {
    await second.stop();
  }
});

test('once a host has a key, a key of another type is refused, by the panel and by the terminal', { skip }, async () => {
  const ed = makeHostKey('ed25519');
  const ec = makeHostKey('ecdsa');
  const knownHosts = () => readFileSync(`${s.root}/.ssh/known_hosts`, 'utf8');
  let srv = await startSshd('', undefined, { keys: [ed] });
  const port = srv.port;
  const swap = async (keys) => {
    await srv.stop();
    srv = await startSshd('', port, { keys });
  };
  try {
    const [first, answer] = await connect('left', connection('kinds', { port }));
    assert.equal(first, 200, answer);
    const recorded = knownHosts();
    await swap([ec]);
    const [status, body] = await connect('left', connection('kinds', { port }));
    assert.notEqual(status, 200);
    assert.ok(JSON.parse(body).error.startsWith(`SSH Host Key: the ecdsa-sha2-nistp256 host key of [127.0.0.1]:${port} does not match`), body);
    assert.equal(knownHosts(), recorded, 'nothing is added');
    // A server with both kinds shows the known one.
    await swap([ec, ed]);
    assert.equal((await connect('left', connection('kinds', { port })))[0], 200);
    // The side's terminal runs the system's ssh on the same file: it refuses the other type as well.
    await swap([ec]);
    const out = await terminalOutput('left', '', (o) => o.includes('Host key verification failed'));
    assert.ok(!out.includes('assword:'), out);
    assert.equal(knownHosts(), recorded, 'nothing is added');
  } finally {
    await srv.stop();
  }
});

test('a jump host offering a key of another type is refused', { skip }, async () => {
  const u = testUser();
  let hop = await startSshd('AllowTcpForwarding yes', undefined, { keys: [makeHostKey('ed25519')] });
  const port = hop.port;
  const via = { use_tunnel: true, tunnel_host: '127.0.0.1', tunnel_port: port, tunnel_user: u.name, tunnel_auth_type: 'key', tunnel_key_path: u.key };
  try {
    assert.equal((await connect('left', connection('hop kinds', via)))[0], 200);
    await hop.stop();
    hop = await startSshd('AllowTcpForwarding yes', port, { keys: [makeHostKey('ecdsa')] });
    const [status, body] = await connect('left', connection('hop kinds', via));
    assert.notEqual(status, 200);
    assert.ok(JSON.parse(body).error.startsWith(`Tunnel SSH Host Key: the ecdsa-sha2-nistp256 host key of [127.0.0.1]:${port} does not match`), body);
  } finally {
    await hop.stop();
  }
});

function descriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

// The server's TCP sockets from /proc/net/tcp: [local port, remote port, state] of each it holds.
function sockets(pid) {
  const held = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) held.add(m[1]);
    } catch {}
  }
  const out = [];
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && held.has(f[9])) out.push([parseInt(f[1].split(':')[1], 16), parseInt(f[2].split(':')[1], 16), f[3]]);
  }
  return out;
}
const LISTEN = '0A';
const tunnelThreads = (pid) =>
  readdirSync(`/proc/${pid}/task`).filter((t) => {
    try { return readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim() === 'varnolt-tunnel'; } catch { return false; }
  }).length;

test('the tunnel listens only for its one connection and closes when the panel leaves', { skip }, async () => {
  const dir = userFolder('leave');
  writeFileSync(`${dir}/f.txt`, 'tunnelled');
  handOver(dir);
  const server = serverPid();
  // Whatever an earlier test left on this side goes first.
  await openFolder(s, 'left', s.root);
  const quiet = async (what, cond) => {
    for (let i = 0; i < 100 && !cond(); i++) await new Promise((ok) => setTimeout(ok, 50));
    assert.ok(cond(), what);
  };
  await quiet('no tunnel before', () => tunnelThreads(server) === 0);
  const before = descriptors(server);

  const [status, body] = await connect('left', connection('leaving', { ...viaJump(), remote_path: dir }));
  assert.equal(status, 200, body);
  assert.equal((await (await s.fetch(`/api/panel/left/file${q(`${dir}/f.txt`)}`)).json()).content, 'tunnelled');
  await quiet('no listener but the API port', () => sockets(server).every(([local, , st]) => st !== LISTEN || local === s.port));
  assert.ok(tunnelThreads(server) >= 1);
  assert.ok(sockets(server).some(([, remote]) => remote === jump.port), 'connected to the jump host');

  await openFolder(s, 'left', s.root);
  await quiet('no tunnel thread left', () => tunnelThreads(server) === 0);
  await quiet('no connection to the jump host left', () => !sockets(server).some(([, remote]) => remote === jump.port));
  await quiet(`descriptors back to ${before}`, () => descriptors(server) <= before + 2);
  rmSync(dir, { recursive: true, force: true });
});

test('reads through the tunnel share the cached session and leave the descriptor count flat', { skip }, async () => {
  const dir = userFolder('fds');
  writeFileSync(`${dir}/f.txt`, 'tunnelled');
  handOver(dir);
  const [status, body] = await connect('left', connection('jumping', { ...viaJump(), remote_path: dir }));
  assert.equal(status, 200, body);
  const read = async () => {
    const r = await s.fetch(`/api/panel/left/file${q(`${dir}/f.txt`)}`);
    const body = await r.text();
    assert.equal(JSON.parse(body).content, 'tunnelled', `${r.status} ${body}`);
  };
  // Warm up as many client connections to the API as the loop below uses.
  await Promise.all(Array.from({ length: 8 }, read));
  const server = serverPid();
  const start = descriptors(server);
  const forwardsBefore = (jump.log().match(/direct-tcpip/g) ?? []).length;
  // Settled count after a batch: a leak grows with every read, a live tunnel and session do not.
  const settled = async (limit) => {
    let n = descriptors(server);
    for (let i = 0; i < 300 && n > limit; i++) {
      await new Promise((ok) => setTimeout(ok, 50));
      n = descriptors(server);
    }
    return n;
  };
  for (let i = 0; i < 100; i += 8) await Promise.all(Array.from({ length: 8 }, read));
  const mid = await settled(start + 8);
  for (let i = 100; i < 200; i += 8) await Promise.all(Array.from({ length: 8 }, read));
  const now = await settled(mid);
  assert.ok(now <= mid + 2 && now <= start + 8, `descriptors ${start} -> ${mid} -> ${now}`);
  // A view reads its range on the panel's cached session: 200 reads, not 200 logins through the jump host.
  const forwards = (jump.log().match(/direct-tcpip/g) ?? []).length - forwardsBefore;
  assert.ok(forwards <= 8, `${forwards} forwarded connections for 200 reads`);
  rmSync(dir, { recursive: true, force: true });
});

function serverPid() {
  // The harness's child: the varnolt-webserver process listening on the API port.
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8');
      if (cmd.includes('varnolt-webserver') && cmd.includes(String(s.port))) return Number(name);
    } catch {}
  }
  throw new Error('server process not found');
}

async function terminalOutput(side, input, until) {
  const ws = new WebSocket(`ws://127.0.0.1:${s.port}/api/panel/${side}/terminal/ws`);
  ws.binaryType = 'arraybuffer';
  let out = '';
  ws.onmessage = (m) => (out += typeof m.data === 'string' ? m.data : Buffer.from(m.data).toString('utf8'));
  await new Promise((ok, fail) => ((ws.onopen = ok), (ws.onerror = fail)));
  const end = Date.now() + 15000;
  let sent = false;
  while (!until(out)) {
    if (Date.now() > end) {
      ws.close();
      assert.fail(`terminal never showed the expected output; got: ${JSON.stringify(out.slice(-2000))}`);
    }
    if (!sent && out.includes('$')) {
      ws.send(input);
      sent = true;
    }
    await new Promise((ok) => setTimeout(ok, 50));
  }
  ws.send('exit\r');
  ws.close();
  return out;
}

test('the terminal of an SFTP panel is an ssh session in the panel folder', { skip }, async () => {
  const u = testUser();
  rmSync('/tmp/pwned', { force: true });
  const base = userFolder('term');
  const evil = `${base}/$(touch /tmp/pwned)`;
  mkdirSync(evil, { recursive: true });
  handOver(base);
  const [status, body] = await connect('right', connection('term', { pass: undefined, key_path: u.key, remote_path: evil }));
  assert.equal(status, 200, body);
  const out = await terminalOutput('right', 'pwd\r', (o) => o.includes(`${evil}\r\n`));
  assert.ok(out.includes(evil));
  assert.ok(!existsSync('/tmp/pwned'), 'the folder name ran nothing');
  rmSync(base, { recursive: true, force: true });
});

test('each test process logs in under a name of its own, which a process that was killed leaves only to the next', { skip }, async () => {
  // Two other test processes: one keeps running, one is killed as a cut run would be.
  // Each ends as a test file does once its input closes, and removes its name then.
  const other = () => spawn(process.execPath, ['--input-type=module', '-e',
    `import { testUser } from ${JSON.stringify(new URL('./sshd.mjs', import.meta.url).href)};
     console.log(testUser().name);
     process.stdin.resume().on('end', () => process.exit(0));`], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = (child) => new Promise((ok) => (child.exitCode !== null || child.signalCode !== null ? ok() : child.once('exit', ok)));
  const nameOf = (child) => new Promise((ok, bad) => {
    child.stdout.once('data', (d) => ok(String(d).trim()));
    child.once('exit', (code) => bad(new Error(`the test process ended (${code}) before it had a name`)));
  });
  const running = other();
  const killed = other();
  try {
    const [kept, cut] = await Promise.all([nameOf(running), nameOf(killed)]);
    killed.kill('SIGKILL');
    await ended(killed);
    const names = () => readFileSync('/etc/passwd', 'utf8').split('\n').map((l) => l.split(':')[0]);
    assert.ok(names().includes(cut), 'a killed process removes nothing itself');
    const mine = testUser().name;
    assert.equal(new Set([mine, kept, cut]).size, 3, 'each process has a name of its own');
    // A process that makes its name removes those of processes that are gone, and no other.
    const again = spawnSync(process.execPath, ['--input-type=module', '-e',
      `import { testUser } from ${JSON.stringify(new URL('./sshd.mjs', import.meta.url).href)}; testUser();`]);
    assert.equal(again.status, 0, String(again.stderr));
    assert.ok(!names().includes(cut), `${cut} outlived its process`);
    assert.ok(names().includes(kept) && names().includes(mine), 'a running process lost its name');
    running.stdin.end();
    await ended(running);
    assert.ok(!names().includes(kept), 'a process that ended kept its name');
  } finally {
    running.kill('SIGKILL');
    killed.kill('SIGKILL');
  }
});
