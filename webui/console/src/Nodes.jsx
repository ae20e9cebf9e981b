// Nodes: the fleet list with its filters, node creation with the install
// command, and the groups the list filters by.
import { useCallback, useEffect, useMemo, useState } from 'react';
import {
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
  Tooltip,
  tokens,
} from '@fluentui/react-components';
import { AddRegular, DeleteRegular, EditRegular, KeyResetRegular } from '@fluentui/react-icons';
import { Clip, DialogHeading, ConfirmSurface, DataTable, EmptyRow, ErrorBar, PageHeader, Paginator, SortHeader, useAction } from './components.jsx';
import { useConsole, useLive } from './context.js';
import { capacityRows, colorName, filterNodes, GROUP_COLORS, groupColor, nextListRead, NO_PROVIDER, providerChoices, reissueLabel, secondsText } from './fleet.js';
import { Age, DeleteNodeDialog, GroupTag, InstallCommand, NoAgentBar, OriginText, ReissueDialog, StatusBadge, useCloseGuard, useFleetClock } from './fleetParts.jsx';
import { listQuery, nextSort } from './lists.js';
import { consoleRank } from './nav.js';
import { Link } from './router.jsx';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  // Value and quota may go on two lines, each stays whole.
  cap: { display: 'flex', flexDirection: 'column', fontSize: tokens.fontSizeBase200 },
  whole: { whiteSpace: 'nowrap' },
  palette: { display: 'flex', flexWrap: 'wrap', gap: tokens.spacingHorizontalS },
  swatch: {
    width: '28px',
    height: '28px',
    minWidth: '28px',
    borderRadius: '50%',
    padding: 0,
    border: `2px solid ${tokens.colorNeutralBackground1}`,
    outline: `1px solid ${tokens.colorNeutralStroke1}`,
    cursor: 'pointer',
  },
  picked: { outline: `3px solid ${tokens.colorBrandStroke1}` },
});

const ALL = '';

// Capacity with usage and quota, one line per resource.
function Capacity({ node }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const rows = capacityRows(node.capacity, node);
  if (!rows) return <span className={shared.muted}>not reported</span>;
  return (
    <div className={s.cap}>
      {rows.map((r) => (
        <Tooltip key={r.key} content={`quota ${r.quota}`} relationship="description">
          <span>
            <span className={s.whole}>
              {r.value}
              {r.pct === undefined ? '' : ` (${Math.round(r.pct)} %)`}
            </span>{' '}
            <span className={`${shared.muted} ${s.whole}`}>· quota {r.quota}</span>
          </span>
        </Tooltip>
      ))}
    </div>
  );
}

function CreateNodeDialog({ groups, onClose, onCreated }) {
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [name, setName] = useState('');
  const [group, setGroup] = useState(ALL);
  const { busy, error, run } = useAction();
  const [reply, setReply] = useState(null);
  const guard = useCloseGuard(!!reply, onClose);

  function submit(e) {
    e.preventDefault();
    if (!name.trim()) return;
    run(async () => {
      setReply(await api.post('/api/nodes', { name: name.trim(), group }));
      onCreated();
    });
  }

  const groupLabel = groups.find((g) => g.id === group)?.name || 'No group';
  return (
    <DialogSurface aria-describedby={undefined} {...guard.surface}>
      <form onSubmit={submit}>
        <DialogBody>
          <DialogHeading>{reply ? `Node ${reply.node?.name || name.trim()} created` : 'Create node'}</DialogHeading>
          <DialogContent className={shared.form}>
            {guard.bar}
            <NoAgentBar />
            <ErrorBar error={error} />
            {reply ? (
              <InstallCommand reply={reply} />
            ) : (
              <>
                <Field label="Name" required hint="How the console names this server; unique.">
                  <Input value={name} onChange={(_, d) => setName(d.value)} autoFocus autoComplete="off" />
                </Field>
                <Field label="Group">
                  <Dropdown value={groupLabel} selectedOptions={[group]} onOptionSelect={(_, d) => setGroup(d.optionValue)}>
                    <Option value={ALL}>No group</Option>
                    {groups.map((g) => (
                      <Option key={g.id} value={g.id} text={g.name}>
                        <GroupTag name={g.name} color={g.color} />
                      </Option>
                    ))}
                  </Dropdown>
                </Field>
              </>
            )}
          </DialogContent>
          <DialogActions>
            {reply ? (
              <Button type="button" appearance="primary" onClick={onClose}>
                Done
              </Button>
            ) : (
              <>
                <Button type="button" onClick={onClose} disabled={busy}>
                  Cancel
                </Button>
                <Button type="submit" appearance="primary" disabled={!name.trim() || busy} icon={busy ? <Spinner size="tiny" /> : undefined}>
                  Create
                </Button>
              </>
            )}
          </DialogActions>
        </DialogBody>
      </form>
    </DialogSurface>
  );
}

