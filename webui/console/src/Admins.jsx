// Administrators: the console logins, with create, edit and delete.
import { useCallback, useEffect, useMemo, useState } from 'react';
import {
  Badge,
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  Field,
  Input,
  makeStyles,
  Option,
  Dropdown,
  Spinner,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  Text,
  tokens,
} from '@fluentui/react-components';
import { AddRegular, DeleteRegular, EditRegular } from '@fluentui/react-icons';
import { Clip, DialogHeading, ConfirmSurface, EmptyRow, ErrorBar, PageHeader, SearchBox, SortHeader, useAction } from './components.jsx';
import { useConsole, useLive } from './context.js';
import { nextSort, searchPage, sortRows } from './lists.js';
import { useSharedStyles } from './styles.js';
import { createUserRequest, canSubmitUser, ROLES, updateUserRequest } from './users.js';

const useStyles = makeStyles({
  name: { display: 'flex', alignItems: 'center', gap: tokens.spacingHorizontalS },
});

// The dialogs stay mounted and open or close by state: unmounting an open
// modal dialog would leave the page hidden from assistive technology.
function UserForm({ mode, initial, onClose, onSaved }) {
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [form, setForm] = useState(initial);
  const { busy, error, run } = useAction();
  const set = (k) => (_, d) => setForm({ ...form, [k]: d.value });
  const roles = ROLES.includes(form.role) ? ROLES : [...ROLES, form.role];
  const ok = canSubmitUser(mode, form);

  function submit(e) {
    e.preventDefault();
    if (!ok) return;
    run(async () => {
      if (mode === 'create') await api.post('/api/users', createUserRequest(form));
      else await api.patch(`/api/users/${encodeURIComponent(initial.id)}`, updateUserRequest(form));
      onSaved();
    });
  }

  return (
    <DialogSurface aria-describedby={undefined}>
        <form onSubmit={submit}>
          <DialogBody>
            <DialogHeading>{mode === 'create' ? 'Create administrator' : `Edit ${initial.username}`}</DialogHeading>
            <DialogContent className={shared.form}>
              <ErrorBar error={error} />
              <Field
                label="Username"
                required={mode === 'create'}
                hint={mode === 'create' ? 'Used to sign in.' : 'The username is the account identity and cannot be changed.'}
              >
                <Input value={form.username} onChange={set('username')} disabled={mode !== 'create'} autoFocus={mode === 'create'} autoComplete="off" />
              </Field>
              <Field label="Full name">
                <Input value={form.name} onChange={set('name')} autoFocus={mode !== 'create'} />
              </Field>
              <Field label="Email">
                <Input type="email" value={form.email} onChange={set('email')} />
              </Field>
              <Field label="Role">
                <Dropdown value={form.role} selectedOptions={[form.role]} onOptionSelect={(_, d) => setForm({ ...form, role: d.optionValue })}>
                  {roles.map((r) => (
                    <Option key={r} value={r}>
                      {r}
                    </Option>
                  ))}
                </Dropdown>
              </Field>
              <Field
                label={mode === 'create' ? 'Password' : 'New password'}
                required={mode === 'create'}
                hint={mode === 'create' ? 'At least 8 characters.' : 'Leave blank to keep the current password.'}
              >
                <Input type="password" value={form.password} onChange={set('password')} autoComplete="new-password" />
              </Field>
            </DialogContent>
            <DialogActions>
              <Button type="button" onClick={onClose} disabled={busy}>
                Cancel
              </Button>
              <Button type="submit" appearance="primary" disabled={!ok || busy} icon={busy ? <Spinner size="tiny" /> : undefined}>
                {mode === 'create' ? 'Create' : 'Save'}
              </Button>
            </DialogActions>
          </DialogBody>
        </form>
    </DialogSurface>
  );
}

