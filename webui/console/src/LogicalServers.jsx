// Logical Servers: the named pools of nodes plans place resources on, with
// create; a pool's page with its members, adding and removing nodes, and a
// delete that shows what still uses the pool when the engine refuses it.
import { useCallback, useEffect, useMemo, useState } from 'react';
import {
  Body1,
  Button,
  Caption1,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  Dropdown,
  Field,
  Input,
  makeStyles,
  Option,
  Spinner,
  Subtitle2,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  Text,
  tokens,
} from '@fluentui/react-components';
import { AddRegular, ArrowLeftRegular, DeleteRegular, DismissRegular } from '@fluentui/react-icons';
import { Clip, DialogHeading, ConfirmSurface, DataTable, EmptyRow, ErrorBar, FormSurface, PageHeader, Paginator, SearchBox, SortHeader, useAction } from './components.jsx';
import { useConsole, useLive } from './context.js';
import { msText } from './fleet.js';
import { PAGE_SIZES, nextSort, searchPage, sortRows } from './lists.js';
import { consoleRank } from './nav.js';
import { capabilityLabels, joinable, pageOf, referencesSummary, refusalReferences } from './placement.js';
import { useResources } from './registry.js';
import { Link, navigate } from './router.jsx';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  dot: { display: 'inline-block', width: '10px', height: '10px', borderRadius: '50%', marginRight: tokens.spacingHorizontalS, verticalAlign: 'middle' },
  facts: { display: 'flex', gap: tokens.spacingHorizontalXXL, flexWrap: 'wrap', marginBottom: tokens.spacingVerticalM },
  list: { margin: `${tokens.spacingVerticalXS} 0 ${tokens.spacingVerticalM}`, paddingLeft: tokens.spacingHorizontalXL },
  add: { display: 'flex', gap: tokens.spacingHorizontalS, alignItems: 'flex-end', flexWrap: 'wrap' },
});

const lsPath = (id, rest = '') => `/api/logical-servers/${encodeURIComponent(id)}${rest}`;
const LIVE = ['logical_server', 'node'];

// Leaves for `path` once the closing dialog's exit has finished: unmounting
// a modal during its exit leaves the next page hidden from assistive
// technology. The timer covers an exit that reports no finish. `motion` goes
// to the dialog's surfaceMotion.
function useLeaveAfterDialog() {
  const [target, setTarget] = useState(null);
  useEffect(() => {
    if (!target) return undefined;
    const t = setTimeout(() => navigate(target), 1500);
    return () => clearTimeout(t);
  }, [target]);
  const motion = { onMotionFinish: (_, d) => target && d && d.direction === 'exit' && navigate(target) };
  return { leave: setTarget, motion };
}

function CreateDialog({ onClose, onCreated }) {
  const { api } = useConsole();
  const [name, setName] = useState('');
  const { busy, error, run } = useAction();
  function submit(e) {
    e.preventDefault();
    if (!name.trim()) return;
    run(async () => {
      const r = await api.post('/api/logical-servers', { name: name.trim() });
      onCreated(r?.ls_id);
    });
  }
  return (
    <FormSurface title="Create logical server" error={error} busy={busy} submitLabel="Create" canSubmit={!!name.trim()} onSubmit={submit} onClose={onClose}>
      <Field label="Name" required hint="Unique, whatever the letter case. Plans name it where they place a resource.">
        <Input value={name} onChange={(_, d) => setName(d.value)} autoFocus autoComplete="off" />
      </Field>
    </FormSurface>
  );
}

