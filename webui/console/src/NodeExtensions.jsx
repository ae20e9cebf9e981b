// The node page's extensions: the roles assigned to the node with their
// state, assigning one of the installed node extensions with its resources,
// mode and settings, reconfiguring, testing and unassigning.
import { useCallback, useEffect, useMemo, useState } from 'react';
import {
  Badge,
  Body1,
  Button,
  Caption1,
  Checkbox,
  Dialog,
  Dropdown,
  Field,
  Input,
  makeStyles,
  MessageBar,
  MessageBarBody,
  Option,
  Spinner,
  Text,
  Textarea,
  tokens,
} from '@fluentui/react-components';
import { AddRegular, BeakerRegular, DeleteRegular, SettingsRegular } from '@fluentui/react-icons';
import { Clip, ConfirmSurface, DataTable, ErrorBar, FormSurface, useAction } from './components.jsx';
import { useConsole, useLive } from './context.js';
import { msText } from './fleet.js';
import { statusColor } from './jobs.js';
import { extensionResources, isSecret, MODES, roleFields, roleRequest, roleValues, testOutcome } from './nodeRoles.js';
import { capabilityLabels } from './placement.js';
import { useResources } from './registry.js';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  head: { display: 'flex', justifyContent: 'space-between', alignItems: 'center', gap: tokens.spacingHorizontalM, marginBottom: tokens.spacingVerticalS, flexWrap: 'wrap' },
  stack: { display: 'flex', flexDirection: 'column', minWidth: 0 },
  caps: { display: 'flex', flexDirection: 'column', gap: tokens.spacingVerticalXXS },
  json: { '& textarea': { fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase200, minHeight: '120px' } },
  notice: { marginBottom: tokens.spacingVerticalS },
});

const extPath = (id, rest = '') => `/api/nodes/${encodeURIComponent(id)}/extensions${rest}`;

// Mode and settings: one field per declared role setting (secrets only for
// an existing installation, never filled in), else the configuration as JSON.
function RoleFields({ fields, form, setForm }) {
  const s = useStyles();
  const shown = fields.filter((f) => !isSecret(f) || form.mode === 'existing');
  return (
    <>
      <Field label="Mode" hint={form.mode === 'existing' ? 'Attach a server already installed on the node, with its credentials.' : 'The extension installs and runs the software on the node.'}>
        <Dropdown value={form.mode} selectedOptions={[form.mode]} onOptionSelect={(_, d) => setForm({ ...form, mode: d.optionValue })}>
          {MODES.map((m) => (
            <Option key={m} value={m}>
              {m}
            </Option>
          ))}
        </Dropdown>
      </Field>
      {fields.length === 0 ? (
        <Field label="Configuration" hint="A JSON object; credentials do not belong here.">
          <Textarea className={s.json} value={form.json} onChange={(_, d) => setForm({ ...form, json: d.value })} resize="vertical" />
        </Field>
      ) : (
        shown.map((f) => (
          <Field key={f.key} label={f.label || f.key} required={!!f.required && (!isSecret(f) || form.firstSecrets)} hint={isSecret(f) ? [f.help, form.firstSecrets ? '' : 'Leave blank to keep what the extension holds.'].filter(Boolean).join(' ') : f.help}>
            <Input
              type={isSecret(f) ? 'password' : 'text'}
              autoComplete={isSecret(f) ? 'new-password' : 'off'}
              value={form.values[f.key] ?? ''}
              onChange={(_, d) => setForm({ ...form, values: { ...form.values, [f.key]: d.value } })}
            />
          </Field>
        ))
      )}
    </>
  );
}