function GroupForm({ initial, onClose, onSaved }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [name, setName] = useState(initial.name || '');
  const [color, setColor] = useState(groupColor(initial.color) || GROUP_COLORS[0].hex);
  const { busy, error, run } = useAction();
  const palette = GROUP_COLORS.some((c) => c.hex === color) ? GROUP_COLORS : [...GROUP_COLORS, { name: colorName(color), hex: color }];

  function submit(e) {
    e.preventDefault();
    if (!name.trim()) return;
    run(async () => {
      const body = { name: name.trim(), color };
      if (initial.id) await api.patch(`/api/groups/${encodeURIComponent(initial.id)}`, body);
      else await api.post('/api/groups', body);
      onSaved();
    });
  }

  return (
    <DialogSurface aria-describedby={undefined}>
      <form onSubmit={submit}>
        <DialogBody>
          <DialogHeading>{initial.id ? `Edit group ${initial.name}` : 'Create group'}</DialogHeading>
          <DialogContent className={shared.form}>
            <ErrorBar error={error} />
            <Field label="Group name" required>
              <Input value={name} onChange={(_, d) => setName(d.value)} autoFocus autoComplete="off" />
            </Field>
            <Field label={`Colour: ${colorName(color)}`}>
              <div className={s.palette} role="radiogroup" aria-label="Colour">
                {palette.map((c) => (
                  <button
                    type="button"
                    key={c.hex}
                    role="radio"
                    aria-checked={c.hex === color}
                    aria-label={c.name}
                    title={c.name}
                    className={`${s.swatch} ${c.hex === color ? s.picked : ''}`}
                    style={{ backgroundColor: c.hex }}
                    onClick={() => setColor(c.hex)}
                  />
                ))}
              </div>
            </Field>
          </DialogContent>
          <DialogActions>
            <Button type="button" onClick={onClose} disabled={busy}>
              Cancel
            </Button>
            <Button type="submit" appearance="primary" disabled={!name.trim() || busy}>
              {initial.id ? 'Save' : 'Create'}
            </Button>
          </DialogActions>
        </DialogBody>
      </form>
    </DialogSurface>
  );
}

function Groups({ groups, error, canEdit, onChanged }) {
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const done = () => {
    setEditing(null);
    setDeleting(null);
    onChanged();
  };
  return (
    <div className={shared.card}>
      <div className={shared.cardHead}>
        <Subtitle2 as="h2">Groups</Subtitle2>
        {canEdit && (
          <Button icon={<AddRegular />} onClick={() => setEditing({})}>
            Create group
          </Button>
        )}
      </div>
      <ErrorBar error={error} />
      {groups === null && !error ? (
        <Spinner size="small" />
      ) : (
        <DataTable
          label="Groups"
          columns={[{ label: 'Group' }, { label: 'Nodes' }, { label: '', width: 100 }]}
          items={groups || []}
          rowKey={(g) => g.id}
          cells={(g) => [
            <GroupTag name={g.name} color={g.color} />,
            g.nodes || 0,
            canEdit && (
              <div className={shared.rowActions}>
                <Button size="small" appearance="subtle" icon={<EditRegular />} aria-label={`Edit group ${g.name}`} onClick={() => setEditing(g)} />
                <Button size="small" appearance="subtle" icon={<DeleteRegular />} aria-label={`Delete group ${g.name}`} onClick={() => setDeleting(g)} />
              </div>
            ),
          ]}
          empty={groups ? 'No groups yet.' : null}
        />
      )}
      <Dialog open={!!editing} modalType="modal" onOpenChange={(_, d) => !d.open && setEditing(null)}>
        {editing && <GroupForm key={editing.id || 'new'} initial={editing} onClose={() => setEditing(null)} onSaved={done} />}
      </Dialog>
      <Dialog open={!!deleting} modalType="alert" onOpenChange={(_, d) => !d.open && setDeleting(null)}>
        {deleting && (
          <ConfirmSurface
            title={`Delete group ${deleting.name}`}
            confirm="Delete"
            icon={<DeleteRegular />}
            run={() => api.del(`/api/groups/${encodeURIComponent(deleting.id)}`)}
            onClose={() => setDeleting(null)}
            onDone={done}
          >
            <Text>{deleting.nodes > 0 ? `Its ${deleting.nodes} node(s) stay and show no group afterwards.` : 'The group has no nodes.'}</Text>
          </ConfirmSurface>
        )}
      </Dialog>
    </div>
  );
}

