// Screens shown instead of the wizard: the setup-key lock and the notice
// that this engine is already installed.
import { useState } from 'react';
import {
  Body1,
  Button,
  Field,
  Input,
  Link,
  makeStyles,
  MessageBar,
  MessageBarBody,
  Spinner,
  Subtitle1,
  tokens,
} from '@fluentui/react-components';
import { LockClosedRegular } from '@fluentui/react-icons';

const useStyles = makeStyles({
  stack: { display: 'flex', flexDirection: 'column', gap: tokens.spacingVerticalL },
  row: { display: 'flex', gap: tokens.spacingHorizontalM, alignItems: 'flex-end', flexWrap: 'wrap' },
  key: { fontFamily: tokens.fontFamilyMonospace, letterSpacing: '0.08em', width: '16em' },
  title: { display: 'flex', alignItems: 'center', gap: tokens.spacingHorizontalS },
});

export function KeyScreen({ onUnlock }) {
  const s = useStyles();
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  async function submit(e) {
    e.preventDefault();
    if (!key.trim() || busy) return;
    setBusy(true);
    setError('');
    const err = await onUnlock(key.trim());
    setBusy(false);
    if (err) {
      setError(err.status === 403 ? 'That setup key is not correct. Check the key the engine printed and try again.' : `The engine cannot be reached (${err.message}).`);
    }
  }

  return (
    <form className={s.stack} onSubmit={submit}>
      <Subtitle1 as="h2" className={s.title}>
        <LockClosedRegular /> Setup is locked
      </Subtitle1>
      <Body1>
        This engine is reachable over the network, so its first-run setup is protected by a one-time setup key. The
        engine printed the key when it started: look in its output or in its service journal.
      </Body1>
      <div className={s.row}>
        <Field label="Setup key" required>
          <Input
            className={s.key}
            value={key}
            placeholder="XXX-XXX-XXXX"
            autoFocus
            autoComplete="off"
            spellCheck={false}
            maxLength={20}
            onChange={(_, d) => setKey(d.value.toUpperCase())}
          />
        </Field>
        <Button appearance="primary" type="submit" disabled={!key.trim() || busy} icon={busy ? <Spinner size="tiny" /> : undefined}>
          Unlock
        </Button>
      </div>
      {error && (
        <MessageBar intent="error" role="alert">
          <MessageBarBody>{error}</MessageBarBody>
        </MessageBar>
      )}
    </form>
  );
}

export function InstalledScreen() {
  const s = useStyles();
  return (
    <div className={s.stack}>
      <Subtitle1 as="h2">Already installed</Subtitle1>
      <Body1>This engine has been set up already; the installer is disabled.</Body1>
      <Body1>
        <Link href="/">Open the console</Link>
      </Body1>
    </div>
  );
}
