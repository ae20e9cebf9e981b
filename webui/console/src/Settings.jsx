// Settings: the transactional e-mail templates, with the provider they go
// through, the editor with its placeholders, reset and a test send.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  Badge,
  Body1,
  Button,
  Caption1,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  Field,
  Input,
  makeStyles,
  Menu,
  MenuItem,
  MenuList,
  MenuPopover,
  MenuTrigger,
  MessageBar,
  MessageBarBody,
  Spinner,
  Subtitle2,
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
import { ArrowResetRegular, BracesRegular, EditRegular, MailRegular } from '@fluentui/react-icons';
import { Clip, DialogHeading, ConfirmSurface, EmptyRow, ErrorBar, FormSurface, PageHeader, SortHeader, useAction } from './components.jsx';
import { useConsole } from './context.js';
import { canSaveTemplate, canSendTest, filterTemplates, insertAt, placeholder, sortTemplates, templateStatus } from './email.js';
import { nextSort } from './lists.js';
import { Link } from './router.jsx';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  stack: { display: 'flex', flexDirection: 'column', minWidth: 0 },
  fields: { margin: 0, paddingLeft: tokens.spacingHorizontalL, display: 'flex', flexDirection: 'column', gap: tokens.spacingVerticalXXS },
  editorHead: { display: 'flex', justifyContent: 'space-between', alignItems: 'center', gap: tokens.spacingHorizontalS },
  html: { fontFamily: tokens.fontFamilyMonospace, '& textarea': { fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase200, minHeight: '220px' } },
  wide: { width: 'min(760px, calc(100vw - 48px))', maxWidth: 'none' },
  notice: { marginBottom: tokens.spacingVerticalM },
});

const templatePath = (key, rest = '') => `/api/settings/emails/${encodeURIComponent(key)}${rest}`;

function EditTemplate({ template, onClose, onSaved }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [form, setForm] = useState({ subject: template.subject, html: template.html });
  const { busy, error, run } = useAction();
  const html = useRef(null);
  // Where the caret was when the body last had it: opening the menu takes
  // the focus away.
  const caret = useRef({ start: null, end: null });
  const remember = () => {
    const el = html.current;
    if (el) caret.current = { start: el.selectionStart, end: el.selectionEnd };
  };
  const ok = canSaveTemplate(template, form);

  function insert(key) {
    const r = insertAt(form.html, caret.current.start, caret.current.end, placeholder(key));
    setForm({ ...form, html: r.text });
    caret.current = { start: r.caret, end: r.caret };
    requestAnimationFrame(() => {
      const el = html.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(r.caret, r.caret);
    });
  }

  function submit(e) {
    e.preventDefault();
    if (!ok) return;
    run(async () => {
      await api.put(templatePath(template.key), { subject: form.subject, html: form.html });
      onSaved();
    });
  }

  return (
    <FormSurface title={`Edit ${template.name}`} error={error} busy={busy} submitLabel="Save" canSubmit={ok} onSubmit={submit} onClose={onClose} className={s.wide}>
            <Field label="Subject" required validationMessage={form.subject.trim() === '' ? 'A subject is required.' : undefined}>
              <Input value={form.subject} onChange={(_, d) => setForm({ ...form, subject: d.value })} autoFocus />
            </Field>
            <div className={s.editorHead}>
              <Text weight="semibold" id="tpl-html-label">
                HTML body
              </Text>
              <Menu>
                <MenuTrigger disableButtonEnhancement>
                  <Button size="small" icon={<BracesRegular />} disabled={template.placeholders.length === 0}>
                    Insert placeholder
                  </Button>
                </MenuTrigger>
                <MenuPopover>
                  <MenuList>
                    {template.placeholders.map((k) => (
                      <MenuItem key={k} onClick={() => insert(k)}>
                        {placeholder(k)}
                      </MenuItem>
                    ))}
                  </MenuList>
                </MenuPopover>
              </Menu>
            </div>
            <Textarea
              ref={html}
              aria-labelledby="tpl-html-label"
              className={s.html}
              value={form.html}
              resize="vertical"
              onChange={(_, d) => setForm({ ...form, html: d.value })}
              onSelect={remember}
              onKeyUp={remember}
              onClick={remember}
              onBlur={remember}
            />
            <div>
              <Text weight="semibold">Placeholders</Text>
              <ul className={s.fields} aria-label="Placeholders">
                {(template.fields || []).map((f) => (
                  <li key={f.key}>
                    <code>{placeholder(f.key)}</code> <span className={shared.muted}>{f.help}</span>
                  </li>
                ))}
              </ul>
              <Caption1 className={shared.muted}>Anything else between double braces is left blank when a message is sent.</Caption1>
            </div>
    </FormSurface>
  );
}