function LogicalServerList() {
  const shared = useSharedStyles();
  const { api, user, config } = useConsole();
  const operator = consoleRank(user.role, config) >= 2;
  const [servers, setServers] = useState(null);
  const [error, setError] = useState(null);
  const [search, setSearch] = useState('');
  const [sort, setSort] = useState({ sort: 'name', dir: 'asc' });
  const [paging, setPaging] = useState({ offset: 0, limit: PAGE_SIZES[0] });
  const [creating, setCreating] = useState(false);
  const after = useLeaveAfterDialog();

  const load = useCallback(async () => {
    try {
      const r = await api.get('/api/logical-servers');
      setServers(Array.isArray(r?.logical_servers) ? r.logical_servers : []);
      setError(null);
    } catch (err) {
      setError(err);
    }
  }, [api]);
  useEffect(() => {
    load();
  }, [load]);
  useLive(LIVE, load);

  const shown = useMemo(() => sortRows(searchPage(servers || [], search, ['name', 'ls_id']), sort.sort, sort.dir), [servers, search, sort]);
  const page = pageOf(shown, paging.offset, paging.limit);
  const onSort = (c) => setSort(nextSort(sort, c));

  return (
    <section>
      <PageHeader title="Logical Servers">
        {operator && (
          <Button appearance="primary" icon={<AddRegular />} onClick={() => setCreating(true)}>
            Create logical server
          </Button>
        )}
      </PageHeader>
      <ErrorBar error={error} />
      <div className={shared.card}>
        <div className={shared.toolbar}>
          <SearchBox
            value={search}
            onChange={(v) => {
              setSearch(v);
              setPaging({ ...paging, offset: 0 });
            }}
          />
        </div>
        {servers === null && !error ? (
          <Spinner label="Loading…" />
        ) : (
          <>
            <Table aria-label="Logical servers">
              <TableHeader>
                <TableRow>
                  <SortHeader column="name" sort={sort} onSort={onSort}>
                    Name
                  </SortHeader>
                  <TableHeaderCell>ID</TableHeaderCell>
                  <SortHeader column="members" sort={sort} onSort={onSort}>
                    Members
                  </SortHeader>
                  <SortHeader column="created" sort={sort} onSort={onSort}>
                    Created
                  </SortHeader>
                </TableRow>
              </TableHeader>
              <TableBody>
                {page.rows.map((ls) => (
                  <TableRow key={ls.ls_id}>
                    <TableCell>
                      <Clip text={ls.name} max="420px">
                        <Link href={`/logical-servers/${encodeURIComponent(ls.ls_id)}`}>{ls.name}</Link>
                      </Clip>
                    </TableCell>
                    <TableCell>
                      <span className={shared.mono}>{ls.ls_id}</span>
                    </TableCell>
                    <TableCell>{ls.members}</TableCell>
                    <TableCell>{msText(ls.created)}</TableCell>
                  </TableRow>
                ))}
                {page.rows.length === 0 && <EmptyRow columns={4}>{search ? 'No logical server matches.' : 'No logical servers yet.'}</EmptyRow>}
              </TableBody>
            </Table>
            <Paginator offset={page.offset} limit={paging.limit} total={page.total} onChange={setPaging} />
          </>
        )}
      </div>
      <Dialog open={creating} modalType="modal" onOpenChange={(_, d) => !d.open && setCreating(false)} surfaceMotion={after.motion}>
        {creating && (
          <CreateDialog
            onClose={() => setCreating(false)}
            onCreated={(id) => {
              setCreating(false);
              if (id) after.leave(`/logical-servers/${encodeURIComponent(id)}`);
              load();
            }}
          />
        )}
      </Dialog>
    </section>
  );
}

// The dialog of a delete the engine refused because plans (or, for a DNS
// zone, instances and records) still depend on the record.
export function StillInUse({ title, error, references, onClose }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const r = referencesSummary(references);
  return (
    <DialogSurface>
      <DialogBody>
        <DialogHeading>{title}</DialogHeading>
        <DialogContent>
          <ErrorBar error={error} />
          {r.plans.length > 0 && (
            <>
              <Text weight="semibold">Plans</Text>
              <ul className={s.list} aria-label="Referring plans">
                {r.plans.map((p) => (
                  <li key={p.id}>
                    {p.name} <span className={shared.muted}>— {p.text}</span>
                  </li>
                ))}
              </ul>
            </>
          )}
          {r.instances.length > 0 && (
            <>
              <Text weight="semibold">Instances</Text>
              <ul className={s.list} aria-label="Referring instances">
                {r.instances.map((i) => (
                  <li key={i.id}>
                    {i.label} {i.status && <span className={shared.muted}>({i.status})</span>}
                  </li>
                ))}
              </ul>
            </>
          )}
          {r.records > 0 && <Body1>{r.records === 1 ? '1 DNS record' : `${r.records} DNS records`} still held for it.</Body1>}
        </DialogContent>
        <DialogActions>
          <Button appearance="primary" onClick={onClose}>
            Close
          </Button>
        </DialogActions>
      </DialogBody>
    </DialogSurface>
  );
}

