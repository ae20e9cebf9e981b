// Providers: the installed e-mail provider extensions, and each one's page
// with the switch that makes it the default provider.
import { useCallback, useEffect, useState } from 'react';
import { Badge, Body1, Button, Caption1, Field, makeStyles, Spinner, Subtitle2, Switch, Text, tokens } from '@fluentui/react-components';
import { ArrowLeftRegular } from '@fluentui/react-icons';
import { DataTable, ErrorBar, PageHeader } from './components.jsx';
import { useConsole } from './context.js';
import { consoleRank } from './nav.js';
import { Link, navigate } from './router.jsx';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  facts: { display: 'grid', gridTemplateColumns: 'max-content 1fr', columnGap: tokens.spacingHorizontalL, rowGap: tokens.spacingVerticalXS, margin: `0 0 ${tokens.spacingVerticalM}` },
  dd: { margin: 0, minWidth: 0, overflowWrap: 'anywhere' },
});

const EMAIL_CONTRACT = 'email-provider@1';

function manifestOf(ext) {
  try {
    const m = JSON.parse(ext.manifest || '{}');
    return m && typeof m === 'object' ? m : {};
  } catch {
    return {};
  }
}

// The installed extensions of the e-mail contract and the default's id.
function useEmailProviders() {
  const { api } = useConsole();
  const [state, setState] = useState({ list: null, current: '', error: null });
  const load = useCallback(async () => {
    try {
      const [impl, def] = await Promise.all([api.get(`/api/marketplace/implements/${encodeURIComponent(EMAIL_CONTRACT)}`), api.get('/api/providers/email/default')]);
      setState({ list: Array.isArray(impl?.extensions) ? impl.extensions : [], current: def?.ext_id || '', error: null });
    } catch (error) {
      setState((s) => ({ ...s, list: s.list || [], error }));
    }
  }, [api]);
  useEffect(() => {
    load();
  }, [load]);
  return { ...state, load };
}

function ProviderList() {
  const shared = useSharedStyles();
  const { list, current, error } = useEmailProviders();
  return (
    <section>
      <PageHeader title="Providers" />
      <ErrorBar error={error} />
      <div className={shared.card} role="region" aria-label="E-mail providers">
        <div className={shared.cardHead}>
          <Subtitle2 as="h2">E-mail providers</Subtitle2>
          <Caption1 className={shared.muted}>{EMAIL_CONTRACT}</Caption1>
        </div>
        {list === null ? (
          <Spinner size="small" />
        ) : (
          <DataTable
            label="E-mail providers"
            columns={[{ label: 'Name' }, { label: 'Extension', className: shared.mono, clip: true }, { label: 'Version', width: 100 }, { label: '', width: 100 }]}
            items={list}
            rowKey={(e) => e.ext_id}
            cells={(e) => [
              <Link href={`/providers/${encodeURIComponent(e.ext_id)}`}>{e.name || e.ext_id}</Link>,
              e.ext_id,
              manifestOf(e).version || '—',
              e.ext_id === current ? (
                <Badge appearance="filled" color="brand">
                  default
                </Badge>
              ) : null,
            ]}
            empty="No e-mail provider is installed. Install one from the Marketplace."
          />
        )}
      </div>
    </section>
  );
}

function ProviderPage({ id }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api, user, config } = useConsole();
  const operator = consoleRank(user.role, config) >= 2;
  const { list, current, error, load } = useEmailProviders();
  const [busy, setBusy] = useState(false);
  const [switchError, setSwitchError] = useState(null);
  const ext = (list || []).find((e) => e.ext_id === id);

  async function setDefault(on) {
    setBusy(true);
    setSwitchError(null);
    try {
      await api.post('/api/providers/email/default', { ext_id: on ? id : '' });
      await load();
    } catch (err) {
      setSwitchError(err);
    }
    setBusy(false);
  }

  const back = (
    <Button icon={<ArrowLeftRegular />} onClick={() => navigate('/providers')}>
      All providers
    </Button>
  );
  if (list === null) {
    return (
      <section>
        <PageHeader title="Provider">{back}</PageHeader>
        <ErrorBar error={error} />
        {!error && <Spinner label="Loading…" />}
      </section>
    );
  }
  if (!ext) {
    return (
      <section>
        <PageHeader title="Provider">{back}</PageHeader>
        <ErrorBar error={error} />
        <Body1>No installed e-mail provider has the id {id}.</Body1>
      </section>
    );
  }
  const m = manifestOf(ext);
  const isDefault = current === id;
  return (
    <section>
      <PageHeader title={ext.name || id}>{back}</PageHeader>
      <ErrorBar error={error} />
      <div className={shared.card} role="region" aria-label="E-mail provider">
        <dl className={s.facts}>
          {[
            ['Extension', <span className={shared.mono}>{id}</span>],
            ['Version', m.version],
            ['Publisher', m.publisher || m.author],
            ['Description', m.description],
          ].map(([k, v]) => (
            <div key={k} style={{ display: 'contents' }}>
              <dt className={shared.muted}>{k}</dt>
              <dd className={s.dd}>{v || '—'}</dd>
            </div>
          ))}
        </dl>
        <ErrorBar error={switchError} onDismiss={() => setSwitchError(null)} />
        <Field
          label="Default e-mail provider"
          hint={isDefault ? 'The engine sends its transactional mail through this provider.' : current ? `Mail goes through ${current} now; switching on makes this one the default.` : 'No provider is the default: no mail is sent.'}
        >
          <Switch checked={isDefault} disabled={!operator || busy} onChange={(_, d) => setDefault(d.checked)} />
        </Field>
        {!operator && <Text className={shared.muted}>Operators choose the default provider.</Text>}
      </div>
    </section>
  );
}

export function Providers({ id }) {
  return id ? <ProviderPage key={id} id={id} /> : <ProviderList />;
}
