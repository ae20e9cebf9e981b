import { createRoot } from 'react-dom/client';
import { App } from './App.jsx';
import { ErrorBoundary } from './ErrorBoundary.jsx';
import { installPageKit } from './pageKit.jsx';
import { startReporting } from './reporting.js';

const CONFIG_TIMEOUT_MS = 5000;

// The client configuration comes first so that error reporting covers the
// first render; a missing or slow configuration only costs the reporting.
async function clientConfig() {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), CONFIG_TIMEOUT_MS);
  try {
    const res = await fetch('/api/client-config', { credentials: 'same-origin', cache: 'no-store', signal: ctl.signal });
    if (!res.ok) return {};
    const cfg = await res.json();
    return cfg && typeof cfg === 'object' ? cfg : {};
  } catch {
    return {};
  } finally {
    clearTimeout(timer);
  }
}

// Before any extension's UI script can run.
installPageKit();

clientConfig().then((config) => {
  if (typeof config.sentry_dsn === 'string' && config.sentry_dsn !== '') {
    try {
      startReporting({ dsn: config.sentry_dsn, environment: config.environment || '', release: config.version || '' });
    } catch {
      // reporting is optional
    }
  }
  createRoot(document.getElementById('root')).render(
    <ErrorBoundary>
      <App config={config} />
    </ErrorBoundary>,
  );
});
