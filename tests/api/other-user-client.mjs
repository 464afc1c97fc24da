// Run by other-users.test.mjs as another user (its text is handed to node -e): sends what a page would,
// each request on a connection of its own, and prints one JSON object: each answer's status line and
// body, or "refused" when the server closed the connection without a byte. A fetch whose connection is
// closed unanswered never settles, so the requests are written by hand.
// Arguments: the server's port, a file to read, a folder name to make.
import { connect } from 'node:net';

const [port, secret, folder] = process.argv.slice(1);
const host = `Host: 127.0.0.1:${port}\r\n`;
const upgrade = 'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n';
const body = JSON.stringify({ name: folder });
const requests = {
  health: `GET /api/health HTTP/1.1\r\n${host}Connection: close\r\n\r\n`,
  secret: `GET /api/panel/left/file?path=${encodeURIComponent(secret)} HTTP/1.1\r\n${host}Connection: close\r\n\r\n`,
  mkdir: `POST /api/panel/left/mkdir HTTP/1.1\r\n${host}Connection: close\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${body.length}\r\n\r\n${body}`,
  events: `GET /api/ws HTTP/1.1\r\n${host}${upgrade}`,
  terminal: `GET /api/panel/left/terminal/ws HTTP/1.1\r\n${host}${upgrade}`,
};

const send = (bytes) => new Promise((ok) => {
  const s = connect(Number(port), '127.0.0.1', () => s.write(bytes));
  let got = '';
  s.on('data', (d) => {
    got += d;
    if (got.startsWith('HTTP/1.1 101')) s.destroy();
  });
  s.on('error', () => {});
  s.on('close', () => {
    if (got === '') return ok('refused');
    const [head, rest] = got.split('\r\n\r\n');
    const status = head.split('\r\n')[0];
    ok(status.startsWith('HTTP/1.1 101') ? status : [status, rest].filter(Boolean).join(' '));
  });
});

const got = {};
for (const [name, bytes] of Object.entries(requests)) got[name] = await send(bytes);
// The shell a terminal socket opens answers as the server's user.
if (got.terminal !== 'refused') {
  got.shell = await new Promise((ok) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/api/panel/left/terminal/ws`);
    ws.binaryType = 'arraybuffer';
    let text = '';
    ws.onopen = () => ws.send('echo "uid-$(id -u)-end"\n');
    ws.onmessage = (m) => {
      text += typeof m.data === 'string' ? m.data : Buffer.from(m.data).toString();
      const seen = /uid-(\d+)-end/.exec(text);
      if (seen) {
        ws.close();
        ok(Number(seen[1]));
      }
    };
  });
}
console.log(JSON.stringify(got));
