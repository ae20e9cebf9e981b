// The wizard's top level: reads the key from the address, asks the engine
// what state it is in and shows the matching screen.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { FluentProvider, Spinner } from '@fluentui/react-components';
import { classifyStatus, createClient, settle } from './api.js';
import { takeKeyFromURL } from './key.js';
import { useSystemTheme } from './theme.js';
import { Frame } from './Frame.jsx';
import { InstalledScreen, KeyScreen } from './Gate.jsx';
import { Wizard } from './Wizard.jsx';
import { Waiting } from './Waiting.jsx';

function initialKey() {
  const { key, cleaned } = takeKeyFromURL(window.location.href);
  if (cleaned !== window.location.href) window.history.replaceState(null, '', cleaned);
  return key;
}

export function App() {
  const theme = useSystemTheme();
  const keyRef = useRef(null);
  if (keyRef.current === null) keyRef.current = initialKey();
  const api = useMemo(() => createClient((...a) => window.fetch(...a), () => keyRef.current), []);

  const [phase, setPhase] = useState('loading');
  const [listen, setListen] = useState('');
  const [engineVersion, setEngineVersion] = useState('');
  const [done, setDone] = useState(null); // {console} after finish/reconnect

  const apply = useCallback((result) => {
    const kind = classifyStatus(result);
    if (kind === 'setup') setListen(result.body.listen || '');
    setPhase(kind === 'setup' ? 'wizard' : kind);
    return result;
  }, []);

  const loadVersion = useCallback(() => {
    api.version().then((r) => setEngineVersion(r.version || ''), () => {});
  }, [api]);

  useEffect(() => {
    loadVersion();
    settle(api.status()).then(apply);
  }, [api, apply, loadVersion]);

  const unlock = useCallback(
    async (typed) => {
      const previous = keyRef.current;
      keyRef.current = typed;
      const result = await settle(api.status());
      if (classifyStatus(result) === 'locked') {
        keyRef.current = previous;
        return result.error;
      }
      if (!engineVersion) loadVersion();
      apply(result);
      return null;
    },
    [api, apply, engineVersion, loadVersion],
  );

  let screen;
  if (phase === 'loading') screen = <Spinner label="Contacting the engine…" />;
  else if (phase === 'locked') screen = <KeyScreen onUnlock={unlock} />;
  else if (phase === 'installed') screen = <InstalledScreen />;
  else if (phase === 'waiting') screen = <Waiting api={api} consoleListen={done.console} />;
  else
    screen = (
      <Wizard
        api={api}
        wizardListen={listen}
        onDone={(reply) => {
          setDone(reply);
          setPhase('waiting');
        }}
      />
    );

  return (
    <FluentProvider theme={theme}>
      <Frame engineVersion={engineVersion}>{screen}</Frame>
    </FluentProvider>
  );
}
