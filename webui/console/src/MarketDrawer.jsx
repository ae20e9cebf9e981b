// The drawer of one extension on the marketplace screen: its details, the
// setup (configuration once installed) form of its parameters, the
// defaults editors of its resources, and install, update, enable and
// uninstall.
import { useEffect, useMemo, useState } from 'react';
import { Body1, Button, Caption1, Dialog, Field, Input, makeStyles, MessageBar, MessageBarBody, Spinner, Subtitle2, Switch, Text, tokens } from '@fluentui/react-components';
import { ConfirmSurface, ErrorBar, Facts } from './components.jsx';
import { useConsole } from './context.js';
import { ExtensionPage } from './ExtensionPage.jsx';
import { ManifestIcon } from './icons.jsx';
import { consoleRank } from './nav.js';
import { declaredResources, filledParams, formValues, priceText, startingDefaults } from './market.js';
import { AppDrawer, PageTabs } from './pageKit.jsx';
import { sanitize } from './sanitize.js';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  head: { display: 'flex', gap: tokens.spacingHorizontalM, alignItems: 'center', marginBottom: tokens.spacingVerticalM },
  icon: { fontSize: '40px', flexShrink: 0, color: tokens.colorBrandForeground1 },
  description: { marginBottom: tokens.spacingVerticalL, overflowWrap: 'anywhere', '& img, & svg': { maxWidth: '100%' } },
  note: { marginBottom: tokens.spacingVerticalM },
});

const extPath = (id, rest) => `/api/marketplace/${rest}/${encodeURIComponent(id)}`;
const list = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string' && x !== '') : []);

function Details({ row }) {
  const s = useStyles();
  const m = row.manifest || {};
  const implementsList = [m.implements, ...list(m.also_implements)].filter(Boolean);
  return (
    <div>
      {m.description ? (
        <div className={s.description} aria-label="Description" dangerouslySetInnerHTML={{ __html: sanitize(m.description) }} />
      ) : (
        m.summary && <Body1 className={s.description}>{m.summary}</Body1>
      )}
      <Facts
        items={[
          ['Publisher', m.publisher],
          ['Version', row.installed && row.installed.version !== m.version ? `${m.version} (installed: ${row.installed.version})` : m.version],
          ['Type', m.type],
          ['Implements', implementsList.join(', ')],
          ['Capabilities', list(m.capabilities).join(', ')],
          ['Reaches', list(m.http_allowlist).join(', ')],
          ['Price', priceText(m.price)],
        ]}
      />
    </div>
  );
}

function SetupForm({ params, values, setValues, installed }) {
  const shared = useSharedStyles();
  return (
    <div className={shared.form}>
      {params.map((p) => (
        <Field key={p.key} label={p.label || p.key} required={!!p.required} hint={p.help || undefined}>
          <Input
            type={p.type === 'secret' ? 'password' : 'text'}
            value={values[p.key] ?? ''}
            placeholder={p.type === 'secret' ? (installed ? 'Leave empty to keep the stored value' : 'Leave empty to set none') : undefined}
            autoComplete={p.type === 'secret' ? 'new-password' : 'off'}
            onChange={(_, d) => setValues({ ...values, [p.key]: d.value })}
          />
        </Field>
      ))}
    </div>
  );
}

