// Scheduled Jobs: the engine's background jobs with their last outcome, the
// edit form, manual runs followed to their end, and each job's recent
// operations with cancel and resolve.
import { useCallback, useEffect, useMemo, useState } from 'react';
import {
  Badge,
  Button,
  Caption1,
  Dialog,
  Field,
  Input,
  makeStyles,
  MessageBar,
  MessageBarBody,
  Spinner,
  Subtitle2,
  Switch,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  Text,
  Textarea,
  tokens,
} from '@fluentui/react-components';
import { EditRegular, HistoryRegular, PlayRegular } from '@fluentui/react-icons';
import { Clip, DataTable, EmptyRow, ErrorBar, FormSurface, PageHeader, useAction } from './components.jsx';
import { useConsole, useLive } from './context.js';
import { msText } from './fleet.js';
import { durationText, everyText, formChanged, isSettled, jobForm, MAX_INTERVAL_SEC, newRequestId, reasonProblem, settingKind, statusColor, statusLabel, updateBody } from './jobs.js';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  name: { display: 'flex', flexDirection: 'column', minWidth: 0 },
  failed: { color: tokens.colorPaletteRedForeground1 },
  notice: { marginBottom: tokens.spacingVerticalM },
});

const jobPath = (key, rest = '') => `/api/jobs/${encodeURIComponent(key)}${rest}`;

function StatusBadge({ status }) {
  if (!status) return <span>—</span>;
  return (
    <Badge appearance="tint" color={statusColor(status)}>
      {statusLabel(status)}
    </Badge>
  );
}

function SettingField({ setting, value, onChange }) {
  const kind = settingKind(setting);
  const range = kind === 'int' && setting.max ? `From ${setting.min ?? 0} to ${setting.max}.` : '';
  const hint = [setting.help, range].filter(Boolean).join(' ');
  if (kind === 'bool') {
    return (
      <Field label={setting.label} hint={setting.help}>
        <Switch checked={!!value} onChange={(_, d) => onChange(d.checked)} />
      </Field>
    );
  }
  return (
    <Field label={setting.label} hint={hint || undefined}>
      <Input type={kind === 'int' ? 'number' : 'text'} min={kind === 'int' ? setting.min : undefined} max={kind === 'int' && setting.max ? setting.max : undefined} value={value} onChange={(_, d) => onChange(d.value)} />
    </Field>
  );
}

function EditJob({ job, onClose, onSaved }) {
  const { api } = useConsole();
  const [form, setForm] = useState(() => jobForm(job));
  const { busy, error, run } = useAction();
  const changed = formChanged(job, form);

  function submit(e) {
    e.preventDefault();
    if (!changed) return;
    run(async () => {
      await api.patch(jobPath(job.key), updateBody(job, form));
      onSaved();
    });
  }

  // The engine checks the bounds and says what is wrong in its own words.
  return (
    <FormSurface title={`Edit ${job.name}`} error={error} busy={busy} submitLabel="Save" canSubmit={changed} onSubmit={submit} onClose={onClose} noValidate>
            <Field label="Enabled" hint="A disabled job runs only when asked to.">
              <Switch checked={form.enabled} onChange={(_, d) => setForm({ ...form, enabled: d.checked })} />
            </Field>
            <Field label="Interval (seconds)" hint={`1 to ${MAX_INTERVAL_SEC}; the default is ${job.default_interval_sec} s. A new interval counts from the next run's end.`}>
              <Input type="number" min={1} max={MAX_INTERVAL_SEC} value={form.interval} onChange={(_, d) => setForm({ ...form, interval: d.value })} />
            </Field>
            {(job.settings || []).map((st) => (
              <SettingField key={st.key} setting={st} value={form.values[st.key]} onChange={(v) => setForm({ ...form, values: { ...form.values, [st.key]: v } })} />
            ))}
    </FormSurface>
  );
}

// Cancel of a queued operation or resolution of a parked one, with the
// operator's reason and the revision they saw.
function Decide({ decision, onClose, onDone, onChanged }) {
  const { api } = useConsole();
  const [reason, setReason] = useState('');
  const { busy, error, run } = useAction();
  const { op, resolve } = decision;
  const problem = reasonProblem(reason);

  function submit(e) {
    e.preventDefault();
    if (problem) return;
    run(async () => {
      try {
        await api.post(jobPath(op.job_key, `/operations/${encodeURIComponent(op.id)}/${resolve ? 'resolve' : 'cancel'}`), { expected_revision: op.revision, reason: reason.trim() });
      } catch (err) {
        if (err.status === 409) return onChanged();
        throw err;
      }
      onDone();
    });
  }

  return (
    <FormSurface title={resolve ? 'Resolve operation' : 'Cancel operation'} error={error} busy={busy} submitLabel={resolve ? 'Resolve' : 'Cancel operation'} cancelLabel="Back" canSubmit={!problem} onSubmit={submit} onClose={onClose}>
            <Text>
              {resolve
                ? 'This run stopped reporting and its outcome is unknown. Check what it did, then close it as failed so the job can run again.'
                : 'This run has not started yet; canceling removes it from the queue.'}
            </Text>
            <Field label="Reason" required hint="Kept with the operation; 1 to 500 bytes." validationMessage={reason && problem ? problem : undefined}>
              <Textarea value={reason} onChange={(_, d) => setReason(d.value)} autoFocus resize="vertical" />
            </Field>
    </FormSurface>
  );
}