export function Nodes() {
  const shared = useSharedStyles();
  const { api, user, config } = useConsole();
  const operator = consoleRank(user.role, config) >= 2;
  const [page, setPage] = useState({ offset: 0, limit: 10 });
  const [sort, setSort] = useState({ sort: 'created', dir: 'desc' });
  const [group, setGroup] = useState(ALL);
  const [provider, setProvider] = useState(ALL);
  const [search, setSearch] = useState('');
  const [reply, setReply] = useState(null);
  const [error, setError] = useState(null);
  const [groups, setGroups] = useState(null);
  const [groupsError, setGroupsError] = useState(null);
  const [creating, setCreating] = useState(false);
  const [reissuing, setReissuing] = useState(null);
  const [deleting, setDeleting] = useState(null);

  const load = useCallback(async () => {
    try {
      const q = listQuery({ ...page, ...sort, extra: { group } });
      const r = await api.get(`/api/nodes?${q}`);
      setReply({ nodes: Array.isArray(r?.nodes) ? r.nodes : [], total: Number(r?.total) || 0 });
      setError(null);
    } catch (err) {
      setError(err);
    }
  }, [api, page, sort, group]);

  const loadGroups = useCallback(async () => {
    try {
      const r = await api.get('/api/groups');
      setGroups(Array.isArray(r?.groups) ? r.groups : []);
      setGroupsError(null);
    } catch (err) {
      setGroupsError(err);
    }
  }, [api]);

  useEffect(() => {
    load();
  }, [load]);
  useEffect(() => {
    loadGroups();
  }, [loadGroups]);
  useLive(['node', 'command'], load);
  useLive(['group', 'node'], loadGroups);
  const { now, since, lost } = useFleetClock();

  const nodes = reply?.nodes || [];
  // Reports change no node record, so no change carries them: read the list
  // again when an online node's next report is due, and once a node would
  // have missed its gap. Not while the engine is unreachable; its return
  // reloads every view.
  useEffect(() => {
    if (lost) return undefined;
    const wait = nextListRead(nodes, Date.now() / 1000, since);
    if (wait === null) return undefined;
    const t = setTimeout(load, wait);
    return () => clearTimeout(t);
  }, [nodes, load, lost, since]);
  const rows = useMemo(() => filterNodes(nodes, { provider, search }), [nodes, provider, search]);
  const providers = useMemo(() => providerChoices(nodes), [nodes]);
  const groupName = groups?.find((g) => g.id === group)?.name || 'All groups';
  const providerLabel = provider === ALL ? 'All providers' : provider === NO_PROVIDER ? 'No provider' : providers.find((p) => p.id === provider)?.label || provider;
  const onSort = (c) => {
    setSort(nextSort(sort, c));
    setPage({ ...page, offset: 0 });
  };
  const colour = (n) => groups?.find((g) => g.id === n.group_id)?.color;
  const filtered = search.trim() !== '' || provider !== ALL;

  return (
    <section>
      <PageHeader title="Nodes">
        {operator && (
          <Button appearance="primary" icon={<AddRegular />} onClick={() => setCreating(true)}>
            Create node
          </Button>
        )}
      </PageHeader>
      <ErrorBar error={error} />
      <NoAgentBar />
      <div className={shared.card}>
        <div className={shared.toolbar}>
          <Field label="Group" size="small">
            <Dropdown
              value={groupName}
              selectedOptions={[group]}
              onOptionSelect={(_, d) => {
                setGroup(d.optionValue);
                setPage({ ...page, offset: 0 });
              }}
            >
              <Option value={ALL}>All groups</Option>
              {(groups || []).map((g) => (
                <Option key={g.id} value={g.id} text={g.name}>
                  <GroupTag name={g.name} color={g.color} />
                </Option>
              ))}
            </Dropdown>
          </Field>
          <Field label="Provider" size="small">
            <Dropdown value={providerLabel} selectedOptions={[provider]} onOptionSelect={(_, d) => setProvider(d.optionValue)}>
              <Option value={ALL}>All providers</Option>
              <Option value={NO_PROVIDER}>No provider</Option>
              {providers.map((p) => (
                <Option key={p.id} value={p.id}>
                  {p.label}
                </Option>
              ))}
            </Dropdown>
          </Field>
          <Field label="Name" size="small">
            <Input placeholder="Search this page" aria-label="Search this page" value={search} onChange={(_, d) => setSearch(d.value)} />
          </Field>
        </div>
        {reply === null && !error ? (
          <Spinner label="Loading…" />
        ) : (
          // Laid out by content, not in equal columns: a capacity line does
          // not wrap and would run into the next column. A window too narrow
          // for it scrolls the table, not the page.
          <div style={{ overflowX: 'auto' }}>
            <Table aria-label="Nodes" style={{ tableLayout: 'auto' }}>
              <TableHeader>
                <TableRow>
                  <SortHeader column="name" sort={sort} onSort={onSort}>
                    Name
                  </SortHeader>
                  <TableHeaderCell>Status</TableHeaderCell>
                  <TableHeaderCell>Agent and OS</TableHeaderCell>
                  <TableHeaderCell>Capacity</TableHeaderCell>
                  <SortHeader column="group" sort={sort} onSort={onSort}>
                    Group
                  </SortHeader>
                  <TableHeaderCell>Origin</TableHeaderCell>
                  <SortHeader column="last_seen" sort={sort} onSort={onSort}>
                    Last connection
                  </SortHeader>
                  <SortHeader column="created" sort={sort} onSort={onSort}>
                    Created
                  </SortHeader>
                  {operator && <TableHeaderCell style={{ width: 90 }} aria-label="Actions" />}
                </TableRow>
              </TableHeader>
              <TableBody>
                {rows.map((n) => (
                  <TableRow key={n.id}>
                    <TableCell>
                      <Clip text={n.name} max="180px">
                        <Link href={`/nodes/${encodeURIComponent(n.id)}`}>{n.name}</Link>
                      </Clip>
                      {n.hostname && n.hostname !== n.name ? (
                        <Clip text={n.hostname} max="180px">
                          <Caption1 className={shared.muted}>{n.hostname}</Caption1>
                        </Clip>
                      ) : null}
                    </TableCell>
                    <TableCell>
                      <StatusBadge node={n} now={now} since={since} />
                    </TableCell>
                    <TableCell>
                      {n.agent_version || n.os ? (
                        <span>
                          {n.agent_version || '—'}
                          <br />
                          <Caption1 className={shared.muted}>{n.os || ''}</Caption1>
                        </span>
                      ) : (
                        <span className={shared.muted}>—</span>
                      )}
                    </TableCell>
                    <TableCell>
                      <Capacity node={n} />
                    </TableCell>
                    <TableCell>
                      <GroupTag name={n.group} color={colour(n)} />
                    </TableCell>
                    <TableCell>
                      <OriginText origin={n.origin} />
                    </TableCell>
                    <TableCell>
                      <Age sec={n.last_seen} now={now} never="never" />
                    </TableCell>
                    <TableCell>{secondsText(n.created)}</TableCell>
                    {operator && (
                      <TableCell>
                        <div className={shared.rowActions}>
                          <Tooltip content={reissueLabel(n)} relationship="description">
                            <Button size="small" appearance="subtle" icon={<KeyResetRegular />} aria-label={`${reissueLabel(n)} for ${n.name}`} onClick={() => setReissuing(n)} />
                          </Tooltip>
                          <Tooltip content="Delete" relationship="description">
                            <Button size="small" appearance="subtle" icon={<DeleteRegular />} aria-label={`Delete ${n.name}`} onClick={() => setDeleting(n)} />
                          </Tooltip>
                        </div>
                      </TableCell>
                    )}
                  </TableRow>
                ))}
                {rows.length === 0 && <EmptyRow columns={operator ? 9 : 8}>{filtered ? 'No node on this page matches.' : 'No nodes yet.'}</EmptyRow>}
              </TableBody>
            </Table>
          </div>
        )}
        {reply && <Paginator offset={page.offset} limit={page.limit} total={reply.total} onChange={setPage} />}
      </div>
      <Groups groups={groups} error={groupsError} canEdit={operator} onChanged={() => { loadGroups(); load(); }} />
      <Dialog open={creating} modalType="modal" onOpenChange={(_, d) => !d.open && setCreating(false)}>
        {creating && <CreateNodeDialog groups={groups || []} onClose={() => setCreating(false)} onCreated={load} />}
      </Dialog>
      <Dialog open={!!reissuing} modalType="modal" onOpenChange={(_, d) => !d.open && setReissuing(null)}>
        {reissuing && <ReissueDialog node={reissuing} onClose={() => setReissuing(null)} onDone={load} />}
      </Dialog>
      <Dialog open={!!deleting} modalType="alert" onOpenChange={(_, d) => !d.open && setDeleting(null)}>
        {deleting && (
          <DeleteNodeDialog
            node={deleting}
            withServer={false}
            onClose={() => setDeleting(null)}
            onDone={() => {
              setDeleting(null);
              load();
            }}
          />
        )}
      </Dialog>
    </section>
  );
}
