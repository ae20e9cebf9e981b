// The console's top level: session, theme, and which frame to show.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { FluentProvider, makeStyles, Spinner, tokens, webDarkTheme, webLightTheme } from '@fluentui/react-components';
import { Admins } from './Admins.jsx';
import { Audit } from './Audit.jsx';
import { createApi } from './api.js';
import { ConsoleContext } from './context.js';
import { ExtensionRoute } from './ExtensionPage.jsx';
import { Jobs } from './Jobs.jsx';
import { createLink, watchedFetch } from './link.js';
import { createLive } from './live.js';
import { LogicalServers } from './LogicalServers.jsx';
import { Marketplace } from './Marketplace.jsx';
import { buildNav, consoleRank, NAV, resolvePage, resolvePortal } from './nav.js';
import { NodeDetail } from './NodeDetail.jsx';
import { Nodes } from './Nodes.jsx';
import { NotAvailable } from './NotAvailable.jsx';
import { Portal } from './Portal.jsx';
import { Providers } from './Providers.jsx';
import { navigate, usePath } from './router.jsx';
import { meOutcome, RETRY_ME_MS, streamFor } from './session.js';
import { Shell } from './Shell.jsx';
import { Settings } from './Settings.jsx';
import { SignIn } from './SignIn.jsx';
import { DARK_QUERY, isDark, THEME_KEY, useBrowserState } from './state.js';

const useStyles = makeStyles({
  center: {
    minHeight: '100vh',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    backgroundColor: tokens.colorNeutralBackground2,
  },
  public: { minHeight: '100vh', padding: tokens.spacingHorizontalXXL, boxSizing: 'border-box', backgroundColor: tokens.colorNeutralBackground2 },
});

function useTheme() {
  const [system, setSystem] = useState(() => window.matchMedia(DARK_QUERY).matches);
  useEffect(() => {
    const mq = window.matchMedia(DARK_QUERY);
    const on = (e) => setSystem(e.matches);
    mq.addEventListener('change', on);
    return () => mq.removeEventListener('change', on);
  }, []);
  const [choice, setChoice] = useBrowserState(THEME_KEY, null);
  const dark = isDark(choice, system);
  return { dark, toggle: () => setChoice(dark ? 'light' : 'dark') };
}

function pageTitle(page) {
  const e = NAV.find((x) => x.path === `/${page}`);
  return e ? e.label : 'Extension page';
}

// The record id a detail page's path names; a malformed escape stays as
// typed, and the engine answers that no such record exists.
function idOf(route) {
  const id = route.rest[0] || '';
  try {
    return decodeURIComponent(id);
  } catch {
    return id;
  }
}

function pageOf(route) {
  if (route.page === 'admins') return <Admins />;
  if (route.page === 'nodes' && route.rest[0]) return <NodeDetail key={idOf(route)} id={idOf(route)} />;
  if (route.page === 'nodes') return <Nodes />;
  if (route.page === 'marketplace') return <Marketplace />;
  if (route.page === 'ext') return <ExtensionRoute rest={route.rest} />;
  if (route.page === 'jobs') return <Jobs />;
  if (route.page === 'audit') return <Audit />;
  if (route.page === 'settings') return <Settings />;
  if (route.page === 'providers') return <Providers id={idOf(route)} />;
  if (route.page === 'logical-servers') return <LogicalServers id={idOf(route)} />;
  return <NotAvailable title={pageTitle(route.page)} />;
}

export function App({ config }) {
  const s = useStyles();
  const path = usePath();
  const theme = useTheme();
  const [session, setSession] = useState({ state: 'loading', user: null, version: '' });
  const [contributions, setContributions] = useState([]);

  const link = useMemo(() => createLink(), []);
  const api = useMemo(() => createApi(watchedFetch((...a) => window.fetch(...a), link), { onUnauthorized: () => setSession({ state: 'signin', user: null, version: '' }) }), [link]);
  // A stream that opens has reached the engine; one that breaks asks the
  // API whether the engine is still there.
  const live = useMemo(
    () => (window.EventSource ? createLive({ EventSourceImpl: window.EventSource, onLink: (up) => (up ? link.apiUp(true) : api.get('/api/me').catch(() => {})) }) : null),
    [link, api],
  );
  const publicPage = path === '/signup';

  // GET /api/me decides; anything but a reply or a 401 is retried.
  const [attempt, setAttempt] = useState(0);
  const [reconnecting, setReconnecting] = useState(false);
  useEffect(() => {
    if (publicPage || session.state !== 'loading') return undefined;
    let timer = null;
    let stopped = false;
    const decide = (err, reply) => {
      if (stopped) return;
      const next = meOutcome(err, reply);
      if (next.state === 'retry') {
        setReconnecting(true);
        timer = setTimeout(() => setAttempt((n) => n + 1), RETRY_ME_MS);
        return;
      }
      setReconnecting(false);
      if (next.state === 'ready') setSession({ state: 'ready', user: next.user, version: next.version });
      else setSession({ state: 'signin', user: null, version: '' });
    };
    api.get('/api/me').then(
      (reply) => decide(null, reply),
      (err) => decide(err),
    );
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [api, publicPage, session.state, attempt]);

  const user = session.user;
  const customer = user && user.role === 'customer';
  const rank = user ? consoleRank(user.role, config) : 0;

  const loadContributions = useCallback(() => {
    if (!user || customer) return;
    api.get('/api/ui/contributions').then(
      (r) => setContributions(Array.isArray(r?.nav) ? r.nav : []),
      () => setContributions([]),
    );
  }, [api, user, customer]);
  useEffect(loadContributions, [loadContributions]);

  const logout = useCallback(async () => {
    await api.post('/api/auth/logout').catch(() => {});
    setContributions([]);
    setSession({ state: 'signin', user: null, version: '' });
  }, [api]);

  const route = user ? (customer ? resolvePortal(path) : resolvePage(path, rank)) : null;
  useEffect(() => {
    if (route && route.redirect) navigate(route.redirect, { replace: true });
  }, [route && route.redirect]);

  const ctx = useMemo(
    () => ({ api, live, link, stream: streamFor(user), user, config, contributions, reloadContributions: loadContributions }),
    [api, live, link, user, config, contributions, loadContributions],
  );
  const sections = useMemo(() => buildNav(rank, contributions), [rank, contributions]);

  let body;
  if (publicPage) {
    body = (
      <div className={s.public}>
        <NotAvailable title="Sign-up" />
      </div>
    );
  } else if (session.state === 'signin') {
    body = <SignIn api={api} onSignedIn={(u) => setSession({ state: 'ready', user: u, version: '' })} />;
  } else if (session.state !== 'ready') {
    body = (
      <div className={s.center}>
        <Spinner label={reconnecting ? 'Reconnecting…' : 'Loading…'} />
      </div>
    );
  } else if (!route || route.redirect) {
    body = <div className={s.center} />;
  } else if (customer) {
    body = <Portal user={user} section={route.section} onLogout={logout} />;
  } else {
    const page = pageOf(route);
    body = (
      <Shell
        user={user}
        versions={{ engine: config.version || session.version, web: __APP_VERSION__ }}
        dark={theme.dark}
        onToggleTheme={theme.toggle}
        onLogout={logout}
        sections={sections}
        path={path}
      >
        {page}
      </Shell>
    );
  }

  return (
    <FluentProvider theme={theme.dark ? webDarkTheme : webLightTheme}>
      <ConsoleContext.Provider value={ctx}>{body}</ConsoleContext.Provider>
    </FluentProvider>
  );
}