function Operations({ job, again, onDecide, notice }) {
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [ops, setOps] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let stop = false;
    api.get(jobPath(job.key, '/operations')).then(
      (r) => {
        if (stop) return;
        setOps(Array.isArray(r?.operations) ? r.operations : []);
        setError(null);
      },
      (err) => !stop && setError(err),
    );
    return () => {
      stop = true;
    };
  }, [api, job.key, again]);

  return (
    <div className={shared.card} role="region" aria-label={`Operations of ${job.name}`}>
      <div className={shared.cardHead}>
        <Subtitle2 as="h2">Recent operations of {job.name}</Subtitle2>
      </div>
      {notice}
      <ErrorBar error={error} />
      {ops === null && !error ? (
        <Spinner size="small" />
      ) : (
        <DataTable
          label="Operations"
          columns={[{ label: 'Status', width: 140 }, { label: 'Origin' }, { label: 'By', clip: true }, { label: 'Queued' }, { label: 'Started' }, { label: 'Finished' }, { label: 'Summary', clip: true }, { label: '', width: 110 }]}
          items={ops || []}
          rowKey={(o) => o.id}
          cells={(o) => [
            <StatusBadge status={o.status} />,
            o.origin,
            o.actor,
            msText(o.created),
            msText(o.started),
            msText(o.finished),
            o.summary || (o.cancel_reason ? `Reason: ${o.cancel_reason}` : ''),
            o.status === 'queued' ? (
              <Button size="small" onClick={() => onDecide({ op: o, resolve: false })}>
                Cancel
              </Button>
            ) : o.status === 'needs_attention' ? (
              <Button size="small" appearance="primary" onClick={() => onDecide({ op: o, resolve: true })}>
                Resolve
              </Button>
            ) : null,
          ]}
          empty="This job has not run yet."
        />
      )}
    </div>
  );
}

// The banner of a manual run: queued, then its status as it moves, until it ends.
function RunNotice({ run, onDismiss }) {
  const s = useStyles();
  if (!run) return null;
  const op = run.op;
  const settled = isSettled(op);
  const intent = !settled ? 'info' : op.status === 'succeeded' ? 'success' : op.status === 'canceled' ? 'info' : op.status === 'failed' ? 'error' : 'warning';
  return (
    <MessageBar intent={intent} role="status" className={s.notice}>
      <MessageBarBody>
        Run of {run.name}: <strong>{statusLabel(op.status)}</strong>
        {op.summary ? ` — ${op.summary}` : ''}
        {!settled && <Spinner size="extra-tiny" style={{ display: 'inline-flex', marginLeft: 8 }} />}
      </MessageBarBody>
      <Button appearance="transparent" size="small" onClick={onDismiss}>
        Dismiss
      </Button>
    </MessageBar>
  );
}

const FOLLOW_MS = 1000;

