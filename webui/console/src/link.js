// Whether the console reaches its engine, as its API calls find: a failed
// call or the draining engine's 503 is a loss, any other reply ends it.
// A change stream that breaks only asks (see App), since a stream refused by
// its route is no outage. While lost the screens say so and stop aging what
// they show; `resumedAt` (Unix ms) is when the engine answered again, so
// that no node is blamed for reports the engine could not take meanwhile.
export function createLink(now = () => Date.now()) {
  let snap = { lost: false, lostAt: 0, resumedAt: 0 };
  const listeners = new Set();
  function apiUp(up) {
    const lost = !up;
    if (lost === snap.lost) return;
    snap = lost ? { ...snap, lost, lostAt: now() } : { ...snap, lost, resumedAt: now() };
    for (const l of listeners) l();
  }
  return {
    apiUp,
    snapshot: () => snap,
    subscribe: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
}

// A fetch function that tells `link` whether the engine answered: a failed
// fetch or the draining engine's 503 (with Retry-After) is a loss, any
// other reply is not; a route's own 503 (no agent to hand out) is an answer.
export function watchedFetch(fetchFn, link) {
  return async (...args) => {
    let res;
    try {
      res = await fetchFn(...args);
    } catch (err) {
      link.apiUp(false);
      throw err;
    }
    link.apiUp(!(res.status === 503 && res.headers?.get?.('Retry-After')));
    return res;
  };
}
