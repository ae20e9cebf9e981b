// Shown after finish or reconnect while the engine restarts into the console.
import { useEffect, useState } from 'react';
import { Body1, Link, makeStyles, ProgressBar, Subtitle1, tokens } from '@fluentui/react-components';
import { settle } from './api.js';
import { consoleURL } from './form.js';
import { MAX_POLLS, waitForRestart } from './restart.js';

const useStyles = makeStyles({
  stack: { display: 'flex', flexDirection: 'column', gap: tokens.spacingVerticalL },
  muted: { color: tokens.colorNeutralForeground3 },
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function Waiting({ api, consoleListen }) {
  const s = useStyles();
  const [polls, setPolls] = useState(0);
  const target = consoleURL(consoleListen, window.location);

  useEffect(() => {
    const ctl = new AbortController();
    waitForRestart({
      status: () => settle(api.status({ withKey: false })),
      sleep,
      onPoll: setPolls,
      signal: ctl.signal,
    }).then(() => {
      if (!ctl.signal.aborted) window.location.assign(target);
    });
    return () => ctl.abort();
  }, [api, target]);

  return (
    <div className={s.stack} aria-live="polite">
      <Subtitle1 as="h2">Starting the console</Subtitle1>
      <Body1>The configuration has been written. The engine is restarting in console mode; this page opens the console as soon as it answers.</Body1>
      <ProgressBar thickness="large" aria-label="Waiting for the console" />
      <Body1 className={s.muted}>{polls === 0 ? 'Waiting for the restart…' : `Checking whether the console is up (${polls} of ${MAX_POLLS})…`}</Body1>
      <Body1 className={s.muted}>
        Console address: <Link href={target}>{target}</Link>
      </Body1>
    </div>
  );
}
