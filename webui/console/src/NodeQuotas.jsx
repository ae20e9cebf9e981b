// The node page's quotas: per resource a switch and a number bounded by
// what the node reports it has; the engine checks the same bounds.
import { useEffect, useMemo, useState } from 'react';
import { Button, Caption1, Field, Input, makeStyles, MessageBar, MessageBarBody, Spinner, Switch, tokens } from '@fluentui/react-components';
import { ErrorBar, useAction } from './components.jsx';
import { useConsole } from './context.js';
import { quotaText } from './fleet.js';
import { quotaBody, quotaBounds, quotaForm, quotaProblem } from './placement.js';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  rows: { display: 'grid', gridTemplateColumns: 'minmax(140px, max-content) minmax(160px, 260px) 1fr', columnGap: tokens.spacingHorizontalL, rowGap: tokens.spacingVerticalM, alignItems: 'start', marginBottom: tokens.spacingVerticalM },
  actions: { display: 'flex', gap: tokens.spacingHorizontalS, alignItems: 'center' },
});

export function NodeQuotas({ node, snap, operator, onSaved }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api } = useConsole();
  const bounds = useMemo(() => quotaBounds(snap), [snap?.cpu_count, snap?.mem_total, snap?.disk_total]);
  const start = useMemo(() => quotaForm(node, bounds), [node.quota_cpu, node.quota_mem_mb, node.quota_disk_gb, bounds]);
  const [form, setForm] = useState(start);
  const [saved, setSaved] = useState(false);
  const { busy, error, run } = useAction();
  // A save or another operator's change arrives as a new node record.
  useEffect(() => setForm(start), [start]);

  const problems = Object.fromEntries(bounds.map((b) => [b.key, quotaProblem(b, form[b.key])]));
  const changed = bounds.some((b) => form[b.key].on !== start[b.key].on || (form[b.key].on && String(form[b.key].value).trim() !== start[b.key].value));
  const ok = changed && Object.values(problems).every((p) => p === '');
  const set = (key, patch) => {
    setSaved(false);
    setForm({ ...form, [key]: { ...form[key], ...patch } });
  };

  function submit(e) {
    e.preventDefault();
    if (!ok) return;
    run(async () => {
      await api.post(`/api/nodes/${encodeURIComponent(node.id)}/quotas`, quotaBody(bounds, form));
      setSaved(true);
      await onSaved();
    });
  }

  return (
    <form onSubmit={submit} aria-label="Quotas" noValidate>
      <ErrorBar error={error} />
      {saved && !error && (
        <MessageBar intent="success" role="status" style={{ marginBottom: tokens.spacingVerticalM }}>
          <MessageBarBody>Quotas saved.</MessageBarBody>
        </MessageBar>
      )}
      <div className={s.rows}>
        {bounds.map((b) => {
          const entry = form[b.key];
          const reported = b.max > 0;
          return (
            <div key={b.key} style={{ display: 'contents' }}>
              <Switch
                label={`Limit ${b.noun}`}
                checked={entry.on}
                disabled={!operator || !reported || busy}
                onChange={(_, d) => set(b.key, { on: d.checked })}
              />
              <Field
                label={`${b.label} quota (${b.unit})`}
                validationMessage={entry.on && problems[b.key] ? problems[b.key] : undefined}
                hint={reported ? `1 to ${b.max} ${b.unit}` : `The node has not reported its ${b.noun} capacity yet.`}
              >
                <Input type="number" min={1} max={b.max || undefined} value={entry.on ? entry.value : ''} placeholder={entry.on ? '' : 'unlimited'} disabled={!operator || !reported || !entry.on || busy} onChange={(_, d) => set(b.key, { value: d.value })} />
              </Field>
              <Caption1 className={shared.muted} style={{ paddingTop: tokens.spacingVerticalS }}>
                Now {quotaText(node[b.field], b.unit)}
              </Caption1>
            </div>
          );
        })}
      </div>
      {operator ? (
        <div className={s.actions}>
          <Button type="submit" appearance="primary" disabled={!ok || busy} icon={busy ? <Spinner size="tiny" /> : undefined}>
            Save quotas
          </Button>
          <Button type="button" disabled={!changed || busy} onClick={() => setForm(start)}>
            Undo changes
          </Button>
        </div>
      ) : (
        <Caption1 className={shared.muted}>Operators set quotas.</Caption1>
      )}
    </form>
  );
}