function ResourceEntry({ extId, decl, stored }) {
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [value, setValue] = useState(() => startingDefaults(decl.defaults, stored));
  const [state, setState] = useState({ busy: false, note: '', error: null });
  const props = useMemo(() => ({ value, onChange: setValue }), [value]);
  const save = async () => {
    setState({ busy: true, note: '', error: null });
    try {
      await api.post(`/api/marketplace/extension/${encodeURIComponent(extId)}/resource-defaults`, { resource_key: decl.resourceKey, defaults: value });
      setState({ busy: false, note: 'Defaults saved — new plan grants start from these.', error: null });
    } catch (error) {
      setState({ busy: false, note: '', error });
    }
  };
  return (
    <div className={shared.card} role="region" aria-label={`Defaults of ${decl.label}`}>
      <div className={shared.cardHead}>
        <Subtitle2 as="h3">{decl.label}</Subtitle2>
        <Caption1 className={shared.mono}>{decl.resourceKey}</Caption1>
      </div>
      <ExtensionPage
        extId={extId}
        page="resource-defaults"
        entry={`resource:${decl.key}`}
        props={props}
        missing={() => <Body1 className={shared.muted}>This resource ships no editor — defaults come from its manifest.</Body1>}
        after={
          <div style={{ marginTop: tokens.spacingVerticalM }}>
            <ErrorBar error={state.error} />
            {state.note && (
              <MessageBar intent="success" role="status" style={{ marginBottom: tokens.spacingVerticalS }}>
                <MessageBarBody>{state.note}</MessageBarBody>
              </MessageBar>
            )}
            <Button appearance="primary" onClick={save} disabled={state.busy} icon={state.busy ? <Spinner size="tiny" /> : undefined}>
              Save defaults
            </Button>
          </div>
        }
      />
    </div>
  );
}

function ResourceDefaults({ extId, manifest }) {
  const { api } = useConsole();
  const [stored, setStored] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    api.get('/api/resources').then(
      (r) => setStored(Array.isArray(r?.resources) ? r.resources : []),
      (err) => {
        setError(err);
        setStored([]);
      },
    );
  }, [api]);
  if (!stored) return <Spinner label="Loading…" />;
  return (
    <div>
      <ErrorBar error={error} />
      {declaredResources(manifest).map((d) => (
        <ResourceEntry key={d.resourceKey} extId={extId} decl={d} stored={stored.find((r) => r.resource_key === d.resourceKey)?.defaults} />
      ))}
    </div>
  );
}

