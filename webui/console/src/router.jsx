// A small history-based router: the current path as state, navigation
// without reloads, and links that still open in new tabs.
import { useSyncExternalStore } from 'react';
import { Link as FluentLink } from '@fluentui/react-components';

const listeners = new Set();
const notify = () => listeners.forEach((l) => l());
window.addEventListener('popstate', notify);

export function navigate(path, { replace = false } = {}) {
  if (path === window.location.pathname + window.location.search) return;
  if (replace) window.history.replaceState(null, '', path);
  else window.history.pushState(null, '', path);
  notify();
}

function subscribe(l) {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function usePath() {
  return useSyncExternalStore(subscribe, () => window.location.pathname);
}

// Plain clicks navigate in place; modified clicks keep the browser's meaning.
export function onLinkClick(e, href) {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  e.preventDefault();
  navigate(href);
}

export function Link({ href, children, ...rest }) {
  return (
    <FluentLink href={href} onClick={(e) => onLinkClick(e, href)} {...rest}>
      {children}
    </FluentLink>
  );
}
