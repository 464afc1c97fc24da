// When the frame being made has reached the screen: the interface waits for the first screen's.

/** Runs `then` once the frame now being made has been presented (the page's first contentful paint). */
export function afterPresented(then: () => void) {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    then();
  };
  // A hidden page makes no frames.
  if (document.visibilityState !== 'visible') { setTimeout(run); return; }
  document.addEventListener('visibilitychange', () => setTimeout(run), { once: true });
  try {
    new PerformanceObserver((list, o) => {
      if (!list.getEntries().some((e) => e.name === 'first-contentful-paint')) return;
      o.disconnect();
      run();
    }).observe({ type: 'paint', buffered: true });
  } catch {
    // No paint timing: the task after the next frame has begun comes after this one was presented.
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(run)));
  }
}
