// The page's first script, in its head: asks for the panels' states before the style sheet and the
// interface's script are even read, so the server answers while the page loads. The interface's
// transport takes each answer for the first request of its address (takePrefetched in transport.ts).
// Demo mode asks nothing.
const w = window as unknown as { __varnoltFirst?: Map<string, Promise<Response>> };
if (!new URLSearchParams(window.location.search).has('demo')) {
  const first = new Map<string, Promise<Response>>();
  for (const side of ['left', 'right']) {
    const url = `/api/panel/${side}/state`;
    // The body is read as it comes, between the parser's tasks: left unread until the interface's script
    // has run, a large state would only then be taken from the connection, a chunk per task.
    const answer = window.fetch(url, { cache: 'no-store' }).then(async (r) => (r.status === 204 || r.status === 205 || r.status === 304 ? r
      : new Response(await r.arrayBuffer(), { status: r.status, statusText: r.statusText, headers: r.headers })));
    answer.catch(() => {});  // handled by whoever takes it
    first.set(url, answer);
  }
  w.__varnoltFirst = first;
}