function AssignDialog({ id, installed, assigned, resources, onClose, onDone }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api } = useConsole();
  const choices = installed.filter((e) => !assigned.some((a) => a.ext_id === e.ext_id));
  const [extID, setExtID] = useState(choices[0]?.ext_id || '');
  const ext = choices.find((e) => e.ext_id === extID);
  const fields = useMemo(() => roleFields(ext), [ext]);
  const owned = extensionResources(resources, extID);
  const [caps, setCaps] = useState(null); // null: all of the extension's
  const [form, setForm] = useState({ mode: 'managed', values: roleValues(fields, {}), json: '', firstSecrets: true });
  const { busy, error, run, setError } = useAction();
  const chosen = caps ?? owned.map((r) => r.resource_key);

  function pick(e) {
    setExtID(e);
    setCaps(null);
    setForm({ mode: 'managed', values: roleValues(roleFields(choices.find((x) => x.ext_id === e)), {}), json: '', firstSecrets: true });
  }

  function submit(e) {
    e.preventDefault();
    if (!ext) return;
    const r = roleRequest(fields, form);
    if (r.error) return setError(new Error(r.error));
    run(async () => {
      await api.post(extPath(id), { ext_id: extID, capabilities: chosen, ...r.body });
      onDone();
    });
  }

  // No resource chosen would mean all of them to the engine.
  const can = !!ext && (owned.length === 0 || chosen.length > 0);
  return (
    <FormSurface title="Assign an extension" error={error} busy={busy} submitLabel="Assign" canSubmit={can} onSubmit={submit} onClose={onClose} noValidate>
            {choices.length === 0 ? (
              <Body1>No installed extension that runs on nodes is left to assign. Node roles and product installers come from the Marketplace.</Body1>
            ) : (
              <>
                <Field label="Extension">
                  <Dropdown value={ext ? ext.name || ext.ext_id : ''} selectedOptions={[extID]} onOptionSelect={(_, d) => pick(d.optionValue)}>
                    {choices.map((e) => (
                      <Option key={e.ext_id} value={e.ext_id} text={e.name || e.ext_id}>
                        {e.name || e.ext_id}
                      </Option>
                    ))}
                  </Dropdown>
                </Field>
                {/* A group, not a Field: a Field would name its first box after itself. */}
                <div role="group" aria-labelledby="node-ext-serves" className={s.caps}>
                  <Text weight="semibold" id="node-ext-serves">
                    Serves
                  </Text>
                  {owned.map((r) => (
                    <Checkbox
                      key={r.resource_key}
                      label={r.label || r.resource_key}
                      checked={chosen.includes(r.resource_key)}
                      onChange={(_, d) => setCaps(d.checked ? [...chosen, r.resource_key] : chosen.filter((k) => k !== r.resource_key))}
                    />
                  ))}
                  <Caption1 className={shared.muted}>{owned.length ? 'The resources this node offers through the extension.' : 'The extension declares no resources.'}</Caption1>
                </div>
                <RoleFields fields={fields} form={form} setForm={setForm} />
              </>
            )}
    </FormSurface>
  );
}

function ConfigureDialog({ id, assignment, installed, onClose, onDone }) {
  const { api } = useConsole();
  const fields = useMemo(() => roleFields(installed.find((e) => e.ext_id === assignment.ext_id)), [installed, assignment.ext_id]);
  const [form, setForm] = useState(() => ({
    mode: assignment.mode || 'managed',
    values: roleValues(fields, assignment.config),
    json: assignment.config && Object.keys(assignment.config).length ? JSON.stringify(assignment.config, null, 2) : '',
    firstSecrets: assignment.mode !== 'existing',
  }));
  const { busy, error, run, setError } = useAction();

  function submit(e) {
    e.preventDefault();
    const r = roleRequest(fields, form);
    if (r.error) return setError(new Error(r.error));
    run(async () => {
      await api.put(extPath(id, `/${encodeURIComponent(assignment.ext_id)}/role`), r.body);
      onDone();
    });
  }

  return (
    <FormSurface title={`Configure ${assignment.name || assignment.ext_id}`} error={error} busy={busy} submitLabel="Save" onSubmit={submit} onClose={onClose} noValidate>
      <RoleFields fields={fields} form={form} setForm={setForm} />
    </FormSurface>
  );
}

function StateCell({ a }) {
  const s = useStyles();
  const shared = useSharedStyles();
  if (!a.state) return <span className={shared.muted}>not checked</span>;
  return (
    <span className={s.stack}>
      <span>
        <Badge appearance="tint" color={statusColor(a.state === 'configured' ? 'queued' : a.state)}>
          {a.state}
        </Badge>
      </span>
      {a.state_msg && <Clip text={a.state_msg}><Caption1>{a.state_msg}</Caption1></Clip>}
      {a.checked > 0 && <Caption1 className={shared.muted}>checked {msText(a.checked)}</Caption1>}
    </span>
  );
}