function TestTemplate({ template, provider, onClose }) {
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [to, setTo] = useState('');
  const [sent, setSent] = useState(null);
  const { busy, error, run } = useAction();
  const ok = canSendTest(provider, to);

  function submit(e) {
    e.preventDefault();
    if (!ok) return;
    const address = to.trim();
    run(async () => {
      const r = await api.post(templatePath(template.key, '/test'), { to: address });
      setSent({ subject: r?.subject || '', to: address });
    });
  }

  return (
    <DialogSurface aria-describedby={undefined}>
      <form onSubmit={submit}>
        <DialogBody>
          <DialogHeading>Send a test of {template.name}</DialogHeading>
          <DialogContent className={shared.form}>
            <ErrorBar error={error} />
            {sent ? (
              <MessageBar intent="success" role="status">
                <MessageBarBody>
                  Sent “{sent.subject}” to {sent.to}.
                </MessageBarBody>
              </MessageBar>
            ) : (
              <>
                {!provider && <Body1 className={shared.muted}>Choose a default e-mail provider first; without one nothing can be sent.</Body1>}
                <Field label="Send to" hint="The placeholders are filled with sample values.">
                  <Input type="email" value={to} onChange={(_, d) => setTo(d.value)} disabled={!provider} autoFocus autoComplete="email" />
                </Field>
              </>
            )}
          </DialogContent>
          <DialogActions>
            {sent ? (
              <Button type="button" appearance="primary" onClick={onClose}>
                Done
              </Button>
            ) : (
              <>
                <Button type="button" onClick={onClose} disabled={busy}>
                  Cancel
                </Button>
                <Button type="submit" appearance="primary" disabled={!ok || busy} icon={busy ? <Spinner size="tiny" /> : undefined}>
                  Send test
                </Button>
              </>
            )}
          </DialogActions>
        </DialogBody>
      </form>
    </DialogSurface>
  );
}

// Which provider the mails go through, or the warning that none is chosen.
function ProviderNote({ provider, names }) {
  const s = useStyles();
  if (!provider) {
    return (
      <MessageBar intent="warning" className={s.notice}>
        <MessageBarBody>
          No default e-mail provider is chosen: these messages are not sent until one is. <Link href="/providers">Choose a provider</Link>
        </MessageBarBody>
      </MessageBar>
    );
  }
  return (
    <MessageBar intent="info" className={s.notice}>
      <MessageBarBody>
        Messages are sent through <Link href={`/providers/${encodeURIComponent(provider)}`}>{names[provider] || provider}</Link>.
      </MessageBarBody>
    </MessageBar>
  );
}

