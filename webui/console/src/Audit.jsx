// Audit Log: the engine's event log newest first, narrowed by type prefix,
// actor and aggregate (kept in the page's address), a page at a time, each
// event with its data.
import { useCallback, useEffect, useState } from 'react';
import { Button, Caption1, Field, Input, makeStyles, Spinner, tokens } from '@fluentui/react-components';
import { ArrowClockwiseRegular, DismissRegular } from '@fluentui/react-icons';
import { Clip, DataTable, ErrorBar, PageHeader, Paginator } from './components.jsx';
import { useConsole, useLive } from './context.js';
import { aggregateHref, dataText, eventsQuery, filtersFromSearch, searchOfFilters } from './audit.js';
import { msText } from './fleet.js';
import { Link, navigate } from './router.jsx';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  // The data is what a row is read for: it gets the width the others leave.
  data: {
    display: 'block',
    margin: 0,

    maxHeight: '8em',
    overflowY: 'auto',
    whiteSpace: 'pre-wrap',
    overflowWrap: 'anywhere',
    fontFamily: tokens.fontFamilyMonospace,
    fontSize: tokens.fontSizeBase200,
  },
  type: { overflowWrap: 'anywhere' },
});

const FIELDS = [
  { key: 'type', label: 'Type begins with', placeholder: 'node.' },
  { key: 'actor', label: 'Actor', placeholder: 'admin' },
  { key: 'aggregate', label: 'Aggregate', placeholder: 'node' },
  { key: 'aggregate_id', label: 'Aggregate id', placeholder: '' },
];

export function Audit() {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [filters, setFilters] = useState(() => filtersFromSearch(window.location.search));
  const [draft, setDraft] = useState(filters);
  const [page, setPage] = useState({ offset: 0, limit: 25 });
  const [reply, setReply] = useState(null);
  const [error, setError] = useState(null);

  const load = useCallback(async () => {
    try {
      const r = await api.get(`/api/events?${eventsQuery(filters, page)}`);
      setReply({ events: Array.isArray(r?.events) ? r.events : [], total: Number(r?.total) || 0 });
      setError(null);
    } catch (err) {
      setError(err);
    }
  }, [api, filters, page]);
  useEffect(() => {
    load();
  }, [load]);
  // New events arrive at the top: only the first page moves with them.
  useLive(['*'], () => page.offset === 0 && load());

  function apply(next) {
    setFilters(next);
    setDraft(next);
    setPage({ ...page, offset: 0 });
    const q = searchOfFilters(next);
    navigate(`/audit${q ? `?${q}` : ''}`, { replace: true });
  }
  const set = Object.values(filters).some((v) => v !== '');

  return (
    <section>
      <PageHeader title="Audit Log">
        <Button icon={<ArrowClockwiseRegular />} onClick={load}>
          Refresh
        </Button>
      </PageHeader>
      <ErrorBar error={error} />
      <div className={shared.card}>
        <form
          className={shared.toolbar}
          aria-label="Filters"
          onSubmit={(e) => {
            e.preventDefault();
            apply(draft);
          }}
        >
          {FIELDS.map((f) => (
            <Field key={f.key} label={f.label} size="small">
              <Input value={draft[f.key]} placeholder={f.placeholder} onChange={(_, d) => setDraft({ ...draft, [f.key]: d.value })} />
            </Field>
          ))}
          <Button type="submit" appearance="primary">
            Apply
          </Button>
          {set && (
            <Button type="button" icon={<DismissRegular />} onClick={() => apply({ type: '', actor: '', aggregate: '', aggregate_id: '' })}>
              Clear filters
            </Button>
          )}
        </form>
        {reply === null && !error ? (
          <Spinner label="Loading…" />
        ) : (
          <div style={{ overflowX: 'auto' }}>
            <DataTable
              label="Events"
              style={{ minWidth: 760 }}
              columns={[{ label: 'Time', width: 150 }, { label: 'Type', width: 170 }, { label: 'Actor', width: 120 }, { label: 'Aggregate', width: 180 }, { label: 'Data' }]}
              items={reply?.events || []}
              rowKey={(e) => e.id}
              cells={(e) => {
                const href = aggregateHref(e);
                const data = dataText(e.data);
                return [
                  <span>{msText(e.occurred_at)}</span>,
                  <span className={`${shared.mono} ${s.type}`}>{e.type}</span>,
                  <Clip text={e.actor || '—'} />,
                  <span>
                    {e.aggregate || '—'}
                    {e.aggregate_id ? (
                      <Clip text={e.aggregate_id}>
                        {href ? <Link href={href}>{e.aggregate_id}</Link> : <Caption1 className={shared.muted}>{e.aggregate_id}</Caption1>}
                      </Clip>
                    ) : null}
                  </span>,
                  data ? <pre className={s.data}>{data}</pre> : <span className={shared.muted}>—</span>,
                ];
              }}
              empty={set ? 'No event matches these filters.' : 'No events yet.'}
            />
          </div>
        )}
        {reply && <Paginator offset={page.offset} limit={page.limit} total={reply.total} onChange={setPage} />}
      </div>
    </section>
  );
}
