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

// The theme: the choice kept per browser ('dark', 'light' or null for the
// system's), read also by the error fallback, which renders outside the app.
export const THEME_KEY = 'quarnel.theme';
export const isDark = (choice, systemDark) => (choice === null ? systemDark : choice === 'dark');
export const DARK_QUERY = '(prefers-color-scheme: dark)';
export const storedThemeIsDark = () => isDark(read(window.localStorage, THEME_KEY, null), window.matchMedia(DARK_QUERY).matches);
