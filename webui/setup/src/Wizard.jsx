// The installation steps: a fresh install (engine, general, network, admin,
// finish) or, when the database already holds an installation, a reconnect
// (engine, network, reconnect).
import { useMemo, useRef, useState } from 'react';
import {
  Body1,
  Button,
  Caption1,
  Field,
  Input,
  makeStyles,
  mergeClasses,
  MessageBar,
  MessageBarBody,
  MessageBarTitle,
  ProgressBar,
  Spinner,
  Subtitle1,
  Switch,
  tokens,
} from '@fluentui/react-components';
import { ArrowLeftRegular, ArrowRightRegular, CheckmarkRegular, DatabasePlugConnectedRegular } from '@fluentui/react-icons';
import {
  adminError,
  consoleListen,
  dbError,
  dbRequest,
  DEFAULT_DB,
  describeProbe,
  domainError,
  engineTarget,
  finishRequest,
  normalizeDomain,
  listenError,
  publicURLError,
  publicURLIsLoopback,
  dbProblem,
  reconnectRequest,
  submitAction,
} from './form.js';

const FRESH = [
  { id: 'engine', label: 'Engine' },
  { id: 'general', label: 'General' },
  { id: 'network', label: 'Network' },
  { id: 'admin', label: 'Admin' },
  { id: 'finish', label: 'Finish' },
];
const RECONNECT = [
  { id: 'engine', label: 'Engine' },
  { id: 'network', label: 'Network' },
  { id: 'reconnect', label: 'Reconnect' },
];

const useStyles = makeStyles({
  steps: {
    display: 'flex',
    flexWrap: 'wrap',
    gap: tokens.spacingHorizontalS,
    listStyleType: 'none',
    margin: 0,
    padding: 0,
    marginBottom: tokens.spacingVerticalXL,
  },
  step: {
    display: 'flex',
    alignItems: 'center',
    gap: tokens.spacingHorizontalS,
    padding: `${tokens.spacingVerticalXS} ${tokens.spacingHorizontalM}`,
    borderRadius: tokens.borderRadiusCircular,
    color: tokens.colorNeutralForeground3,
    backgroundColor: tokens.colorNeutralBackground3,
    fontSize: tokens.fontSizeBase200,
  },
  current: {
    color: tokens.colorNeutralForegroundOnBrand,
    backgroundColor: tokens.colorBrandBackground,
    fontWeight: tokens.fontWeightSemibold,
  },
  passed: { color: tokens.colorNeutralForeground1 },
  num: {
    display: 'inline-flex',
    alignItems: 'center',
    justifyContent: 'center',
    width: '20px',
    height: '20px',
    borderRadius: tokens.borderRadiusCircular,
    backgroundColor: tokens.colorNeutralBackground1,
    color: tokens.colorNeutralForeground2,
    fontSize: tokens.fontSizeBase100,
  },
  body: { display: 'flex', flexDirection: 'column', gap: tokens.spacingVerticalL },
  grid: {
    display: 'grid',
    gridTemplateColumns: 'minmax(0, 3fr) minmax(0, 1fr)',
    gap: `${tokens.spacingVerticalM} ${tokens.spacingHorizontalL}`,
  },
  grid2: {
    display: 'grid',
    gridTemplateColumns: 'minmax(0, 1fr) minmax(0, 1fr)',
    gap: `${tokens.spacingVerticalM} ${tokens.spacingHorizontalL}`,
  },
  muted: { color: tokens.colorNeutralForeground3 },
  nav: {
    display: 'flex',
    justifyContent: 'space-between',
    alignItems: 'center',
    marginTop: tokens.spacingVerticalXXL,
    paddingTop: tokens.spacingVerticalL,
    borderTop: `1px solid ${tokens.colorNeutralStroke2}`,
  },
  summary: {
    display: 'grid',
    gridTemplateColumns: 'max-content 1fr',
    gap: `${tokens.spacingVerticalS} ${tokens.spacingHorizontalXL}`,
    margin: 0,
  },
  term: { color: tokens.colorNeutralForeground3 },
  value: { margin: 0, fontWeight: tokens.fontWeightSemibold, overflowWrap: 'anywhere' },
});

