// State kept per browser tab (sessionStorage) or per browser (localStorage);
// storage failures (private modes, quotas) fall back to memory.
import { useCallback, useState } from 'react';

function read(store, key, fallback) {
  try {
    const v = store.getItem(key);
    return v === null ? fallback : JSON.parse(v);
  } catch {
    return fallback;
  }
}

function useStored(store, key, fallback) {
  const [value, setValue] = useState(() => read(store, key, fallback));
  const set = useCallback(
    (next) => {
      setValue((prev) => {
        const v = typeof next === 'function' ? next(prev) : next;
        try {
          store.setItem(key, JSON.stringify(v));
        } catch {
          // memory only
        }
        return v;
      });
    },
    [store, key],
  );
  return [value, set];
}

export const useTabState = (key, fallback) => useStored(window.sessionStorage, key, fallback);
export const useBrowserState = (key, fallback) => useStored(window.localStorage, key, fallback);
