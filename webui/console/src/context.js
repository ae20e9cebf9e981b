// What every screen of the console reaches: the API client, the signed-in
// user, the client configuration, the live refresh with the stream of its
// frame (the portal's for customers), and the extensions' UI contributions
// with their reload.
import { createContext, useContext, useEffect, useRef, useState, useSyncExternalStore } from 'react';

export const ConsoleContext = createContext(null);

export function useConsole() {
  return useContext(ConsoleContext);
}

// Reloads through `reload` on changes of the named aggregates (see live.js).
export function useLive(aggregates, reload) {
  const { live, stream: path } = useConsole();
  const ref = useRef(reload);
  ref.current = reload;
  const key = aggregates.join(',');
  useEffect(() => {
    if (!live) return undefined;
    return live.subscribe(path, key.split(','), () => ref.current());
  }, [live, path, key]);
}

// The time now in Unix seconds, moving on every `everyMs`: for ages and
// liveness marks, which change while nothing is loaded.
export function useNow(everyMs = 5000) {
  const [now, setNow] = useState(() => Date.now() / 1000);
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now() / 1000), everyMs);
    return () => clearInterval(t);
  }, [everyMs]);
  return now;
}

// GET `path` (nothing while it is null) whenever it or `again` changes.
// Gives the path the state belongs to, its reply and its error; a reply to
// an earlier path that arrives late is dropped.
export function useGet(path, again) {
  const { api } = useConsole();
  const [state, setState] = useState({ path: null, data: null, error: null });
  useEffect(() => {
    if (!path) return undefined;
    let stop = false;
    api.get(path).then(
      (data) => !stop && setState({ path, data, error: null }),
      (error) => !stop && setState((prev) => ({ path, data: prev.path === path ? prev.data : null, error })),
    );
    return () => {
      stop = true;
    };
  }, [api, path, again]);
  return state;
}

const NO_LINK = { lost: false, lostAt: 0, resumedAt: 0 };
const noSubscribe = () => () => {};

// Whether the engine is reachable (see link.js); never lost without a link.
export function useEngineLink() {
  const link = useConsole()?.link;
  return useSyncExternalStore(link ? link.subscribe : noSubscribe, link ? link.snapshot : () => NO_LINK);
}