export function Admins() {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api, user: me } = useConsole();
  const [users, setUsers] = useState(null);
  const [error, setError] = useState(null);
  const [sort, setSort] = useState({ sort: 'username', dir: 'asc' });
  const [search, setSearch] = useState('');
  const [editing, setEditing] = useState(null); // {mode, user}
  const [deleting, setDeleting] = useState(null);

  const load = useCallback(async () => {
    try {
      const reply = await api.get('/api/users');
      setUsers(Array.isArray(reply?.users) ? reply.users : []);
      setError(null);
    } catch (err) {
      setError(err);
    }
  }, [api]);

  useEffect(() => {
    load();
  }, [load]);
  useLive(['user'], load);

  const rows = useMemo(() => {
    const list = searchPage(users || [], search, ['username', 'name', 'email', 'role']);
    return sortRows(list, sort.sort, sort.dir);
  }, [users, search, sort]);

  const saved = () => {
    setEditing(null);
    setDeleting(null);
    load();
  };

  return (
    <section>
      <PageHeader title="Administrators">
        <Button appearance="primary" icon={<AddRegular />} onClick={() => setEditing({ mode: 'create', user: { username: '', name: '', email: '', role: 'admin', password: '' } })}>
          Create administrator
        </Button>
      </PageHeader>
      <ErrorBar error={error} />
      <div className={shared.card}>
        <div className={shared.toolbar}>
          <SearchBox value={search} onChange={setSearch} />
        </div>
        {users === null && !error ? (
          <Spinner label="Loading…" />
        ) : (
          <Table aria-label="Administrators">
            <TableHeader>
              <TableRow>
                <SortHeader column="username" sort={sort} onSort={(c) => setSort(nextSort(sort, c))}>
                  Name
                </SortHeader>
                <TableHeaderCell>Display name or e-mail</TableHeaderCell>
                <SortHeader column="role" sort={sort} onSort={(c) => setSort(nextSort(sort, c))}>
                  Role
                </SortHeader>
                <TableHeaderCell style={{ width: 100 }} aria-label="Actions" />
              </TableRow>
            </TableHeader>
            <TableBody>
              {rows.map((u) => {
                const self = u.username === me.username;
                return (
                  <TableRow key={u.id}>
                    <TableCell>
                      <span className={s.name}>
                        <Clip text={u.username} max="320px">
                          <Text weight="semibold">{u.username}</Text>
                        </Clip>
                        {self && (
                          <Badge size="small" appearance="outline">
                            you
                          </Badge>
                        )}
                      </span>
                    </TableCell>
                    <TableCell>{u.name || u.email ? <Clip text={u.name || u.email} max="320px" /> : <span className={shared.muted}>—</span>}</TableCell>
                    <TableCell>{u.role || 'admin'}</TableCell>
                    <TableCell>
                      <div className={shared.rowActions}>
                        <Button
                          size="small"
                          appearance="subtle"
                          icon={<EditRegular />}
                          aria-label={`Edit ${u.username}`}
                          onClick={() => setEditing({ mode: 'edit', user: { ...u, role: u.role || 'admin', name: u.name || '', email: u.email || '', password: '' } })}
                        />
                        {!self && <Button size="small" appearance="subtle" icon={<DeleteRegular />} aria-label={`Delete ${u.username}`} onClick={() => setDeleting(u)} />}
                      </div>
                    </TableCell>
                  </TableRow>
                );
              })}
              {rows.length === 0 && <EmptyRow columns={4}>{search ? 'No administrator on this page matches.' : 'No administrators.'}</EmptyRow>}
            </TableBody>
          </Table>
        )}
      </div>
      <Dialog open={!!editing} modalType="modal" onOpenChange={(_, d) => !d.open && setEditing(null)}>
        {editing && <UserForm key={editing.user.id || 'new'} mode={editing.mode} initial={editing.user} onClose={() => setEditing(null)} onSaved={saved} />}
      </Dialog>
      <Dialog open={!!deleting} modalType="alert" onOpenChange={(_, d) => !d.open && setDeleting(null)}>
        {deleting && (
          <ConfirmSurface
            title="Remove administrator"
            confirm="Remove"
            icon={<DeleteRegular />}
            run={() => api.del(`/api/users/${encodeURIComponent(deleting.id)}`)}
            onClose={() => setDeleting(null)}
            onDone={saved}
          >
            <Text>
              <strong>{deleting.username}</strong> will lose access to the console immediately.
            </Text>
          </ConfirmSurface>
        )}
      </Dialog>
    </section>
  );
}