function ErrorBar({ text, details }) {
  if (!text) return null;
  return (
    <MessageBar intent="error" role="alert" layout="multiline">
      <MessageBarBody>
        {text}
        {details ? (
          <details>
            <summary>Details</summary>
            <code style={{ overflowWrap: 'anywhere' }}>{details}</code>
          </details>
        ) : null}
      </MessageBarBody>
    </MessageBar>
  );
}

function StepList({ steps, index }) {
  const s = useStyles();
  return (
    <ol className={s.steps} aria-label="Installation steps">
      {steps.map((st, i) => (
        <li
          key={st.id}
          className={mergeClasses(s.step, i === index && s.current, i < index && s.passed)}
          aria-current={i === index ? 'step' : undefined}
        >
          <span className={s.num}>{i < index ? <CheckmarkRegular /> : i + 1}</span>
          {st.label}
        </li>
      ))}
    </ol>
  );
}

function Summary({ rows }) {
  const s = useStyles();
  return (
    <dl className={s.summary}>
      {rows.map(([term, value]) => (
        <div key={term} style={{ display: 'contents' }}>
          <dt className={s.term}>{term}</dt>
          <dd className={s.value}>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function EngineStep({ db, setDb, probe, testing, testError, onTest }) {
  const s = useStyles();
  const set = (k) => (_, d) => setDb({ ...db, [k]: d.value });
  const found = probe && describeProbe(probe);
  return (
    <div className={s.body}>
      <Body1>The control plane keeps its state in a dovrin-db server. Give a login that may create databases and logins; the installer makes the engine its own login.</Body1>
      <div className={s.grid}>
        <Field label="Server host">
          <Input value={db.host} onChange={set('host')} autoFocus placeholder="127.0.0.1" />
        </Field>
        <Field label="Port">
          <Input value={db.port} onChange={set('port')} inputMode="numeric" placeholder="5432" />
        </Field>
      </div>
      <div className={s.grid2}>
        <Field label="Database name" hint="Created when it does not exist.">
          <Input value={db.name} onChange={set('name')} placeholder="quarnel" />
        </Field>
        <Field label="Database user" required hint="Needs the right to create databases and logins; the engine gets a login of its own.">
          <Input value={db.user} onChange={set('user')} autoComplete="off" />
        </Field>
      </div>
      <div className={s.grid2}>
        <Field label="Password" required>
          <Input type="password" value={db.pass} onChange={set('pass')} autoComplete="off" />
        </Field>
        <Field label="Connection security">
          <Switch checked={db.ssl} onChange={(_, d) => setDb({ ...db, ssl: d.checked })} label="Use TLS" />
        </Field>
      </div>
      <div>
        <Button type="submit" onClick={onTest} icon={testing ? <Spinner size="tiny" /> : <DatabasePlugConnectedRegular />} disabled={testing || !!dbError(db)}>
          {testing ? 'Testing…' : 'Test connection'}
        </Button>
      </div>
      {dbError(db) && <Caption1 className={s.muted}>{dbError(db)}</Caption1>}
      <ErrorBar {...dbProblem(testError, db)} />
      {found && (
        <MessageBar intent={found.intent} role="status">
          <MessageBarBody>
            <MessageBarTitle>Connected.</MessageBarTitle>
            {found.text}
          </MessageBarBody>
        </MessageBar>
      )}
    </div>
  );
}

function GeneralStep({ domain, setDomain }) {
  const s = useStyles();
  const err = domain.trim() ? domainError(domain) : '';
  return (
    <div className={s.body}>
      <Field
        label="System domain"
        required
        validationMessage={err || undefined}
        hint="The installation's naming root: its own hosts are named below it, such as control.example.com."
      >
        <Input value={domain} onChange={(_, d) => setDomain(d.value)} placeholder="example.com" autoFocus spellCheck={false} />
      </Field>
    </div>
  );
}

function NetworkStep({ network, setNetwork }) {
  const s = useStyles();
  const urlErr = network.publicURL.trim() ? publicURLError(network.publicURL) : '';
  const listenErr = listenError(network.listen);
  return (
    <div className={s.body}>
      <Field
        label="Console listen address"
        required
        validationMessage={listenErr || undefined}
        hint="Address and port the console listens on after the restart, such as 0.0.0.0:8090."
      >
        <Input value={network.listen} onChange={(_, d) => setNetwork({ ...network, listen: d.value })} autoFocus spellCheck={false} />
      </Field>
      <Field label="Public URL" required validationMessage={urlErr || undefined} hint="How browsers and nodes reach the console.">
        <Input
          value={network.publicURL}
          onChange={(_, d) => setNetwork({ ...network, publicURL: d.value })}
          placeholder="https://control.example.com"
          spellCheck={false}
        />
      </Field>
      {publicURLIsLoopback(network.publicURL) && (
        <MessageBar intent="warning">
          <MessageBarBody>
            <MessageBarTitle>Loopback address.</MessageBarTitle>
            This URL points at this machine only: nodes on other servers could not reach the console through it.
          </MessageBarBody>
        </MessageBar>
      )}
    </div>
  );
}

function AdminStep({ admin, setAdmin }) {
  const s = useStyles();
  const short = admin.password && [...admin.password].length < 8;
  const mismatch = admin.confirm && admin.password !== admin.confirm;
  return (
    <div className={s.body}>
      <Body1>The first console administrator. More logins can be added in the console later.</Body1>
      <Field label="Username" required>
        <Input value={admin.user} onChange={(_, d) => setAdmin({ ...admin, user: d.value })} autoFocus autoComplete="username" />
      </Field>
      <div className={s.grid2}>
        <Field label="Password" required validationMessage={short ? 'At least 8 characters.' : undefined} hint={short ? undefined : 'At least 8 characters.'}>
          <Input type="password" value={admin.password} onChange={(_, d) => setAdmin({ ...admin, password: d.value })} autoComplete="new-password" />
        </Field>
        <Field label="Repeat password" required validationMessage={mismatch ? 'The two passwords do not match.' : undefined}>
          <Input type="password" value={admin.confirm} onChange={(_, d) => setAdmin({ ...admin, confirm: d.value })} autoComplete="new-password" />
        </Field>
      </div>
    </div>
  );
}

export function Wizard({ api, wizardListen, onDone }) {
  const s = useStyles();
  const [db, setDbState] = useState(DEFAULT_DB);
  const [probe, setProbe] = useState(null); // result of the last test of exactly these fields
  const [testing, setTesting] = useState(false);
  const [testError, setTestError] = useState('');
  const [domain, setDomain] = useState('');
  const [network, setNetwork] = useState({ listen: wizardListen, publicURL: window.location.origin });
  const [admin, setAdmin] = useState({ user: 'admin', password: '', confirm: '' });
  const [index, setIndex] = useState(0);
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState('');

  const steps = probe && probe.installed ? RECONNECT : FRESH;
  const step = steps[index].id;

  // Any edit of the database fields asks for a new test, also one made while
  // a test is still out: its answer is about fields that no longer stand.
  const dbEdits = useRef(0);
  const setDb = (next) => {
    dbEdits.current += 1;
    setDbState(next);
    setProbe(null);
    setTestError('');
  };

  async function runTest() {
    const asked = dbEdits.current;
    setTesting(true);
    setTestError('');
    setProbe(null);
    try {
      const found = await api.testDB(dbRequest(db));
      if (dbEdits.current === asked) setProbe(found);
    } catch (err) {
      if (dbEdits.current === asked) setTestError(err.message);
    } finally {
      setTesting(false);
    }
  }

  // The test button is the form's default button, so Enter in a field
  // arrives here too (as a click with no pointer and the focus elsewhere):
  // that one is left to the form, which tests or continues.
  function onTestClick(e) {
    if (e.detail === 0 && document.activeElement !== e.currentTarget) return;
    e.preventDefault();
    if (!testing && !dbError(db)) runTest();
  }

  const complete = useMemo(
    () => ({
      engine: !!probe,
      general: !domainError(domain),
      network: !publicURLError(network.publicURL) && !listenError(network.listen),
      admin: !adminError(admin),
    }),
    [probe, domain, network, admin],
  );

  async function act() {
    setBusy(true);
    setActionError('');
    try {
      const reply = step === 'finish' ? await api.finish(finishRequest({ db, network, domain, admin })) : await api.reconnect(reconnectRequest({ db, network }));
      onDone({ console: reply.console || consoleListen(network.listen, wizardListen) });
    } catch (err) {
      setActionError(err.message);
      setBusy(false);
    }
  }

  const last = index === steps.length - 1;

  function onSubmit(e) {
    e.preventDefault();
    const action = submitAction({ step, probe, testing, dbErr: dbError(db), complete, last });
    if (action === 'test') runTest();
    if (action === 'next') {
      setActionError('');
      setIndex(index + 1);
    }
  }

  const target = engineTarget(db);
  const dbRows = [
    ['Database login', target.user],
    ['Server and database', `${target.addr} / ${target.name} (${db.ssl ? 'TLS' : 'no TLS'})`],
  ];

  return (
    <form onSubmit={onSubmit} noValidate>
      <StepList steps={steps} index={index} />
      <Subtitle1 as="h2" style={{ display: 'block', marginBottom: tokens.spacingVerticalL }}>
        {steps[index].label}
      </Subtitle1>
      {step === 'engine' && <EngineStep db={db} setDb={setDb} probe={probe} testing={testing} testError={testError} onTest={onTestClick} />}
      {step === 'general' && <GeneralStep domain={domain} setDomain={setDomain} />}
      {step === 'network' && <NetworkStep network={network} setNetwork={setNetwork} />}
      {step === 'admin' && <AdminStep admin={admin} setAdmin={setAdmin} />}
      {step === 'finish' && (
        <div className={s.body}>
          <Body1>Check the settings, then install. The installer creates the database and the engine's login, applies the schema and creates the administrator; then the engine restarts into the console.</Body1>
          <Summary
            rows={[
              ...dbRows,
              ['System domain', normalizeDomain(domain)],
              ['Console listen', consoleListen(network.listen, wizardListen)],
              ['Public URL', network.publicURL.trim()],
              ['Administrator', admin.user.trim()],
            ]}
          />
        </div>
      )}
      {step === 'reconnect' && (
        <div className={s.body}>
          <Body1>This database already holds an installation. Reconnecting points this engine at it without changing its data, administrator or settings.</Body1>
          <Summary
            rows={[
              ...dbRows,
              ['Console listen', consoleListen(network.listen, wizardListen)],
              ['Public URL', network.publicURL.trim()],
              ['Existing administrator', probe.admin_user || '(not recorded)'],
            ]}
          />
        </div>
      )}
      {last && busy && (
        <div className={s.body} style={{ marginTop: tokens.spacingVerticalL }} aria-live="polite">
          <ProgressBar aria-label="Working" />
          <Caption1 className={s.muted}>
            {step === 'finish' ? 'Creating the database and its login, applying the schema and creating the administrator… this can take a minute.' : 'Checking the installation and writing the configuration…'}
          </Caption1>
        </div>
      )}
      {last && <div style={{ marginTop: tokens.spacingVerticalL }}><ErrorBar {...dbProblem(actionError, db)} /></div>}
      <div className={s.nav}>
        <Button type="button" icon={<ArrowLeftRegular />} disabled={index === 0 || busy} onClick={() => setIndex(index - 1)}>
          Back
        </Button>
        {last ? (
          <Button type="button" appearance="primary" disabled={busy} icon={busy ? <Spinner size="tiny" /> : undefined} onClick={act}>
            {busy ? (step === 'finish' ? 'Installing…' : 'Reconnecting…') : step === 'finish' ? 'Install' : 'Reconnect'}
          </Button>
        ) : (
          <Button type="submit" appearance="primary" icon={<ArrowRightRegular />} iconPosition="after" disabled={!complete[step]}>
            Continue
          </Button>
        )}
      </div>
    </form>
  );
}