export function NodeExtensions({ id, operator, onNotice }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [data, setData] = useState(null);
  const [error, setError] = useState(null);
  const resources = useResources();
  const [assigning, setAssigning] = useState(false);
  const [configuring, setConfiguring] = useState(null);
  const [removing, setRemoving] = useState(null);
  const [verdict, setVerdict] = useState(null); // {name, intent, text}
  const [testing, setTesting] = useState('');

  const load = useCallback(async () => {
    try {
      setData(await api.get(extPath(id)));
      setError(null);
    } catch (err) {
      setError(err);
    }
  }, [api, id]);
  useEffect(() => {
    load();
  }, [load]);
  // A role's check arrives as a node change, a delegated test's result as
  // its command's.
  useLive(['node', 'command'], load);

  const assigned = Array.isArray(data?.assigned) ? data.assigned : [];
  const installed = Array.isArray(data?.installed) ? data.installed : [];

  async function test(a) {
    const name = a.name || a.ext_id;
    setTesting(a.ext_id);
    setVerdict(null);
    try {
      const r = await api.post(extPath(id, `/${encodeURIComponent(a.ext_id)}/test`));
      const o = testOutcome(r);
      if (o.command) onNotice({ text: `${name}: ${o.text}`, id: o.command });
      else setVerdict({ intent: o.intent, text: `${name}: ${o.text}` });
      load();
    } catch (err) {
      setVerdict({ intent: 'error', text: `${name}: ${err.message}` });
    }
    setTesting('');
  }

  const done = () => {
    setAssigning(false);
    setConfiguring(null);
    setRemoving(null);
    load();
  };

  return (
    <div>
      <div className={s.head}>
        <Text>Extensions assigned to this node serve resources and run roles on it.</Text>
        {operator && (
          <Button icon={<AddRegular />} onClick={() => setAssigning(true)} disabled={data === null}>
            Assign extension
          </Button>
        )}
      </div>
      <ErrorBar error={error} />
      {verdict && (
        <MessageBar intent={verdict.intent} role="status" className={s.notice}>
          <MessageBarBody>{verdict.text}</MessageBarBody>
          <Button appearance="transparent" size="small" onClick={() => setVerdict(null)}>
            Dismiss
          </Button>
        </MessageBar>
      )}
      {data === null && !error ? (
        <Spinner size="small" />
      ) : (
        <DataTable
          label="Assigned extensions"
          columns={[{ label: 'Extension' }, { label: 'Serves', clip: true }, { label: 'Mode', width: 100 }, { label: 'State' }, { label: 'Instances', width: 80 }, { label: '', width: 120 }]}
          items={assigned}
          rowKey={(a) => a.ext_id}
          cells={(a) => [
            <span className={s.stack}>
              <Text weight="semibold">{a.name || a.ext_id}</Text>
              <Caption1 className={shared.muted}>{a.status ? [a.slug || a.ext_id, a.version].filter(Boolean).join(' ') : 'no longer installed'}</Caption1>
            </span>,
            capabilityLabels(a.capabilities, resources).join(', ') || <span className={shared.muted}>nothing</span>,
            a.mode || 'managed',
            <StateCell a={a} />,
            a.instances || 0,
            operator && (
              <div className={shared.rowActions}>
                <Button size="small" appearance="subtle" icon={testing === a.ext_id ? <Spinner size="tiny" /> : <BeakerRegular />} aria-label={`Test ${a.name || a.ext_id}`} title="Test the role" disabled={!!testing} onClick={() => test(a)} />
                <Button size="small" appearance="subtle" icon={<SettingsRegular />} aria-label={`Configure ${a.name || a.ext_id}`} title="Configure" onClick={() => setConfiguring(a)} />
                <Button size="small" appearance="subtle" icon={<DeleteRegular />} aria-label={`Unassign ${a.name || a.ext_id}`} title="Unassign" onClick={() => setRemoving(a)} />
              </div>
            ),
          ]}
          empty="No extension is assigned to this node."
        />
      )}
      <Dialog open={assigning} modalType="modal" onOpenChange={(_, d) => !d.open && setAssigning(false)}>
        {assigning && <AssignDialog id={id} installed={installed} assigned={assigned} resources={resources} onClose={() => setAssigning(false)} onDone={done} />}
      </Dialog>
      <Dialog open={!!configuring} modalType="modal" onOpenChange={(_, d) => !d.open && setConfiguring(null)}>
        {configuring && <ConfigureDialog key={configuring.ext_id} id={id} assignment={configuring} installed={installed} onClose={() => setConfiguring(null)} onDone={done} />}
      </Dialog>
      <Dialog open={!!removing} modalType="alert" onOpenChange={(_, d) => !d.open && setRemoving(null)}>
        {removing && (
          <ConfirmSurface
            title="Unassign extension"
            confirm="Unassign"
            icon={<DeleteRegular />}
            run={() => api.del(extPath(id, `/${encodeURIComponent(removing.ext_id)}`))}
            onClose={() => setRemoving(null)}
            onDone={done}
          >
            <Text>
              Unassign <strong>{removing.name || removing.ext_id}</strong> from this node? The node stops serving {capabilityLabels(removing.capabilities, resources).join(', ') || 'its resources'}, and the extension forgets the role's credentials.
            </Text>
          </ConfirmSurface>
        )}
      </Dialog>
    </div>
  );
}