export function Jobs() {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [jobs, setJobs] = useState(null);
  const [error, setError] = useState(null);
  const [editing, setEditing] = useState(null);
  const [selected, setSelected] = useState('');
  const [decision, setDecision] = useState(null);
  const [changed, setChanged] = useState(false);
  const [opsTick, setOpsTick] = useState(0);
  const [run, setRun] = useState(null); // {name, location, op}
  const [runError, setRunError] = useState(null);

  const load = useCallback(async () => {
    try {
      const r = await api.get('/api/jobs');
      setJobs(Array.isArray(r?.jobs) ? r.jobs : []);
      setError(null);
    } catch (err) {
      setError(err);
    }
    setOpsTick((n) => n + 1);
  }, [api]);

  useEffect(() => {
    load();
  }, [load]);

  // The followed run is read again on every change and, while it has not
  // settled, every second: a change stream may not be there to tell.
  const follow = useCallback(async () => {
    if (!run || isSettled(run.op)) return;
    try {
      const r = await api.get(run.location);
      if (r?.operation) setRun((cur) => (cur && cur.location === run.location ? { ...cur, op: r.operation } : cur));
    } catch {
      // the next change or tick tries again
    }
  }, [api, run]);
  useEffect(() => {
    if (!run || isSettled(run.op)) return undefined;
    const t = setTimeout(follow, FOLLOW_MS);
    return () => clearTimeout(t);
  }, [run, follow]);
  useEffect(() => {
    if (run && isSettled(run.op)) load();
  }, [run && run.op.status]);

  useLive(['job', 'operation'], () => {
    load();
    follow();
  });

  async function runNow(job) {
    setRunError(null);
    setSelected(job.key);
    try {
      const reply = await api.post(jobPath(job.key, '/run'), { request_id: newRequestId() });
      const op = reply?.operation;
      if (!op) return;
      setRun({ name: job.name, location: jobPath(job.key, `/operations/${encodeURIComponent(op.id)}`), op });
      setOpsTick((n) => n + 1);
    } catch (err) {
      setRunError(err);
    }
  }

  const current = useMemo(() => (jobs || []).find((j) => j.key === selected) || null, [jobs, selected]);

  return (
    <section>
      <PageHeader title="Scheduled Jobs" />
      <ErrorBar error={error} />
      <ErrorBar error={runError} onDismiss={() => setRunError(null)} />
      <RunNotice run={run} onDismiss={() => setRun(null)} />
      <div className={shared.card}>
        {jobs === null && !error ? (
          <Spinner label="Loading…" />
        ) : (
          <Table aria-label="Jobs">
            <TableHeader>
              <TableRow>
                <TableHeaderCell style={{ width: '25%' }}>Job</TableHeaderCell>
                <TableHeaderCell style={{ width: 110 }}>Schedule</TableHeaderCell>
                <TableHeaderCell style={{ width: 130 }}>Status</TableHeaderCell>
                <TableHeaderCell style={{ width: 180 }}>Last run</TableHeaderCell>
                <TableHeaderCell>Last result</TableHeaderCell>
                <TableHeaderCell style={{ width: 110 }} aria-label="Actions" />
              </TableRow>
            </TableHeader>
            <TableBody>
              {(jobs || []).map((j) => (
                <TableRow key={j.key} aria-selected={j.key === selected}>
                  <TableCell>
                    <span className={s.name}>
                      <Clip text={j.name}>
                        <Text weight="semibold">{j.name}</Text>
                      </Clip>
                      <Clip text={j.description}>
                        <Caption1 className={shared.muted}>{j.description}</Caption1>
                      </Clip>
                    </span>
                  </TableCell>
                  <TableCell>{j.enabled ? everyText(j.interval_sec) : <Badge appearance="outline">disabled</Badge>}</TableCell>
                  <TableCell>
                    <StatusBadge status={j.running ? 'running' : j.operation?.status === 'needs_attention' ? 'needs_attention' : j.operation?.status === 'queued' ? 'queued' : j.last_status} />
                  </TableCell>
                  <TableCell>
                    {j.last_run ? (
                      <span className={s.name}>
                        <span>{msText(j.last_run)}</span>
                        <Caption1 className={shared.muted}>{[durationText(j.last_duration_ms), `${j.run_count || 0} ${j.run_count === 1 ? 'run' : 'runs'}`].filter(Boolean).join(' · ')}</Caption1>
                      </span>
                    ) : (
                      <span className={shared.muted}>never</span>
                    )}
                  </TableCell>
                  <TableCell>
                    {j.last_status === 'error' && j.last_error ? <Clip text={j.last_error}><span className={s.failed}>{j.last_error}</span></Clip> : <Clip text={j.last_summary || ''} />}
                  </TableCell>
                  <TableCell>
                    <div className={shared.rowActions}>
                      <Button size="small" appearance="subtle" icon={<PlayRegular />} aria-label={`Run ${j.name} now`} title="Run now" onClick={() => runNow(j)} />
                      <Button size="small" appearance="subtle" icon={<EditRegular />} aria-label={`Edit ${j.name}`} title="Edit" onClick={() => setEditing(j)} />
                      <Button size="small" appearance={j.key === selected ? 'primary' : 'subtle'} icon={<HistoryRegular />} aria-label={`Operations of ${j.name}`} title="Recent operations" onClick={() => setSelected(j.key === selected ? '' : j.key)} />
                    </div>
                  </TableCell>
                </TableRow>
              ))}
              {jobs && jobs.length === 0 && <EmptyRow columns={6}>No jobs are registered.</EmptyRow>}
            </TableBody>
          </Table>
        )}
      </div>
      {current && (
        <Operations
          job={current}
          again={opsTick}
          onDecide={(d) => {
            setChanged(false);
            setDecision(d);
          }}
          notice={
            changed && (
              <MessageBar intent="warning" role="alert" className={s.notice}>
                <MessageBarBody>The operation changed since it was shown; the list now shows its current state.</MessageBarBody>
                <Button appearance="transparent" size="small" onClick={() => setChanged(false)}>
                  Dismiss
                </Button>
              </MessageBar>
            )
          }
        />
      )}
      <Dialog open={!!editing} modalType="modal" onOpenChange={(_, d) => !d.open && setEditing(null)}>
        {editing && (
          <EditJob
            key={editing.key}
            job={editing}
            onClose={() => setEditing(null)}
            onSaved={() => {
              setEditing(null);
              load();
            }}
          />
        )}
      </Dialog>
      <Dialog open={!!decision} modalType="alert" onOpenChange={(_, d) => !d.open && setDecision(null)}>
        {decision && (
          <Decide
            decision={decision}
            onClose={() => setDecision(null)}
            onDone={() => {
              setDecision(null);
              load();
            }}
            onChanged={() => {
              setDecision(null);
              setChanged(true);
              load();
            }}
          />
        )}
      </Dialog>
    </section>
  );
}