function StatusDot({ status }) {
  const s = useStyles();
  const color = status === 'enrolled' ? tokens.colorPaletteGreenBackground3 : status ? tokens.colorPaletteMarigoldBackground3 : tokens.colorNeutralBackground6;
  return <span className={s.dot} style={{ backgroundColor: color }} role="img" aria-label={status || 'unknown'} title={status || 'unknown'} />;
}

function AddMember({ id, members, onAdded }) {
  const s = useStyles();
  const { api } = useConsole();
  const [nodes, setNodes] = useState(null);
  const [pick, setPick] = useState('');
  // Not useAction: the picker stays for the next node after a success.
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const loadNodes = useCallback(() => {
    api.get('/api/nodes?limit=0').then(
      (r) => setNodes(Array.isArray(r?.nodes) ? r.nodes : []),
      (err) => {
        setNodes([]);
        setError(err);
      },
    );
  }, [api]);
  useEffect(() => {
    loadNodes();
  }, [loadNodes, members]);
  useLive(['node'], loadNodes);
  const choices = joinable(nodes, members);
  const label = choices.find((n) => n.id === pick)?.name || '';

  async function add() {
    setBusy(true);
    setError(null);
    try {
      await api.post(lsPath(id, '/members'), { node_id: pick });
      setPick('');
      await onAdded();
    } catch (err) {
      setError(err);
    }
    setBusy(false);
  }

  return (
    <div>
      <ErrorBar error={error} onDismiss={() => setError(null)} />
      <div className={s.add}>
        <Field label="Add a node">
          <Dropdown
            placeholder={nodes === null ? 'Loading nodes…' : choices.length ? 'Choose a node' : 'Every node is a member'}
            value={label}
            selectedOptions={pick ? [pick] : []}
            disabled={!choices.length}
            onOptionSelect={(_, d) => setPick(d.optionValue)}
            style={{ minWidth: 260 }}
          >
            {choices.map((n) => (
              <Option key={n.id} value={n.id} text={n.name}>
                {n.name}
              </Option>
            ))}
          </Dropdown>
        </Field>
        <Button appearance="primary" icon={busy ? <Spinner size="tiny" /> : <AddRegular />} disabled={!pick || busy} onClick={add}>
          Add
        </Button>
      </div>
    </div>
  );
}

