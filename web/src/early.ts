// The page's first script, in its head: asks for the panels' states before the style sheet and the
// interface's script are even read, so the server answers while the page loads. The interface's
// transport takes each answer for the first request of its address (takePrefetched in transport.ts).
// Demo mode asks nothing.
const w = window as unknown as { __varnoltFirst?: Map<string, Promise<Response>> };
if (!new URLSearchParams(window.location.search).has('demo')) {
  const first = new Map<string, Promise<Response>>();
  for (const side of ['left', 'right']) {
    const url = `/api/panel/${side}/state`;
    const answer = window.fetch(url, { cache: 'no-store' });
    answer.catch(() => {});  // handled by whoever takes it
    first.set(url, answer);
  }
  w.__varnoltFirst = first;
}
