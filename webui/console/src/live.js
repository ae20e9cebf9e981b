// Live refresh: one event-stream connection per stream path, shared by every
// screen that follows it. A screen names the aggregates it follows ("*" for
// all) and is reloaded 250 ms after the last matching change; when the
// connection opens again after a break every screen reloads (changes are not
// replayed); the connection closes 15 s after its last follower leaves.
//
// A stream that cannot be opened at all (a refused or missing route) is not
// retried by the browser; it is retried here on the server's announced
// schedule, one attempt at a time, for as long as anyone follows it.

export const DEBOUNCE_MS = 250;
export const IDLE_CLOSE_MS = 15000;
export const RETRY_MS = 3000;

const CLOSED = 2;

// `onLink(up)` hears each stream opening (true) and failing (false).
export function createLive({ EventSourceImpl, setTimer = setTimeout, clearTimer = clearTimeout, onLink = () => {} }) {
  const streams = new Map(); // path → stream state

  function stream(path) {
    let s = streams.get(path);
    if (!s) {
      s = { path, source: null, subs: new Set(), opened: false, idleTimer: null, retryTimer: null };
      streams.set(path, s);
    }
    return s;
  }

  function schedule(sub) {
    if (sub.timer) clearTimer(sub.timer);
    sub.timer = setTimer(() => {
      sub.timer = null;
      sub.reload();
    }, DEBOUNCE_MS);
  }

  function connect(s) {
    s.retryTimer = null;
    const source = new EventSourceImpl(s.path, { withCredentials: true });
    s.source = source;
    source.onopen = () => {
      onLink(true);
      if (s.opened) for (const sub of s.subs) schedule(sub);
      s.opened = true;
    };
    source.onmessage = (ev) => {
      let change;
      try {
        change = JSON.parse(ev.data);
      } catch {
        return;
      }
      const aggregate = change && change.aggregate;
      for (const sub of s.subs) {
        if (sub.all || sub.aggregates.has(aggregate)) schedule(sub);
      }
    };
    source.onerror = () => {
      if (s.source === source) onLink(false);
      // While CONNECTING the browser retries by itself; once CLOSED it gives up.
      if (source.readyState !== CLOSED || s.source !== source) return;
      source.close();
      s.source = null;
      if (s.subs.size > 0 && !s.retryTimer) s.retryTimer = setTimer(() => connect(s), RETRY_MS);
    };
  }

  function close(s) {
    s.idleTimer = null;
    if (s.retryTimer) clearTimer(s.retryTimer);
    s.retryTimer = null;
    if (s.source) s.source.close();
    s.source = null;
    s.opened = false;
  }

  // Follows `aggregates` (an array; "*" for all) on the stream at `path`;
  // returns the function that stops following.
  function subscribe(path, aggregates, reload) {
    const s = stream(path);
    const list = [...aggregates];
    const sub = { all: list.includes('*'), aggregates: new Set(list), reload, timer: null };
    s.subs.add(sub);
    if (s.idleTimer) {
      clearTimer(s.idleTimer);
      s.idleTimer = null;
    }
    if (!s.source && !s.retryTimer) connect(s);
    return () => {
      if (!s.subs.delete(sub)) return;
      if (sub.timer) clearTimer(sub.timer);
      if (s.subs.size === 0) s.idleTimer = setTimer(() => close(s), IDLE_CLOSE_MS);
    };
  }

  return { subscribe, streams };
}
