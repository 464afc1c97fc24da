// Typing in the editor (F4) on a 2 MB text, in demo mode: the time from a key press until the next frame
// is painted, per keystroke. Target: within 50 ms a keystroke.
// Usage: node bench/web/editor.mjs [keystrokes]
import { launch, startStaticServer } from '../../tests/browser/helpers.mjs';

const keys = Number(process.argv[2] ?? 40);
// The demo's backend is reached through the test hooks' bundle.
const srv = await startStaticServer({}, { testHooks: true });
const browser = await launch();
const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
await page.goto(`${srv.url}/?demo`);
await page.waitForSelector('[data-side="left"] .entry');
// A 2,000,000-byte text in the left panel's folder, written through the demo's own file route.
const name = 'two-megabytes.txt';
await page.evaluate(async (name) => {
  const line = 'the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz\n';
  const content = line.repeat(Math.floor(2_000_000 / line.length));
  const t = window.__varnoltDemo;
  const st = JSON.parse(await (await t.fetch({ method: 'GET', url: '/api/panel/left/state', headers: {}, body: null })).text());
  const first = st.entries[0].path;
  const path = first.slice(0, first.lastIndexOf('/') + 1) + name;
  await t.fetch({ method: 'PUT', url: '/api/panel/left/file', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path, content }) });
}, name);
await page.click(`[data-side="left"] .entry[data-name="${name}"]`);
await page.keyboard.press('F4');
await page.waitForSelector('.viewer .cm-content', { timeout: 60000 });
await page.click('.viewer .cm-content');
const times = [];
for (let i = 0; i < keys; i++) {
  const t = await page.evaluate(() => new Promise((done) => {
    const start = performance.now();
    const target = document.activeElement;
    target.dispatchEvent(new KeyboardEvent('keydown', { key: 'x', bubbles: true }));
    document.execCommand('insertText', false, 'x');
    requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
  }));
  times.push(t);
}
const typed = await page.evaluate((n) => document.querySelector('.viewer .cm-content').textContent.includes('x'.repeat(n)), keys);
await browser.close(); await srv.close();
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(times.length * q))];
console.log(`editor, 2 MB text: keystroke to next frame median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${times[times.length - 1].toFixed(1)} ms over ${keys} keystrokes${typed ? '' : ' (the typed text did not show: the figure is void)'}`);