function EmailTemplates() {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [reply, setReply] = useState(null);
  const [error, setError] = useState(null);
  const [names, setNames] = useState({});
  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState({ sort: 'name', dir: 'asc' });
  const [editing, setEditing] = useState(null);
  const [testing, setTesting] = useState(null);
  const [resetting, setResetting] = useState(null);

  const load = useCallback(async () => {
    try {
      setReply(await api.get('/api/settings/emails'));
      setError(null);
    } catch (err) {
      setError(err);
    }
  }, [api]);
  useEffect(() => {
    load();
    api.get('/api/marketplace/implements/email-provider@1').then(
      (r) => setNames(Object.fromEntries((Array.isArray(r?.extensions) ? r.extensions : []).map((e) => [e.ext_id, e.name || e.ext_id]))),
      () => setNames({}),
    );
  }, [api, load]);

  const templates = Array.isArray(reply?.templates) ? reply.templates : [];
  const rows = useMemo(() => sortTemplates(filterTemplates(templates, filter), sort), [templates, filter, sort]);
  const provider = reply?.provider_ext || '';
  const onSort = (c) => setSort(nextSort(sort, c));
  const done = () => {
    setEditing(null);
    setResetting(null);
    load();
  };

  return (
    <div className={shared.card} role="region" aria-label="E-mail templates">
      <div className={shared.cardHead}>
        <Subtitle2 as="h2">E-mail templates</Subtitle2>
        <Input
          placeholder="Filter templates"
          aria-label="Filter templates"
          value={filter}
          onChange={(_, d) => setFilter(d.value)}
        />
      </div>
      <ErrorBar error={error} />
      {reply && <ProviderNote provider={provider} names={names} />}
      {reply === null && !error ? (
        <Spinner label="Loading…" />
      ) : (
        <Table aria-label="Templates" size="small">
          <TableHeader>
            <TableRow>
              <SortHeader column="name" sort={sort} onSort={onSort}>
                Template
              </SortHeader>
              <TableHeaderCell>Subject</TableHeaderCell>
              <SortHeader column="trigger" sort={sort} onSort={onSort}>
                Sent on
              </SortHeader>
              <SortHeader column="status" sort={sort} onSort={onSort}>
                Status
              </SortHeader>
              <TableHeaderCell style={{ width: 110 }} aria-label="Actions" />
            </TableRow>
          </TableHeader>
          <TableBody>
            {rows.map((t) => (
              <TableRow key={t.key}>
                <TableCell>
                  <span className={s.stack}>
                    <Clip text={t.name}>
                      <Text weight="semibold">{t.name}</Text>
                    </Clip>
                    <Clip text={t.key}>
                      <span className={shared.mono}>{t.key}</span>
                    </Clip>
                    <Clip text={t.description}>
                      <Caption1 className={shared.muted}>{t.description}</Caption1>
                    </Clip>
                  </span>
                </TableCell>
                <TableCell>
                  <Clip text={t.subject} />
                </TableCell>
                <TableCell>{t.trigger ? <span className={shared.mono}>{t.trigger}</span> : <Caption1 className={shared.muted}>sent by the engine, not on an event</Caption1>}</TableCell>
                <TableCell>
                  <Badge appearance={t.customized ? 'filled' : 'outline'} color={t.customized ? 'brand' : 'informative'}>
                    {templateStatus(t)}
                  </Badge>
                </TableCell>
                <TableCell>
                  <div className={shared.rowActions}>
                    <Button size="small" appearance="subtle" icon={<EditRegular />} aria-label={`Edit ${t.name}`} title="Edit" onClick={() => setEditing(t)} />
                    <Button size="small" appearance="subtle" icon={<MailRegular />} aria-label={`Test ${t.name}`} title="Send a test" onClick={() => setTesting(t)} />
                    {t.customized && <Button size="small" appearance="subtle" icon={<ArrowResetRegular />} aria-label={`Reset ${t.name}`} title="Reset to the built-in text" onClick={() => setResetting(t)} />}
                  </div>
                </TableCell>
              </TableRow>
            ))}
            {rows.length === 0 && <EmptyRow columns={5}>{filter ? 'No template matches.' : 'No templates.'}</EmptyRow>}
          </TableBody>
        </Table>
      )}
      <Dialog open={!!editing} modalType="modal" onOpenChange={(_, d) => !d.open && setEditing(null)}>
        {editing && <EditTemplate key={editing.key} template={editing} onClose={() => setEditing(null)} onSaved={done} />}
      </Dialog>
      <Dialog open={!!testing} modalType="modal" onOpenChange={(_, d) => !d.open && setTesting(null)}>
        {testing && <TestTemplate key={testing.key} template={testing} provider={provider} onClose={() => setTesting(null)} />}
      </Dialog>
      <Dialog open={!!resetting} modalType="alert" onOpenChange={(_, d) => !d.open && setResetting(null)}>
        {resetting && (
          <ConfirmSurface
            title="Reset template"
            confirm="Reset"
            icon={<ArrowResetRegular />}
            run={() => api.del(templatePath(resetting.key))}
            onClose={() => setResetting(null)}
            onDone={done}
          >
            <Text>
              Put <strong>{resetting.name}</strong> back to its built-in subject and body? Your edits are lost.
            </Text>
          </ConfirmSurface>
        )}
      </Dialog>
    </div>
  );
}

// How long a closed organisation is kept before the daily purge anonymizes
// it; 0 keeps it for ever.
function DataRetention() {
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [stored, setStored] = useState(null);
  const [days, setDays] = useState('');
  const [loadError, setLoadError] = useState(null);
  const { busy, error, run } = useAction();
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    api.get('/api/settings/retention').then(
      (r) => {
        const d = Number(r?.org_purge_after_days) || 0;
        setStored(d);
        setDays(String(d));
      },
      setLoadError,
    );
  }, [api]);
  const value = Number(days);
  const valid = /^\d+$/.test(days.trim()) && value >= 0 && value <= 3650;
  function submit(e) {
    e.preventDefault();
    if (!valid) return;
    setSaved(false);
    run(async () => {
      const r = await api.put('/api/settings/retention', { org_purge_after_days: value });
      setStored(Number(r?.org_purge_after_days) || 0);
      setSaved(true);
    });
  }
  return (
    <div className={shared.card} role="region" aria-label="Data retention">
      <div className={shared.cardHead}>
        <Subtitle2 as="h2">Data retention</Subtitle2>
      </div>
      <ErrorBar error={loadError || error} />
      {stored === null && !loadError ? (
        <Spinner size="small" />
      ) : (
        <form className={shared.toolbar} onSubmit={submit}>
          <Field
            label="Days after closing before an organization is anonymized"
            validationMessage={days.trim() !== '' && !valid ? 'A whole number of days from 0 to 3650.' : undefined}
            hint="0 turns the purge off. The job “Closed organization retention” applies it once a day."
          >
            <Input value={days} onChange={(_, d) => { setDays(d.value); setSaved(false); }} inputMode="numeric" />
          </Field>
          <Button type="submit" appearance="primary" disabled={!valid || busy || value === stored}>
            Save
          </Button>
          {saved && <Caption1 role="status">Saved.</Caption1>}
        </form>
      )}
    </div>
  );
}

export function Settings() {
  return (
    <section>
      <PageHeader title="Settings" />
      <EmailTemplates />
      <DataRetention />
    </section>
  );
}
