// A page an extension contributes: drawn by the component its UI script
// registered under the page's name, else by the console from the page
// description the extension answers to "ui.render".
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Button, Field, Input, MessageBar, MessageBarBody, Select, Spinner, Subtitle2, tokens } from '@fluentui/react-components';
import { DataTable, ErrorBar, PageHeader, Stats } from './components.jsx';
import { useConsole } from './context.js';
import { ErrorBoundary } from './ErrorBoundary.jsx';
import { sanitize } from './sanitize.js';
import { useSharedStyles } from './styles.js';
import { uiLoader } from './uiLoader.js';

const invokePath = (id) => `/api/marketplace/installed/${encodeURIComponent(id)}/invoke`;

// A verb's reply that carries a non-empty `error` is a failure.
function checked(reply) {
  if (reply && typeof reply === 'object' && typeof reply.error === 'string' && reply.error !== '') throw new Error(reply.error);
  return reply;
}

function setQueryParam(name, value) {
  const url = new URL(window.location.href);
  if (value === null || value === undefined || value === '') url.searchParams.delete(name);
  else url.searchParams.set(name, String(value));
  window.history.replaceState(window.history.state, '', `${url.pathname}${url.search}${url.hash}`);
}

// The `plenth` prop of a page component.
export function usePlenth(extId, page, host, context) {
  const { api } = useConsole();
  return useMemo(
    () => ({
      extId,
      page,
      invoke: (verb, payload) => api.post(invokePath(extId), { verb, payload: payload === undefined ? {} : payload }),
      getParam: (name) => new URLSearchParams(window.location.search).get(name),
      setParam: setQueryParam,
      sanitize,
      host,
      context,
    }),
    [api, extId, page, host, context],
  );
}

function optionsOf(field) {
  return (Array.isArray(field.options) ? field.options : []).map((o) =>
    o && typeof o === 'object' ? { value: String(o.value ?? ''), label: String(o.label ?? o.value ?? '') } : { value: String(o), label: String(o) },
  );
}

function emptyValues(fields) {
  const out = {};
  for (const f of fields) if (f && f.key) out[f.key] = f.type === 'select' ? optionsOf(f)[0]?.value ?? '' : '';
  return out;
}