export function MarketDrawer({ row, categories, onClose, onChanged }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api, user, config } = useConsole();
  const operator = consoleRank(user?.role, config) >= 2;
  const m = row.manifest || {};
  const name = m.name || row.id;
  const params = (Array.isArray(m.params) ? m.params : []).filter((p) => p && p.key);
  const installed = row.installed;
  const [tab, setTab] = useState('details');
  const [values, setValues] = useState(() => formValues(params, installed?.params));
  // The confirmation stays drawn while its dialog closes: unmounting a
  // modal during its exit leaves the drawer hidden from assistive technology.
  const [ask, setAskState] = useState(null);
  const [asking, setAsking] = useState(false);
  const setAsk = (a) => {
    if (a) setAskState(a);
    setAsking(!!a);
  };
  const [notice, setNotice] = useState(null);
  const [error, setError] = useState(null);
  const [switching, setSwitching] = useState(false);
  // The stored values again after an install or save, secrets empty.
  useEffect(() => setValues(formValues(params, installed?.params)), [installed?.params, installed?.version]);

  const tabs = [{ value: 'details', label: 'Details' }];
  if (params.length > 0) tabs.push({ value: 'setup', label: installed ? 'Configuration' : 'Setup' });
  if (installed && declaredResources(m).length > 0) tabs.push({ value: 'defaults', label: 'Resource defaults' });
  const shownTab = tabs.some((t) => t.value === tab) ? tab : 'details';

  const install = (text) => ({
    title: text.title,
    text: text.ask,
    confirm: text.confirm,
    run: async () => {
      await api.post('/api/marketplace/install', { ext_id: row.id, params: filledParams(values) });
      setNotice(text.done);
      onChanged();
    },
  });
  const askInstall = () => {
    if (params.length > 0 && shownTab !== 'setup') {
      setTab('setup');
      return;
    }
    setAsk(install({ title: `Install ${name}`, ask: `Install ${name} ${m.version} on this engine?`, confirm: 'Install', done: `${name} is installed.` }));
  };
  const askSave = () =>
    setAsk(install({ title: `Save the configuration of ${name}`, ask: `Install ${name} ${m.version} again with this configuration? Empty secret fields keep their stored values.`, confirm: 'Save', done: 'Configuration saved.' }));
  const askUpdate = () =>
    setAsk(install({ title: `Update ${name}`, ask: `Replace ${name} ${installed.version} with ${row.update}?`, confirm: 'Update', done: `${name} is updated to ${row.update}.` }));
  const askUninstall = () =>
    setAsk({
      title: `Uninstall ${name}`,
      text: `Remove ${name} from this engine? Its pages, navigation items and public routes go; its stored data and secrets stay for a later install.`,
      confirm: 'Uninstall',
      run: async () => {
        await api.post(extPath(row.id, 'uninstall'));
        setNotice(`${name} is uninstalled.`);
        onChanged();
      },
    });
  const toggle = async (on) => {
    setSwitching(true);
    setError(null);
    try {
      await api.post(`/api/marketplace/extension/${encodeURIComponent(row.id)}/status`, { status: on ? 'installed' : 'disabled' });
      onChanged();
    } catch (err) {
      setError(err);
    } finally {
      setSwitching(false);
    }
  };

  const canInstall = row.listed && row.available;
  const actions = (
    <>
      {!installed && (
        <Button appearance="primary" disabled={!canInstall} onClick={askInstall}>
          {canInstall ? 'Install' : 'Coming soon'}
        </Button>
      )}
      {installed && row.update && (
        <Button appearance="primary" onClick={askUpdate}>
          Update to {row.update}
        </Button>
      )}
      {installed && params.length > 0 && shownTab === 'setup' && (
        <Button appearance="primary" disabled={!canInstall} onClick={askSave}>
          Save
        </Button>
      )}
      {installed && (
        <Switch
          label={installed.status === 'installed' ? 'Enabled' : 'Disabled'}
          checked={installed.status === 'installed'}
          disabled={switching}
          onChange={(_, d) => toggle(d.checked)}
        />
      )}
      {installed && <Button onClick={askUninstall}>Uninstall</Button>}
    </>
  );

  return (
    <AppDrawer open onClose={onClose} title={name} size="medium" modalType="non-modal" actions={operator ? actions : null} aria-label={name}>
      <div className={s.head}>
        <ManifestIcon manifest={m} categories={categories} className={s.icon} />
        <div>
          <Text weight="semibold">{m.publisher || 'unknown publisher'}</Text>
          <br />
          <Caption1 className={shared.muted}>{installed ? `${installed.version} · ${installed.status}` : m.version}</Caption1>
        </div>
      </div>
      {notice && (
        <MessageBar intent="success" role="status" className={s.note}>
          <MessageBarBody>{notice}</MessageBarBody>
        </MessageBar>
      )}
      <ErrorBar error={error} />
      <PageTabs tabs={tabs} value={shownTab} onChange={setTab} label="Extension" />
      <div role="tabpanel" aria-label={tabs.find((t) => t.value === shownTab).label}>
        {shownTab === 'details' && <Details row={row} />}
        {shownTab === 'setup' && (
          <>
            <SetupForm params={params} values={values} setValues={setValues} installed={!!installed} />
            {!installed && operator && (
              <div style={{ marginTop: tokens.spacingVerticalL }}>
                <Button appearance="primary" disabled={!canInstall} onClick={askInstall}>
                  Install
                </Button>
              </div>
            )}
            {installed && !canInstall && (
              <Caption1 className={shared.muted}>The configuration is saved by installing again from the catalogue, which does not offer this extension.</Caption1>
            )}
          </>
        )}
        {shownTab === 'defaults' && <ResourceDefaults extId={row.id} manifest={m} />}
      </div>
      {/* Inside the drawer, so that the drawer is itself again once it closes. */}
      <Dialog open={asking} modalType="alert" onOpenChange={(_, d) => !d.open && setAsk(null)}>
        {ask && (
          <ConfirmSurface title={ask.title} confirm={ask.confirm} run={ask.run} onClose={() => setAsk(null)} onDone={() => setAsk(null)}>
            <Text>{ask.text}</Text>
          </ConfirmSurface>
        )}
      </Dialog>
    </AppDrawer>
  );
}
