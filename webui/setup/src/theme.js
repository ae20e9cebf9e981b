// Light or dark, following the system setting while the page is open.
import { useEffect, useState } from 'react';
import { webDarkTheme, webLightTheme } from '@fluentui/react-components';

const query = '(prefers-color-scheme: dark)';

export function useSystemTheme() {
  const [dark, setDark] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const mq = window.matchMedia(query);
    const onChange = (e) => setDark(e.matches);
    mq.addEventListener('change', onChange);
    return () => mq.removeEventListener('change', onChange);
  }, []);
  return dark ? webDarkTheme : webLightTheme;
}