function WidgetForm({ widget, plenth, onDone }) {
  const shared = useSharedStyles();
  const fields = (Array.isArray(widget.fields) ? widget.fields : []).filter((f) => f && f.key);
  const [values, setValues] = useState(() => emptyValues(fields));
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const submit = widget.submit || {};
  const send = async (e) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setNote('');
    setError(null);
    try {
      checked(await plenth.invoke(submit.verb, values));
      setValues(emptyValues(fields));
      setNote('Done.');
      onDone();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className={shared.card} onSubmit={send} aria-label={widget.title || submit.label || 'Form'}>
      {widget.title && (
        <div className={shared.cardHead}>
          <Subtitle2 as="h2">{widget.title}</Subtitle2>
        </div>
      )}
      <ErrorBar error={error} />
      {note && (
        <MessageBar intent="success" role="status" style={{ marginBottom: tokens.spacingVerticalM }}>
          <MessageBarBody>{note}</MessageBarBody>
        </MessageBar>
      )}
      <div className={shared.form}>
        {fields.map((f) => (
          <Field key={f.key} label={f.label || f.key}>
            {f.type === 'select' ? (
              <Select value={values[f.key] ?? ''} onChange={(_, d) => setValues({ ...values, [f.key]: d.value })}>
                {optionsOf(f).map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
              </Select>
            ) : (
              <Input value={values[f.key] ?? ''} onChange={(_, d) => setValues({ ...values, [f.key]: d.value })} />
            )}
          </Field>
        ))}
        <div>
          <Button type="submit" appearance="primary" disabled={busy || !submit.verb} icon={busy ? <Spinner size="tiny" /> : undefined}>
            {submit.label || 'Submit'}
          </Button>
        </div>
      </div>
    </form>
  );
}

// The page as the extension describes it for "ui.render"; embedded in
// another page (with a context) its title is a section's.
function RenderedPage({ plenth }) {
  const shared = useSharedStyles();
  const [state, setState] = useState({ desc: null, error: null });
  const [again, setAgain] = useState(0);
  useEffect(() => {
    let stop = false;
    plenth.invoke('ui.render', { page: plenth.page }).then(
      (r) => {
        if (stop) return;
        try {
          setState({ desc: checked(r) || {}, error: null });
        } catch (err) {
          setState((s) => ({ ...s, error: err }));
        }
      },
      (err) => !stop && setState((s) => ({ ...s, error: err })),
    );
    return () => {
      stop = true;
    };
  }, [plenth, again]);
  const reload = useCallback(() => setAgain((n) => n + 1), []);
  const { desc, error } = state;
  if (!desc) {
    return error ? <ErrorBar error={error} /> : <Spinner label="Loading…" />;
  }
  const widgets = Array.isArray(desc.widgets) ? desc.widgets.filter((w) => w && typeof w === 'object') : [];
  const stats = widgets.filter((w) => w.type === 'stat');
  return (
    <section>
      {desc.title &&
        (plenth.context ? (
          <div className={shared.cardHead}>
            <Subtitle2 as="h2">{String(desc.title)}</Subtitle2>
          </div>
        ) : (
          <PageHeader title={String(desc.title)} />
        ))}
      <ErrorBar error={error} />
      {stats.length > 0 && <Stats items={stats.map((w) => ({ value: w.value, label: w.label }))} />}
      {widgets.map((w, i) => {
        if (w.type === 'table') {
          const columns = (Array.isArray(w.columns) ? w.columns : []).map((c) => ({ label: String(c) }));
          const rows = (Array.isArray(w.rows) ? w.rows : []).map((r, n) => ({ n, cells: (Array.isArray(r) ? r : []).map((c) => (c === null || c === undefined ? '' : String(c))) }));
          return (
            <div key={i} className={shared.card}>
              {w.title && (
                <div className={shared.cardHead}>
                  <Subtitle2 as="h2">{String(w.title)}</Subtitle2>
                </div>
              )}
              <DataTable label={w.title || desc.title || 'Table'} columns={columns} items={rows} rowKey={(r) => r.n} cells={(r) => r.cells} empty="There are no rows." />
            </div>
          );
        }
        if (w.type === 'form') return <WidgetForm key={i} widget={w} plenth={plenth} onDone={reload} />;
        return null;
      })}
    </section>
  );
}

// `entry` names the registered component (the page name by default);
// `missing(plenth)` draws a page the registration lacks (the description of
// "ui.render" by default); `props` go to a registered component beside
// `plenth`, and `after` is shown below it.
export function ExtensionPage({ extId, page, entry = page, host, context, props, missing, after }) {
  const plenth = usePlenth(extId, page, host, context);
  const [state, setState] = useState({ loading: true, reg: null, error: null });
  useEffect(() => {
    let stop = false;
    setState({ loading: true, reg: null, error: null });
    uiLoader()
      .load(extId)
      .then(
        (reg) => !stop && setState({ loading: false, reg, error: null }),
        (error) => !stop && setState({ loading: false, reg: null, error }),
      );
    return () => {
      stop = true;
    };
  }, [extId]);
  if (state.loading) return <Spinner label="Loading…" />;
  if (state.error) return <ErrorBar error={state.error} />;
  const found = state.reg && Object.hasOwn(state.reg, entry) ? state.reg[entry] : null;
  const Page = typeof found === 'function' || (found && typeof found === 'object' && found.$$typeof) ? found : null;
  if (!Page) return missing ? missing(plenth) : <RenderedPage plenth={plenth} />;
  return (
    <>
      <ErrorBoundary fallback={(err) => <ErrorBar error={err?.message || String(err)} />}>
        <Page plenth={plenth} {...props} />
      </ErrorBoundary>
      {after}
    </>
  );
}

// The page "/ext/:id/:page".
export function ExtensionRoute({ rest }) {
  const decode = (t) => {
    try {
      return decodeURIComponent(t || '');
    } catch {
      return t || '';
    }
  };
  const id = decode(rest[0]);
  const page = decode(rest[1]);
  return <ExtensionPage key={`${id}/${page}`} extId={id} page={page} />;
}
