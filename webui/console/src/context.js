// What every screen of the console reaches: the API client, the signed-in
// user, the client configuration and the live refresh with the stream of
// its frame (the portal's for customers).
import { createContext, useContext, useEffect, useRef } from 'react';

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
