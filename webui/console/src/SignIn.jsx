// The sign-in card.
import { useState } from 'react';
import { Button, Caption1, Field, Input, makeStyles, Spinner, Subtitle1, Title2, tokens } from '@fluentui/react-components';
import { ErrorBar, useAction } from './components.jsx';
import { replyUser } from './session.js';

const useStyles = makeStyles({
  page: {
    minHeight: '100vh',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    padding: tokens.spacingHorizontalL,
    boxSizing: 'border-box',
    backgroundColor: tokens.colorNeutralBackground2,
  },
  card: {
    width: '100%',
    maxWidth: '380px',
    boxSizing: 'border-box',
    display: 'flex',
    flexDirection: 'column',
    gap: tokens.spacingVerticalL,
    padding: tokens.spacingHorizontalXXL,
    borderRadius: tokens.borderRadiusXLarge,
    boxShadow: tokens.shadow16,
    backgroundColor: tokens.colorNeutralBackground1,
  },
  brand: { color: tokens.colorBrandForeground1 },
  foot: { color: tokens.colorNeutralForeground3, textAlign: 'center' },
});

export function SignIn({ api, onSignedIn }) {
  const s = useStyles();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const { busy, error, run } = useAction();

  function submit(e) {
    e.preventDefault();
    run(async () => {
      const user = replyUser(await api.post('/api/auth/login', { username, password }));
      if (!user) throw new Error('the engine sent no user with its sign-in reply');
      onSignedIn(user);
    });
  }

  return (
    <div className={s.page}>
      <form className={s.card} onSubmit={submit}>
        <Title2 as="div" className={s.brand}>
          Quarnel
        </Title2>
        <Subtitle1 as="h1">Sign in</Subtitle1>
        <ErrorBar error={error} />
        <Field label="Username">
          <Input value={username} onChange={(_, d) => setUsername(d.value)} autoComplete="username" autoFocus />
        </Field>
        <Field label="Password">
          <Input type="password" value={password} onChange={(_, d) => setPassword(d.value)} autoComplete="current-password" />
        </Field>
        <Button appearance="primary" type="submit" disabled={busy || !username.trim()} icon={busy ? <Spinner size="tiny" /> : undefined}>
          Sign in
        </Button>
        <Caption1 className={s.foot}>Quarnel control plane</Caption1>
      </form>
    </div>
  );
}