function LogicalServerPage({ id }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api, user, config } = useConsole();
  const operator = consoleRank(user.role, config) >= 2;
  const [detail, setDetail] = useState(null);
  const [error, setError] = useState(null);
  const resources = useResources();
  const [removing, setRemoving] = useState(null);
  const [deleting, setDeleting] = useState(false);
  const [refused, setRefused] = useState(null); // {error, references}
  const after = useLeaveAfterDialog();

  const load = useCallback(async () => {
    try {
      setDetail(await api.get(lsPath(id)));
      setError(null);
    } catch (err) {
      setError(err);
    }
  }, [api, id]);
  useEffect(() => {
    load();
  }, [load]);
  useLive(LIVE, load);

  const deleteNow = async () => {
    try {
      await api.del(lsPath(id));
    } catch (err) {
      const references = refusalReferences(err);
      if (!references) throw err;
      setDeleting(false);
      setRefused({ error: err, references });
      return;
    }
    setDeleting(false);
    after.leave('/logical-servers');
  };

  const ls = detail?.logical_server;
  const members = Array.isArray(detail?.members) ? detail.members : [];
  const back = <Link href="/logical-servers">All logical servers</Link>;
  if (!ls) {
    return (
      <section>
        <PageHeader title="Logical server">
          <Button icon={<ArrowLeftRegular />} onClick={() => navigate('/logical-servers')}>
            All logical servers
          </Button>
        </PageHeader>
        <ErrorBar error={error} />
        {!error && <Spinner label="Loading…" />}
      </section>
    );
  }
  return (
    <section>
      <PageHeader title={ls.name}>
        {back}
        {operator && (
          <Button icon={<DeleteRegular />} onClick={() => setDeleting(true)}>
            Delete
          </Button>
        )}
      </PageHeader>
      <ErrorBar error={error} />
      <div className={shared.card} role="region" aria-label="Members">
        <div className={s.facts}>
          <span>
            <Caption1 className={shared.muted}>ID </Caption1>
            <span className={shared.mono}>{ls.ls_id}</span>
          </span>
          <span>
            <Caption1 className={shared.muted}>Members </Caption1>
            {members.length}
          </span>
        </div>
        <div className={shared.cardHead}>
          <Subtitle2 as="h2">Member nodes</Subtitle2>
        </div>
        <DataTable
          label="Member nodes"
          columns={[{ label: 'Node' }, { label: 'Serves', clip: true }, { label: 'Added', width: 200 }, { label: '', width: 60 }]}
          items={members}
          rowKey={(m) => m.node_id}
          cells={(m) => [
            <span>
              <StatusDot status={m.status} />
              {m.node_name ? <Link href={`/nodes/${encodeURIComponent(m.node_id)}`}>{m.node_name}</Link> : <span className={shared.mono}>{m.node_id}</span>}
            </span>,
            capabilityLabels(m.capabilities, resources).join(', ') || <span className={shared.muted}>nothing assigned yet</span>,
            msText(m.created),
            operator && <Button size="small" appearance="subtle" icon={<DismissRegular />} aria-label={`Remove ${m.node_name || m.node_id}`} onClick={() => setRemoving(m)} />,
          ]}
          empty="No member nodes yet."
        />
        {operator && (
          <div style={{ marginTop: tokens.spacingVerticalL }}>
            <AddMember id={id} members={members} onAdded={load} />
          </div>
        )}
      </div>
      <Dialog open={!!removing} modalType="alert" onOpenChange={(_, d) => !d.open && setRemoving(null)}>
        {removing && (
          <ConfirmSurface
            title="Remove member"
            confirm="Remove"
            icon={<DismissRegular />}
            run={() => api.del(lsPath(id, `/members/${encodeURIComponent(removing.node_id)}`))}
            onClose={() => setRemoving(null)}
            onDone={() => {
              setRemoving(null);
              load();
            }}
          >
            <Text>
              Remove <strong>{removing.node_name || removing.node_id}</strong> from {ls.name}? New placements stop choosing it; what runs there stays.
            </Text>
          </ConfirmSurface>
        )}
      </Dialog>
      <Dialog open={deleting} modalType="alert" onOpenChange={(_, d) => !d.open && setDeleting(false)} surfaceMotion={after.motion}>
        {deleting && (
          <ConfirmSurface title="Delete logical server" confirm="Delete" icon={<DeleteRegular />} run={deleteNow} onClose={() => setDeleting(false)} onDone={() => {}}>
            <Text>
              Delete <strong>{ls.name}</strong>? Its nodes stay in the fleet. The engine refuses while a plan places a resource on it.
            </Text>
          </ConfirmSurface>
        )}
      </Dialog>
      <Dialog open={!!refused} modalType="modal" onOpenChange={(_, d) => !d.open && setRefused(null)}>
        {refused && <StillInUse title={`${ls.name} is still in use`} error={refused.error} references={refused.references} onClose={() => setRefused(null)} />}
      </Dialog>
    </section>
  );
}

export function LogicalServers({ id }) {
  return id ? <LogicalServerPage key={id} id={id} /> : <LogicalServerList />;
}
