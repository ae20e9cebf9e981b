// Browser tests of the two web applications, driven through Debian's
// chromium with playwright-core.
//
// These run against mock-engine.mjs, a stand-in that serves the built apps
// and answers the wizard and console API routes with the engine's request
// and reply shapes, so that states a real engine rarely shows (a refused
// key, a slow start, a viewer's rank) are walked too; engine.test.mjs runs
// the built engine itself. Each step leaves a screenshot in
// QUARNEL_BROWSER_ARTIFACTS.
//
// Run: QUARNEL_WEBUI_DIST=<build>/webui/dist node --test tests/browser/apps.test.mjs
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { browserForFile, field, repoRoot, rowOf, signIn } from './browser.mjs';
import { metricPoints, snapshot } from './fleet-fixture.mjs';
import { newSetupKey, startMockEngine } from './mock-engine.mjs';
import { addGroup, addNode, publish as publishEvent } from './mock-fleet.mjs';
import { setOperation } from './mock-jobs.mjs';
import { addProvider } from './mock-mail.mjs';
import { addInstalled, addLogicalServer, addMember } from './mock-placement.mjs';

const DIST = process.env.QUARNEL_WEBUI_DIST || join(repoRoot, 'webui', 'dist');
const ARTIFACTS = process.env.QUARNEL_BROWSER_ARTIFACTS || join(repoRoot, 'build-webui', 'browser-artifacts');
const apps = { setupDir: join(DIST, 'setup'), consoleDir: join(DIST, 'console') };

const browser = browserForFile(ARTIFACTS);
const openPage = browser.page;

describe('install wizard', () => {
  test('fresh install behind a setup key: every step, then the console opens', async () => {
    const key = newSetupKey();
    const engine = await startMockEngine({ ...apps, key });
    const page = await openPage('wizard-fresh');
    try {
      await page.goto(`${engine.url}/?key=${key.toLowerCase().replaceAll('-', ' ')}`);
      await page.getByRole('button', { name: 'Test connection' }).waitFor();
      assert.equal(new URL(page.url()).search, '', 'the key leaves the address bar');
      await page.getByText(`engine ${engine.state.version} · installer 0.1.1`).waitFor();
      await page.shot('engine');
      assert.equal(await field(page, 'Database user').inputValue(), 'dovrin', 'the user scripts/run makes');
      assert.equal(await page.getByRole('button', { name: 'Test connection' }).isDisabled(), true, 'no password yet');
      await page.getByText('The database password is required.').waitFor();
      await field(page, 'Password').fill('dbpass');

      // A refused probe shows the engine's error text; an edit clears the old result.
      await field(page, 'Server host').fill('unreachable.invalid');
      await page.getByRole('button', { name: 'Test connection' }).click();
      await page.getByText('The host name unreachable.invalid could not be found.').waitFor();
      await page.getByRole('alert').getByText('Details').click();
      await page.getByText('engine unreachable: dial tcp').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);
      await page.shot('engine-refused');
      await field(page, 'Server host').fill('127.0.0.1');
      await page.getByRole('button', { name: 'Test connection' }).click();
      await page.getByText('will be created').waitFor();
      await page.shot('engine-tested');
      await field(page, 'Database name').fill('quarnel2');
      assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true, 'an edit asks for a new test');
      await page.getByRole('button', { name: 'Test connection' }).click();
      await page.getByText('will be created').waitFor();
      await page.getByRole('button', { name: 'Continue' }).click();

      await field(page, 'System domain').fill('not_a_domain');
      await page.getByText('does not look like a valid domain').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);
      await page.shot('general-invalid');
      await field(page, 'System domain').fill('  Example.COM ');
      await page.getByRole('button', { name: 'Continue' }).click();

      assert.equal(await field(page, 'Public URL').inputValue(), engine.url, 'prefilled with the page address');
      assert.equal(await field(page, 'Console listen address').inputValue(), engine.state.listen);
      await page.getByText('Loopback address.').waitFor();
      await page.shot('network');
      await page.getByRole('button', { name: 'Continue' }).click();

      assert.equal(await field(page, 'Username').inputValue(), 'admin');
      await field(page, 'Password').fill('secret1');
      await field(page, 'Repeat password').fill('secret1');
      assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true, '7 characters are too few');
      await field(page, 'Password').fill('secret12');
      await field(page, 'Repeat password').fill('secret13');
      await page.getByText('do not match').waitFor();
      await page.shot('admin-mismatch');
      await field(page, 'Repeat password').fill('secret12');
      await page.keyboard.press('Enter');

      await page.getByRole('button', { name: 'Install' }).waitFor();
      await page.getByText('127.0.0.1:5432 / quarnel2 (no TLS)').waitFor();
      await page.getByText('example.com', { exact: true }).waitFor();
      await page.shot('finish');
      await page.getByRole('button', { name: 'Install' }).click();
      await page.getByText('Starting the console').waitFor();
      await page.shot('waiting');

      const finish = engine.state.requests.find((r) => r.route === 'POST /api/setup/finish');
      assert.deepEqual(finish.body, {
        db: { host: '127.0.0.1', port: '5432', name: 'quarnel2', user: 'dovrin', pass: 'dbpass', ssl: false },
        listen: engine.state.listen,
        public_url: engine.url,
        system_domain: 'example.com',
        admin_user: 'admin',
        admin_password: 'secret12',
      });

      await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: 60000 });
      assert.equal(page.url(), `${engine.url}/`);
      await page.shot('console-opened');

      const keyed = engine.state.calls.filter((c) => c.path.startsWith('/api/setup/') && c.path !== '/api/setup/status');
      assert.ok(keyed.length >= 4);
      for (const c of keyed) assert.equal(c.key, key.toLowerCase().replaceAll('-', ' '), `${c.method} ${c.path} carries the key`);
      const polls = engine.state.calls.filter((c) => c.path === '/api/setup/status' && c.at > engine.state.calls.find((x) => x.path === '/api/setup/finish').at);
      assert.ok(polls.length >= 1 && polls.every((c) => c.key === ''), 'the waiting screen polls without the key');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });

  test('the key screen, then a reconnect to an existing installation', async () => {
    const key = newSetupKey();
    const engine = await startMockEngine({ ...apps, key });
    const page = await openPage('wizard-reconnect');
    try {
      await page.goto(`${engine.url}/`);
      await page.getByText('Setup is locked').waitFor();
      await page.shot('locked');
      await page.getByPlaceholder('XXX-XXX-XXXX').fill('AAA-AAA-AAAA');
      await page.getByRole('button', { name: 'Unlock' }).click();
      await page.getByText('That setup key is not correct').waitFor();
      await page.shot('wrong-key');
      await page.getByPlaceholder('XXX-XXX-XXXX').fill(key.replaceAll('1', 'l').replaceAll('0', 'o'));
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Test connection' }).waitFor();

      await field(page, 'Database name').fill('existing');
      await field(page, 'Password').fill('dbpass');
      await page.getByRole('button', { name: 'Test connection' }).click();
      await page.getByText('already holds a Quarnel installation').waitFor();
      const steps = await page.getByRole('list', { name: 'Installation steps' }).getByRole('listitem').allInnerTexts();
      assert.deepEqual(steps.map((t) => t.replace(/^\d+\s*/, '').trim()), ['Engine', 'Network', 'Reconnect']);
      await page.shot('installed-found');
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByText('boss').waitFor();
      await page.shot('reconnect');
      await page.getByRole('button', { name: 'Reconnect' }).click();
      await page.getByText('Starting the console').waitFor();
      const rec = engine.state.requests.find((r) => r.route === 'POST /api/setup/reconnect');
      assert.deepEqual(Object.keys(rec.body), ['db', 'listen', 'public_url']);
      await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: 60000 });
      await page.shot('console-opened');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });

  test('an engine that answers the status as installed shows the notice with a link to the console', async () => {
    const engine = await startMockEngine({ ...apps });
    engine.state.gone = true;
    const page = await openPage('wizard-installed');
    try {
      await page.goto(`${engine.url}/`);
      await page.getByText('Already installed').waitFor();
      assert.equal(await page.getByRole('link', { name: 'Open the console' }).getAttribute('href'), '/');
      await page.shot('installed');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });
});

describe('console', () => {
  test('sign in, then create, edit and delete an administrator', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [{ username: 'root', password: 'rootpass1', name: 'Root User' }] });
    const page = await openPage('console-admins');
    try {
      await page.goto(`${engine.url}/admins`);
      await page.getByRole('button', { name: 'Sign in' }).waitFor();
      await page.getByText('Quarnel control plane').waitFor();
      await field(page, 'Username').fill('root');
      await field(page, 'Password').fill('wrong-password');
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.getByText('invalid username or password').waitFor();
      await page.shot('signin-refused');
      await field(page, 'Password').fill('rootpass1');
      await page.keyboard.press('Enter');

      const table = page.getByRole('table', { name: 'Administrators' });
      await table.getByText('root', { exact: true }).waitFor();
      await table.getByText('you').waitFor();
      await page.getByText(`engine ${engine.state.version}`).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Delete root' }).count(), 0, 'no delete for oneself');
      await page.shot('admins');

      await page.getByRole('button', { name: 'Create administrator' }).click();
      const dialog = page.getByRole('dialog');
      await field(dialog, 'Username').fill('  Ops ');
      await field(dialog, 'Password').fill('short');
      assert.equal(await dialog.getByRole('button', { name: 'Create' }).isDisabled(), true);
      await field(dialog, 'Password').fill('opspass123');
      await field(dialog, 'Full name').fill('Operations');
      await dialog.getByRole('combobox').click();
      await page.getByRole('option', { name: 'operator' }).click();
      await page.shot('create');
      await dialog.getByRole('button', { name: 'Create' }).click();
      await table.getByText('ops', { exact: true }).waitFor();
      const created = engine.state.requests.find((r) => r.route === 'POST /api/users');
      assert.deepEqual(created.body, { username: 'Ops', name: 'Operations', email: '', role: 'operator', password: 'opspass123' });

      // A duplicate name shows the engine's refusal inside the form.
      await page.getByRole('button', { name: 'Create administrator' }).click();
      await field(dialog, 'Username').fill('OPS');
      await field(dialog, 'Password').fill('opspass123');
      await dialog.getByRole('button', { name: 'Create' }).click();
      await dialog.getByText('a user with that username already exists').waitFor();
      assert.equal(await dialog.getByRole('button', { name: 'Create' }).isDisabled(), false, 'free again after a refusal');
      await page.shot('create-duplicate');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden' });

      await page.getByRole('button', { name: 'Edit ops' }).click();
      assert.equal(await field(dialog, 'Username').isDisabled(), true);
      await dialog.getByText('The username is the account identity and cannot be changed.').waitFor();
      await field(dialog, 'Email').fill('ops@example.com');
      await field(dialog, 'Full name').fill('');
      await page.shot('edit');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await table.getByText('ops@example.com').waitFor();
      const patch = engine.state.requests.find((r) => r.route.startsWith('PATCH /api/users/'));
      assert.deepEqual(patch.body, { email: 'ops@example.com', name: '', role: 'operator' });

      await page.getByRole('button', { name: 'Name', exact: true }).click();
      const names = await table.locator('tbody tr td:first-child').allInnerTexts();
      assert.deepEqual(names.map((t) => t.replace('you', '').trim()), ['root', 'ops'], 'sorted by name, descending');

      await page.getByRole('button', { name: 'Delete ops' }).click();
      await page.getByRole('alertdialog').getByText('Remove administrator').waitFor();
      await page.getByText('will lose access to the console immediately').waitFor();
      await page.shot('delete');
      await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
      await table.getByText('ops', { exact: true }).waitFor({ state: 'detached' });
      assert.deepEqual(engine.state.users.map((u) => u.username), ['root']);
      await page.shot('deleted');

      // The change stream is not served: the console retries it on its
      // 3-second schedule without a burst of failures.
      const attempts = engine.state.calls.filter((c) => c.path === '/api/stream');
      const span = (Date.now() - attempts[0].at) / 1000;
      assert.ok(attempts.length <= Math.ceil(span / 3) + 2, `${attempts.length} stream attempts in ${span}s`);

      await page.getByRole('button', { name: 'Log out' }).click();
      await page.getByRole('button', { name: 'Sign in' }).waitFor();
      await page.shot('signed-out');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });

  test('a viewer sees only the entries of their rank and is sent away from the administrators page', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [{ username: 'val', password: 'viewpass1', role: 'viewer' }] });
    engine.state.contributions = [
      { ext_id: 'mon', page: 'dash', label: 'Monitoring', section: 'Fleet' },
      { ext_id: 'mon', page: 'tab', label: 'Node tab', slot: 'node.tabs' },
    ];
    const page = await openPage('console-viewer');
    try {
      await page.goto(`${engine.url}/admins`);
      await field(page, 'Username').fill('val');
      await field(page, 'Password').fill('viewpass1');
      await page.keyboard.press('Enter');
      await page.getByRole('heading', { name: 'Nodes' }).waitFor();
      assert.equal(new URL(page.url()).pathname, '/nodes');
      const nav = page.getByRole('navigation', { name: 'Console' });
      const entries = await nav.getByRole('link').allInnerTexts();
      assert.deepEqual(entries, ['Nodes', 'Monitoring', 'Billing', 'Payments', 'Subscriptions', 'Plans', 'Organizations', 'Marketplace']);
      await page.shot('viewer');

      // Width by keyboard on the resize handle, clamped, kept across a reload.
      const handle = page.getByRole('separator', { name: 'Resize sidebar' });
      assert.equal(await handle.getAttribute('aria-valuenow'), '240');
      await handle.focus();
      for (let i = 0; i < 20; i++) await page.keyboard.press('ArrowRight');
      assert.equal(await handle.getAttribute('aria-valuenow'), '380');
      for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowLeft');
      await page.reload();
      await handle.waitFor();
      assert.equal(await handle.getAttribute('aria-valuenow'), '330');
      assert.equal(Math.round((await nav.boundingBox()).width), 330);
      // Dragging clamps at the lower bound.
      const box = await handle.boundingBox();
      await page.mouse.move(box.x + 3, box.y + 200);
      await page.mouse.down();
      await page.mouse.move(40, box.y + 200, { steps: 5 });
      await page.mouse.up();
      assert.equal(await handle.getAttribute('aria-valuenow'), '180');

      await page.getByRole('button', { name: 'Collapse sidebar' }).click();
      await page.reload();
      await page.getByRole('button', { name: 'Expand sidebar' }).waitFor();
      await page.shot('collapsed-kept');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });

  test('an engine that does not answer yet shows "Reconnecting…" and retries every 2 s', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [{ username: 'root', password: 'rootpass1' }] });
    engine.state.meFailures = 2;
    const page = await openPage('console-reconnecting');
    try {
      await page.goto(`${engine.url}/`);
      await page.getByText('Reconnecting…').waitFor();
      await page.shot('reconnecting');
      await page.getByRole('button', { name: 'Sign in' }).waitFor();
      const me = engine.state.calls.filter((c) => c.path === '/api/me');
      assert.equal(me.length, 3);
      for (let i = 1; i < me.length; i++) {
        const gap = me[i].at - me[i - 1].at;
        assert.ok(gap >= 1900, `retry after ${gap} ms`);
      }
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });
});

// Fleet screens against the mock's fleet state (mock-fleet.mjs).
describe('fleet screens', () => {
  const HOUR = 3600;
  const now = () => Math.floor(Date.now() / 1000);

  async function signInAt(page, engine, path, username, password) {
    await page.goto(`${engine.url}${path}`);
    await signIn(page, username, password);
  }


  const lastCall = (engine, path) => engine.state.calls.filter((c) => c.path === path).at(-1);
  const listCalls = (engine) => engine.state.calls.filter((c) => c.path === '/api/nodes' && c.method === 'GET');
  const names = async (table) => (await table.locator('tbody tr td:first-child a').allInnerTexts()).map((t) => t.trim());

  test('the node list sorts, pages and filters, and labels each row', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [{ username: 'root', password: 'rootpass1' }] });
    const f = engine.state.fleet;
    const web = addGroup(f, 'web', '#16a34a');
    const db = addGroup(f, 'db', '#dc2626');
    for (let i = 1; i <= 12; i++) {
      addNode(f, {
        name: `n${String(i).padStart(2, '0')}`,
        created: now() - (20 - i) * HOUR,
        group_id: i % 3 === 0 ? db.id : web.id,
        status: 'enrolled',
        online: i % 2 === 0,
        // Online ones within the engine's 90 s, as it reads them.
        last_seen: now() - i * 5,
        agent_version: '1.3.0',
        os: 'Debian GNU/Linux 12 (bookworm)',
        origin: i % 4 === 0 ? { node_id: '', ext_id: 'hz', ext_name: 'Hetzbox', provider_ref: `srv-${i}`, region: 'fsn1', source: 'discovered' } : undefined,
        health: i === 12 ? { snapshot: snapshot(), updated: now() } : undefined,
        quota_mem_mb: i === 12 ? 4096 : 0,
      });
    }
    addNode(f, { name: 'fresh', created: now() - 30 * HOUR, origin: { ext_id: 'hz', ext_name: 'Hetzbox', provider_ref: 'srv-new', source: 'created' } });
    addNode(f, { name: 'manual', created: now() - 31 * HOUR });
    const page = await openPage('fleet-list');
    try {
      await signInAt(page, engine, '/nodes', 'root', 'rootpass1');
      const table = page.getByRole('table', { name: 'Nodes' });
      await table.getByRole('link', { name: 'n12', exact: true }).waitFor(); // cell texts run together ("fsn1" "20 s ago")
      assert.deepEqual(await names(table), ['n12', 'n11', 'n10', 'n09', 'n08', 'n07', 'n06', 'n05', 'n04', 'n03'], 'newest first, 10 a page');
      assert.match(lastCall(engine, '/api/nodes').query, /limit=10&offset=0&sort=created&dir=desc/);
      await page.getByText('1–10 of 14').waitFor();

      // Capacity with usage and quotas; the row of a node that never reported says so.
      const n12 = rowOf(table, 'n12');
      await n12.getByText('4 CPU').waitFor();
      await n12.getByText('2 GB / 8 GB (25 %)').waitFor();
      await n12.getByText('quota 4096 MB').waitFor();
      await n12.getByText('quota unlimited').first().waitFor();
      await n12.getByText('online').waitFor();
      await rowOf(table, 'n11').getByText('offline').waitFor();
      await rowOf(table, 'n11').getByText('not reported').waitFor();
      await rowOf(table, 'n12').getByText('Hetzbox').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Unregister for n12' }).count(), 1);
      // Every cell's text stays inside its own column.
      const spills = await n12.locator('td').evaluateAll((cells) =>
        cells.flatMap((td, i) => {
          const box = td.getBoundingClientRect();
          const inner = [...td.querySelectorAll('*')].map((e) => e.getBoundingClientRect().right);
          return inner.some((r) => r > box.right + 1) ? [i] : [];
        }),
      );
      assert.deepEqual(spills, [], 'cells whose content runs into the next column');
      await page.shotBoth('list');

      await page.getByRole('button', { name: 'Next page' }).click();
      await table.getByText('fresh').waitFor();
      assert.deepEqual(await names(table), ['n02', 'n01', 'fresh', 'manual']);
      assert.match(lastCall(engine, '/api/nodes').query, /offset=10/);
      // A pending node created through a provider is installing; one added by hand is pending.
      await rowOf(table, 'fresh').getByText('installing').waitFor();
      await rowOf(table, 'manual').getByText('pending', { exact: true }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Show install command for manual' }).count(), 1);
      assert.equal(await page.getByRole('button', { name: 'Unregister for n01' }).count(), 1);
      await page.shot('page-2');

      await page.getByRole('combobox', { name: 'Rows per page' }).click();
      await page.getByRole('option', { name: '25' }).click();
      // "manual" is on the second page already: wait for the longer page itself.
      await table.locator('tbody tr td:first-child a').nth(13).waitFor();
      assert.equal((await names(table)).length, 14);
      assert.match(lastCall(engine, '/api/nodes').query, /limit=25&offset=0/);

      // Sorting asks the engine.
      await table.getByRole('button', { name: 'Name', exact: true }).click();
      await page.waitForFunction(() => document.querySelector('table[aria-label="Nodes"] tbody tr td a')?.textContent === 'fresh');
      assert.match(lastCall(engine, '/api/nodes').query, /sort=name&dir=asc/);
      assert.deepEqual((await names(table)).slice(0, 3), ['fresh', 'manual', 'n01']);
      await table.getByRole('button', { name: 'Last connection' }).click();
      await page.waitForFunction(() => document.querySelector('table[aria-label="Nodes"] tbody tr td a')?.textContent === 'fresh');
      assert.match(lastCall(engine, '/api/nodes').query, /sort=last_seen&dir=asc/);
      await table.getByRole('button', { name: 'Last connection' }).click();
      await page.waitForFunction(() => document.querySelector('table[aria-label="Nodes"] tbody tr td a')?.textContent === 'n01');
      assert.match(lastCall(engine, '/api/nodes').query, /sort=last_seen&dir=desc/);
      await table.getByRole('button', { name: 'Group', exact: true }).click();
      await page.waitForFunction(() => document.querySelector('table[aria-label="Nodes"] tbody tr td a')?.textContent === 'fresh');
      assert.match(lastCall(engine, '/api/nodes').query, /sort=group&dir=asc/);

      // The group filter asks the engine; provider and name filter the loaded page.
      await page.getByRole('combobox', { name: 'Group' }).click();
      await page.getByRole('option', { name: 'db' }).click();
      await page.getByText('1–4 of 4').waitFor();
      assert.match(lastCall(engine, '/api/nodes').query, new RegExp(`group=${db.id}`));
      assert.deepEqual((await names(table)).sort(), ['n03', 'n06', 'n09', 'n12']);
      await page.getByRole('combobox', { name: 'Provider' }).click();
      await page.getByRole('option', { name: 'Hetzbox' }).click();
      await page.waitForFunction(() => document.querySelectorAll('table[aria-label="Nodes"] tbody tr td a').length === 1);
      assert.deepEqual(await names(table), ['n12']);
      await page.getByRole('combobox', { name: 'Provider' }).click();
      await page.getByRole('option', { name: 'No provider' }).click();
      await page.waitForFunction(() => document.querySelectorAll('table[aria-label="Nodes"] tbody tr td a').length === 3);
      assert.deepEqual((await names(table)).sort(), ['n03', 'n06', 'n09']);
      const calls = listCalls(engine).length;
      await page.getByRole('textbox', { name: 'Search this page' }).fill('N0');
      await page.waitForFunction(() => document.querySelectorAll('table[aria-label="Nodes"] tbody tr td a').length === 3);
      await page.getByRole('textbox', { name: 'Search this page' }).fill('06');
      await page.waitForFunction(() => document.querySelectorAll('table[aria-label="Nodes"] tbody tr td a').length === 1);
      assert.deepEqual(await names(table), ['n06']);
      assert.equal(listCalls(engine).length, calls, 'page filters do not ask the engine');
      await page.getByRole('textbox', { name: 'Search this page' }).fill('zzz');
      await table.getByText('No node on this page matches.').waitFor();
      await page.shotBoth('filtered');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });

  test('create a node and copy its install command; reissue shows one too; delete is refused while workloads remain', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [{ username: 'root', password: 'rootpass1' }] });
    const f = engine.state.fleet;
    const web = addGroup(f, 'web', '#16a34a');
    const busy = addNode(f, { name: 'busy', status: 'enrolled', online: true, created: now() - 100 });
    f.verdicts.set(busy.id, {
      node_id: busy.id,
      destroyable: false,
      instances: [{ inst_id: 'in1', sub_id: 's1', org_name: 'Acme', hostname: 'shop.acme.example', status: 'running' }],
      assigned_ips: [{ ip: '203.0.113.7', sub_id: 's2' }],
    });
    addNode(f, { name: 'spare', created: now() - 200, origin: { ext_id: 'hz', ext_name: 'Hetzbox', provider_ref: 'srv-9', source: 'declared' } });
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: engine.url });
    const page = await openPage('fleet-create');
    try {
      await signInAt(page, engine, '/nodes', 'root', 'rootpass1');
      const table = page.getByRole('table', { name: 'Nodes' });
      await table.getByText('busy').waitFor();

      await page.getByRole('button', { name: 'Create node' }).click();
      const dialog = page.getByRole('dialog');
      assert.equal(await dialog.getByRole('button', { name: 'Create' }).isDisabled(), true, 'a name is needed');
      await field(dialog, 'Name').fill('  edge-1 ');
      await dialog.getByRole('combobox').click();
      await page.getByRole('option', { name: 'web' }).click();
      await page.shot('create-form');
      await dialog.getByRole('button', { name: 'Create' }).click();
      const command = dialog.getByLabel('Install command');
      await command.waitFor();
      const created = engine.state.requests.find((r) => r.route === 'POST /api/nodes');
      assert.deepEqual(created.body, { name: 'edge-1', group: web.id });
      const text = await command.innerText();
      assert.match(text, /^curl -fsSL 'http:\/\/[^']*\/bootstrap\/install\/[0-9a-f]{48}' \| sh$/);
      assert.match(await dialog.getByRole('status').innerText(), /is a loopback address: fine for a node on this machine/);
      await dialog.getByText(/To read the script before it runs: http:\/\/.*\/bootstrap\/install\/[0-9a-f]{48}/).waitFor();
      await dialog.getByText('shown only once').waitFor();
      await dialog.getByText(/It expires at /).waitFor();
      await dialog.getByRole('button', { name: 'Copy command' }).click();
      await dialog.getByRole('button', { name: 'Copied' }).waitFor();
      assert.equal(await dialog.getByText('no agent to hand out').count(), 0, 'an engine that serves its agent warns of nothing');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
      await page.shotBoth('created');
      await dialog.getByRole('button', { name: 'Done' }).click();
      await table.getByText('edge-1').waitFor();
      await rowOf(table, 'edge-1').getByText('web').waitFor();

      // A taken name is refused inside the form.
      await page.getByRole('button', { name: 'Create node' }).click();
      await field(dialog, 'Name').fill('edge-1');
      await dialog.getByRole('button', { name: 'Create' }).click();
      await dialog.getByText('a node with that name already exists').waitFor();
      assert.equal(await dialog.getByRole('button', { name: 'Create' }).isDisabled(), false, 'free again after a refusal');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden' });

      // Unregistering an enrolled node asks first, then shows the new command.
      await page.getByRole('button', { name: 'Unregister for busy' }).click();
      await dialog.getByText('loses its certificate').waitFor();
      await dialog.getByRole('button', { name: 'Unregister' }).click();
      await dialog.getByLabel('Install command').waitFor();
      await dialog.getByText('It expires one hour after it was issued.').waitFor();
      assert.match(await dialog.getByRole('status').innerText(), /loopback/);
      assert.ok(engine.state.requests.some((r) => r.route === 'POST /api/nodes/{id}/reissue'));
      await page.shot('reissued');
      await dialog.getByRole('button', { name: 'Done' }).click();
      await rowOf(table, 'busy').getByText('pending').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Show install command for busy' }).count(), 1);

      // The preflight's blockers are listed and the confirmation stays off.
      await page.getByRole('button', { name: 'Delete busy' }).click();
      const alert = page.getByRole('alertdialog');
      await alert.getByText('This node still hosts workloads; move or cancel them first.').waitFor();
      await alert.getByText('shop.acme.example (running) — Acme').waitFor();
      await alert.getByText('203.0.113.7 — subscription s2').waitFor();
      assert.equal(await alert.getByRole('button', { name: 'Delete' }).isDisabled(), true);
      await page.shotBoth('delete-blocked');
      await alert.getByRole('button', { name: 'Cancel' }).click();
      await alert.waitFor({ state: 'hidden' });

      // From the list a node goes without its server: no server choice, no delete_server.
      await page.getByRole('button', { name: 'Delete spare' }).click();
      await alert.getByText('its agent can no longer reach the engine').waitFor();
      assert.equal(await alert.getByRole('checkbox').count(), 0);
      // The row can leave while the list redraws, before the request is out.
      const deleted = page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().includes('/api/nodes/'));
      await alert.getByRole('button', { name: 'Delete' }).click();
      await deleted;
      await table.getByText('spare').waitFor({ state: 'detached' });
      assert.ok(engine.state.requests.some((r) => r.route === 'DELETE /api/nodes/{id}' ), 'deleted without delete_server');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });

  test('groups: create with a palette colour, edit, delete; the node list follows', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [{ username: 'root', password: 'rootpass1' }] });
    const f = engine.state.fleet;
    const old = addGroup(f, 'legacy', 'not a colour');
    addNode(f, { name: 'a1', group_id: old.id });
    addNode(f, { name: 'a2', group_id: old.id });
    const page = await openPage('fleet-groups');
    try {
      await signInAt(page, engine, '/nodes', 'root', 'rootpass1');
      const groups = page.getByRole('table', { name: 'Groups' });
      await groups.getByRole('row').filter({ hasText: 'legacy' }).getByText('2').waitFor();

      await page.getByRole('button', { name: 'Create group' }).click();
      const dialog = page.getByRole('dialog');
      await field(dialog, 'Group name').fill(' edge ');
      await dialog.getByRole('radio', { name: 'Purple' }).click();
      assert.equal(await dialog.getByRole('radio', { name: 'Purple' }).getAttribute('aria-checked'), 'true');
      await page.shot('group-form');
      await dialog.getByRole('button', { name: 'Create' }).click();
      await groups.getByText('edge').waitFor();
      assert.deepEqual(engine.state.requests.find((r) => r.route === 'POST /api/groups').body, { name: 'edge', color: '#7c3aed' });

      await page.getByRole('button', { name: 'Create group' }).click();
      await field(dialog, 'Group name').fill('edge');
      await dialog.getByRole('button', { name: 'Create' }).click();
      await dialog.getByText('a group with that name already exists').waitFor();
      assert.equal(await dialog.getByRole('button', { name: 'Create' }).isDisabled(), false, 'free again after a refusal');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden' });

      // A colour the palette lacks gets the palette's first until one is picked.
      await page.getByRole('button', { name: 'Edit group legacy' }).click();
      await field(dialog, 'Group name').fill('old-web');
      await dialog.getByRole('radio', { name: 'Teal' }).click();
      await dialog.getByRole('button', { name: 'Save' }).click();
      await groups.getByText('old-web').waitFor();
      assert.deepEqual(engine.state.requests.find((r) => r.route === 'PATCH /api/groups/{id}').body, { name: 'old-web', color: '#0d9488' });
      await page.getByRole('table', { name: 'Nodes' }).getByRole('row').filter({ hasText: 'a1' }).getByText('old-web').waitFor();
      await page.shotBoth('groups');

      await page.getByRole('button', { name: 'Delete group old-web' }).click();
      await page.getByRole('alertdialog').getByText('Its 2 node(s) stay and show no group afterwards.').waitFor();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
      await groups.getByText('old-web').waitFor({ state: 'detached' });
      assert.deepEqual(f.groups.map((g) => g.name), ['edge']);
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });

  test('the node page: panels from the snapshot, live reports, the process slider, power and the update button', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [{ username: 'root', password: 'rootpass1' }] });
    const f = engine.state.fleet;
    const end = Date.now() - 5000;
    const node = addNode(f, {
      name: 'web-1',
      status: 'enrolled',
      online: true,
      agent_version: '1.3.0',
      os: 'Debian GNU/Linux 12 (bookworm)',
      last_seen: now(),
      quota_cpu: 2,
      origin: { ext_id: 'hz', ext_name: 'Hetzbox', account: 'main', provider_ref: 'srv-77', region: 'fsn1', source: 'declared' },
      ips: [{ ip: '203.0.113.10', role: 'shared' }],
      health: { snapshot: snapshot(), updated: now() },
    });
    const points = metricPoints(20, end);
    f.metrics.set(node.id, points);
    const sampleTs = points.at(-1).ts;
    f.processes.set(node.id, new Map([[sampleTs, [{ name: 'old-job', pid: 4242, owner: 'root', priority: 0, mem_kb: 1000, cpu_pct: 50, threads: 1, command: 'old-job --run' }]], [points.at(-2).ts, 'fail']]));
    f.logs.set(node.id, [
      { ts: end - 1000, msg: 'report: sent' },
      { ts: end, msg: 'renew: certificate renewed' },
    ]);
    f.updateRefusal = { status: 409, error: "this node's agent predates self-update; install the current agent once by hand (its install command is on the node's page)" };
    const offline = addNode(f, { name: 'web-2', status: 'enrolled', online: false, agent_version: '1.3.0', health: { snapshot: snapshot({ hostname: 'web-2' }), updated: now() - 900 } });
    const page = await openPage('fleet-node');
    try {
      await signInAt(page, engine, `/nodes/${node.id}`, 'root', 'rootpass1');
      await page.getByRole('heading', { name: 'web-1' }).waitFor();
      const overview = page.getByRole('region', { name: 'Overview' });
      await overview.getByText('Debian GNU/Linux 12 (bookworm)').waitFor();
      await overview.getByText('6.1.0-18-amd64').waitFor();
      await overview.getByText('1d 2h').waitFor();
      await overview.getByText('203.0.113.10 (shared)').waitFor();
      const graph = page.getByRole('region', { name: 'Graph' });
      await graph.getByRole('img', { name: 'Usage: 20 points' }).waitFor();
      // 3000 bytes in 30 s.
      await graph.getByText('In 100 B/s').waitFor();
      await graph.getByText('Memory 25 %').waitFor();
      assert.equal(await page.getByRole('region', { name: 'Recent commands' }).count(), 0, 'no commands, no card');
      const processes = page.getByRole('table', { name: 'Processes' });
      await processes.getByText('nginx: worker process').waitFor();
      await page.getByLabel('Sample').getByText('Live').waitFor();
      await page.shotBoth('node');

      // The slider asks for the chosen point's sample by its time.
      const slider = page.getByRole('slider', { name: 'Process sample time' });
      await slider.focus();
      await page.keyboard.press('ArrowLeft');
      await processes.getByText('old-job --run').waitFor();
      assert.equal(lastCall(engine, `/api/nodes/${node.id}/processes`).query, `?ts=${sampleTs}`);
      await page.shot('process-sample');
      // A sample that cannot be read shows an empty list.
      await page.keyboard.press('ArrowLeft');
      await processes.getByText('No processes in this sample.').waitFor();
      assert.equal(lastCall(engine, `/api/nodes/${node.id}/processes`).query, `?ts=${points.at(-2).ts}`);
      await page.keyboard.press('End');
      await page.getByLabel('Sample').getByText('Live').waitFor();
      await processes.getByText('nginx: worker process').waitFor();

      // A process trend, then ending a process behind its confirmation.
      // The region shows before its fetch has gone out; wait for the answer.
      const trendAnswered = page.waitForResponse((r) => r.url().includes(`/api/nodes/${node.id}/proc-trend`));
      await processes.getByRole('button', { name: 'Trend of postgres' }).click();
      await page.getByRole('region', { name: 'Trend of postgres' }).waitFor();
      await trendAnswered;
      assert.match(lastCall(engine, `/api/nodes/${node.id}/proc-trend`).query, /name=postgres&mins=60/);
      await page.getByRole('button', { name: 'Actions for process 812' }).click();
      await page.getByRole('menuitem', { name: 'Force kill' }).click();
      const alert = page.getByRole('alertdialog');
      await alert.getByText('Kill process 812 (nginx) at once').waitFor();
      await alert.getByRole('button', { name: 'Force kill' }).click();
      await page.getByText("Signal KILL to process 812 (nginx) queued").waitFor();
      assert.deepEqual(engine.state.requests.find((r) => r.route === 'POST /api/nodes/{id}/kill').body, { pid: 812, signal: 'KILL', name: 'nginx' });
      const recent = page.getByRole('region', { name: 'Recent commands' });
      await recent.getByText('kill 812 (force)').waitFor();
      await recent.getByText('pending').waitFor();

      // Services: stop asks first; start does not.
      await page.getByRole('tab', { name: 'Services' }).click();
      await page.getByRole('button', { name: 'Actions for nginx' }).click();
      await page.getByRole('menuitem', { name: 'Stop', exact: true }).click();
      await alert.getByRole('button', { name: 'Stop' }).click();
      await page.getByText("stop of nginx queued; the state here updates with the node's next report.").waitFor();
      await page.getByRole('button', { name: 'Actions for backup' }).click();
      await page.getByRole('menuitem', { name: 'Start', exact: true }).click();
      await page.getByText("start of backup queued").waitFor();
      const svc = engine.state.requests.filter((r) => r.route === 'POST /api/nodes/{id}/service').map((r) => r.body);
      assert.deepEqual(svc, [{ unit: 'nginx', op: 'stop' }, { unit: 'backup', op: 'start' }]);
      await page.shotBoth('services');

      await page.getByRole('tab', { name: 'Networking' }).click();
      await page.getByText('52:54:00:12:34:56').waitFor();
      await page.getByText('203.0.113.10/24, 2001:db8::10/64').waitFor();
      await page.getByRole('tab', { name: 'Volumes' }).click();
      await page.getByText('/srv/data').waitFor();
      await page.getByRole('tab', { name: 'Quotas' }).click();
      await page.getByText('2 CPU').waitFor();
      await page.getByText('unlimited').first().waitFor();
      await page.getByRole('tab', { name: 'Provider' }).click();
      await page.getByText('srv-77').waitFor();
      await page.getByText('Provider actions are not available yet.').waitFor();
      await page.getByRole('tab', { name: 'Extensions' }).click();
      await page.getByText('No extension is assigned to this node.').waitFor();

      // The update button (engine 1.4.0, node 1.3.0) shows the refusal's text.
      await page.getByRole('tab', { name: 'Logs' }).click();
      await page.getByText('renew: certificate renewed').waitFor();
      await page.getByRole('textbox', { name: 'Search the log' }).fill('REPORT');
      await page.getByText('renew: certificate renewed').waitFor({ state: 'detached' });
      await page.getByText('report: sent').waitFor();
      await page.getByRole('button', { name: 'Update agent to 1.4.0' }).click();
      await alert.getByRole('button', { name: 'Update' }).click();
      await alert.getByText("this node's agent predates self-update").waitFor();
      await page.shot('update-refused');
      await alert.getByRole('button', { name: 'Cancel' }).click();

      // A live report replaces the snapshot and adds the point; logs reload.
      const logCalls = engine.state.calls.filter((c) => c.path === `/api/nodes/${node.id}/logs`).length;
      const next = { ...points.at(-1), ts: Date.now(), net_in: points.at(-1).net_in + 60000 };
      f.logs.get(node.id).push({ ts: next.ts, msg: 'report: live line' });
      publishEvent(f, node.id, { point: next, snapshot: snapshot({ uptime: 200000, agent: '1.3.0' }), updated: now() });
      await graph.getByRole('img', { name: 'Usage: 21 points' }).waitFor();
      await overview.getByText('2d 7h').waitFor();
      await page.getByRole('textbox', { name: 'Search the log' }).fill('live');
      await page.getByText('report: live line').waitFor();
      assert.ok(engine.state.calls.filter((c) => c.path === `/api/nodes/${node.id}/logs`).length > logCalls);
      await page.shotBoth('live');

      // Power: sent, then the notice; the same node offline has it disabled.
      f.latest.version = '1.3.0';
      await page.getByRole('button', { name: 'Restart' }).click();
      await alert.getByText('Reboot web-1?').waitFor();
      await alert.getByRole('button', { name: 'Restart' }).click();
      await page.getByText('Restart queued: the node reboots').waitFor();
      assert.deepEqual(engine.state.requests.find((r) => r.route === 'POST /api/nodes/{id}/power').body, { action: 'restart' });

      await page.goto(`${engine.url}/nodes/${offline.id}`);
      await page.getByRole('heading', { name: 'web-2' }).waitFor();
      const power = page.getByRole('region', { name: 'Power' });
      for (const b of ['Restart', 'Shut down', 'Reset agent']) assert.equal(await power.getByRole('button', { name: b }).isDisabled(), true, `${b} is off while offline`);
      await power.getByText('Available while the node is enrolled and online.').waitFor();
      assert.equal(await power.getByRole('button', { name: /Update agent/ }).count(), 0, 'same version: no update button');
      await page.shotBoth('offline');

      // The page's delete offers the provider's server for a node with an origin.
      await page.goto(`${engine.url}/nodes/${node.id}`);
      await page.getByRole('heading', { name: 'web-1' }).waitFor();
      await page.getByRole('button', { name: 'Delete', exact: true }).click();
      await alert.getByRole('checkbox', { name: /Also delete the server at Hetzbox/ }).check();
      await alert.getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('table', { name: 'Nodes' }).waitFor();
      assert.ok(engine.state.requests.some((r) => r.route === 'DELETE /api/nodes/{id}?delete_server=true'));
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });

  test('the list, the groups and the node page follow the change stream', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', changeStream: true, users: [{ username: 'root', password: 'rootpass1' }] });
    const f = engine.state.fleet;
    const first = addNode(f, { name: 'first', status: 'enrolled', online: true, agent_version: '1.4.0', health: { snapshot: snapshot(), updated: now() } });
    const page = await openPage('fleet-changes');
    const count = (path) => engine.state.calls.filter((c) => c.path === path && c.method === 'GET').length;
    try {
      await signInAt(page, engine, '/nodes', 'root', 'rootpass1');
      const table = page.getByRole('table', { name: 'Nodes' });
      await rowOf(table, 'first').waitFor();
      while (engine.state.changeClients.size === 0) await new Promise((r) => setTimeout(r, 50));

      addNode(f, { name: 'second', created: now() + 10 });
      engine.change('node');
      await rowOf(table, 'second').waitFor();
      addGroup(f, 'edge', '#0d9488');
      engine.change('group');
      await page.getByRole('table', { name: 'Groups' }).getByText('edge').waitFor();
      const lists = count('/api/nodes');
      engine.change('command');
      for (let i = 0; i < 100 && count('/api/nodes') === lists; i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(count('/api/nodes') > lists, 'a command change reloads the list');
      // Changes the screen does not follow reload nothing.
      const settled = count('/api/nodes');
      engine.change('user');
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal(count('/api/nodes'), settled, 'a user change leaves the list alone');
      await page.shot('followed');

      // The node page shows a command queued elsewhere once its change arrives.
      await page.getByRole('link', { name: 'first' }).click();
      await page.getByRole('heading', { name: 'first' }).waitFor();
      assert.equal(await page.getByRole('region', { name: 'Recent commands' }).count(), 0);
      f.commands.set(first.id, [{ id: 'cmd_0123456789abcdef', node: first.id, action: 'restart', status: 'succeeded', requested_by: 'ops', requested_at: Date.now(), result: 'rebooted' }]);
      engine.change('command', 'cmd_0123456789abcdef');
      const recent = page.getByRole('region', { name: 'Recent commands' });
      await recent.getByText('rebooted').waitFor();
      await recent.getByText('succeeded').waitFor();
      await recent.getByText('ops').waitFor();
      await page.shot('command-arrived');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });

  test('without an agent to hand out, the list and the create dialog say where it goes', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [{ username: 'root', password: 'rootpass1' }] });
    engine.state.fleet.latestRefusal = { status: 503, error: 'agent binary: stat /srv/quarnel/agents/quarnel-agent-linux-x86_64: no such file or directory' };
    const page = await openPage('fleet-no-agent');
    try {
      await signInAt(page, engine, '/nodes', 'root', 'rootpass1');
      const bar = page.getByRole('status').filter({ hasText: 'This engine has no agent to hand out' });
      await bar.waitFor();
      const text = await bar.innerText();
      assert.match(text, /"agents" beside the engine's configuration file as quarnel-agent-linux-x86_64/);
      assert.match(text, /no such file or directory/, 'with the engine’s own reason');
      await page.shot('list');
      await page.getByRole('button', { name: 'Create node' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('This engine has no agent to hand out').waitFor();
      await page.shot('create-dialog');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });

  test('the node page tells the truth: ages, a silent node goes stale, banners follow the command, charts with axes and gaps', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', changeStream: true, users: [{ username: 'root', password: 'rootpass1' }] });
    const f = engine.state.fleet;
    const end = Date.now();
    const node = addNode(f, { name: 'web-1', status: 'enrolled', online: true, agent_version: '1.4.0', last_seen: now(), health: { snapshot: snapshot({ agent: '1.4.0' }), updated: now() } });
    // 20 reports, 15 minutes without any, then 10 more.
    const earlier = metricPoints(20, end - 20 * 60000);
    const later = metricPoints(10, end);
    f.metrics.set(node.id, [...earlier, ...later]);
    const page = await openPage('fleet-truth');
    try {
      await page.clock.install();
      // The page's clock stands still until the fresh report has been seen
      // as such: ages tick every second, and a loaded machine may take more
      // than the five seconds of "just now" to sign in.
      const t = await page.evaluate(() => Date.now());
      node.last_seen = Math.floor(t / 1000);
      node.health.updated = node.last_seen;
      await page.clock.pauseAt(t + 500);
      await signInAt(page, engine, `/nodes/${node.id}`, 'root', 'rootpass1');
      await page.getByRole('heading', { name: 'web-1' }).waitFor();
      const overview = page.getByRole('region', { name: 'Overview' });
      await overview.getByText('online').waitFor();
      await overview.getByText('just now').waitFor();
      await page.clock.resume();

      // Axes in the series' units, a break where no report came, values under the pointer.
      const graph = page.getByRole('region', { name: 'Graph' });
      const usage = graph.getByRole('img', { name: 'Usage: 30 points' });
      await usage.waitFor();
      assert.equal(await usage.locator('polyline').count(), 6, 'three series, each broken once');
      assert.equal(await graph.getByRole('img', { name: 'Network: 30 points' }).locator('polyline').count(), 4);
      for (const label of ['100 %', '50 %', '0 %']) await usage.getByText(label, { exact: true }).waitFor();
      assert.ok((await usage.innerText()).match(/\d\d:\d\d/g).length >= 3, 'clock times on the time axis');
      const plot = usage.getByTestId('Usage plot');
      const box = await plot.boundingBox();
      await page.mouse.move(box.x + box.width - 3, box.y + box.height / 2);
      const tip = usage.locator('[role="tooltip"]');
      await tip.waitFor();
      assert.match(await tip.innerText(), /CPU \d+ %/);
      assert.match(await tip.innerText(), /Memory 25 %/);
      await page.shot('chart-tooltip');
      await page.mouse.move(0, 0);

      // A command's banner says queued, then what became of the command.
      await page.getByRole('button', { name: 'Reset agent' }).click();
      const alert = page.getByRole('alertdialog');
      await alert.getByRole('button', { name: 'Reset agent' }).click();
      await page.getByText('Reset queued: the agent restarts').waitFor();
      const cmd = f.commands.get(node.id)[0];
      Object.assign(cmd, { status: 'failed', result: 'systemctl restart quarnel-agent: exit status 5' });
      engine.change('command', cmd.id);
      await page.getByText('Command "reset" failed: systemctl restart quarnel-agent: exit status 5').waitFor();
      assert.equal(await page.getByText('Reset queued').count(), 0, 'no green banner over a failed command');
      await page.getByRole('region', { name: 'Recent commands' }).getByText('failed', { exact: true }).waitFor();
      await page.shot('banner-failed');

      // Four minutes without a report: the page stops saying online.
      await page.clock.fastForward('04:00');
      await overview.getByText('stale').waitFor();
      await overview.getByText('4 min ago').waitFor();
      await overview.getByText('4 min ago').hover();
      const seenText = await page.evaluate(
        (ms) => new Date(ms).toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit', timeZoneName: 'short' }),
        node.last_seen * 1000,
      );
      await page.getByRole('tooltip').filter({ hasText: seenText }).waitFor();
      await page.shotBoth('stale');
      await page.getByRole('link', { name: 'All nodes' }).click();
      const row = rowOf(page.getByRole('table', { name: 'Nodes' }), 'web-1');
      await row.getByText('stale').waitFor();
      await row.getByText('4 min ago').waitFor();
      await page.shot('list-stale');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });

  test('a 1000-character name, long group, user and command lines keep every page within the window', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [{ username: 'root', password: 'rootpass1', name: 'R'.repeat(300) }] });
    const f = engine.state.fleet;
    const long = 'n'.repeat(1000);
    const group = addGroup(f, 'g'.repeat(300), '#16a34a');
    const java = { name: 'java', pid: 77, owner: 'app', priority: 0, mem_kb: 1000, cpu_pct: 1, threads: 10, command: `java ${'-Dsome.flag=value '.repeat(150)}` };
    const node = addNode(f, { name: long, group_id: group.id, hostname: 'h'.repeat(400), status: 'enrolled', online: true, last_seen: now(), health: { snapshot: snapshot({ processes: [java] }), updated: now() } });
    const page = await openPage('fleet-long');
    const within = async (what) => {
      const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.body.scrollWidth, window.innerWidth]);
      assert.ok(widths[0] <= widths[2] && widths[1] <= widths[2], `${what}: page ${widths[0]}/${widths[1]} px in a ${widths[2]} px window`);
      const logout = await page.getByRole('button', { name: 'Log out' }).boundingBox();
      assert.ok(logout && logout.x + logout.width <= widths[2], `${what}: Log out on screen`);
    };
    try {
      await signInAt(page, engine, '/nodes', 'root', 'rootpass1');
      const table = page.getByRole('table', { name: 'Nodes' });
      await rowOf(table, long).waitFor();
      await within('node list');
      const del = await page.getByRole('button', { name: `Delete ${long}` }).boundingBox();
      assert.ok(del.x + del.width <= page.viewportSize().width, 'the row actions stay on screen');
      assert.equal(await rowOf(table, long).getByRole('link').getAttribute('href'), `/nodes/${node.id}`);
      await page.shot('list');

      await rowOf(table, long).getByRole('link').click();
      await page.getByRole('heading', { name: long }).waitFor();
      await within('node page');
      const remove = await page.getByRole('button', { name: 'Delete', exact: true }).boundingBox();
      assert.ok(remove.x + remove.width <= page.viewportSize().width, 'the page actions stay on screen');
      const command = page.getByRole('table', { name: 'Processes' }).getByRole('row').filter({ hasText: 'java' }).locator('td').nth(6);
      assert.ok((await command.boundingBox()).height < 60, 'a command line keeps to one line');
      assert.equal(await command.locator('[title]').getAttribute('title'), java.command, 'and shows whole in its tooltip');
      await page.shot('node');

      await page.goto(`${engine.url}/admins`);
      await page.getByRole('table', { name: 'Administrators' }).waitFor();
      await within('administrators');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });

  test('a viewer sees the fleet without create, reissue, delete or power', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [{ username: 'val', password: 'viewpass1', role: 'viewer' }] });
    const f = engine.state.fleet;
    const node = addNode(f, { name: 'web-1', status: 'enrolled', online: true, agent_version: '1.3.0', health: { snapshot: snapshot(), updated: now() } });
    addGroup(f, 'web', '#16a34a');
    const page = await openPage('fleet-viewer');
    try {
      await signInAt(page, engine, '/nodes', 'val', 'viewpass1');
      await page.getByRole('table', { name: 'Nodes' }).getByText('web-1').waitFor();
      await page.getByRole('table', { name: 'Groups' }).getByText('web').waitFor();
      for (const name of ['Create node', 'Create group', 'Unregister for web-1', 'Delete web-1', 'Edit group web']) assert.equal(await page.getByRole('button', { name }).count(), 0, name);
      await page.getByRole('link', { name: 'web-1' }).click();
      await page.getByRole('heading', { name: 'web-1' }).waitFor();
      await page.getByRole('table', { name: 'Processes' }).getByText('nginx').first().waitFor();
      for (const name of ['Unregister', 'Delete', 'Actions for process 812']) assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, name);
      assert.equal(await page.getByRole('button', { name: 'Restart' }).isDisabled(), true);
      await page.shot('viewer-node');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });
});

// The operations and settings screens against the mock's jobs, mail and
// placement state (mock-jobs.mjs, mock-mail.mjs, mock-placement.mjs).
describe('jobs, e-mail and placement screens', () => {
  const admin = { username: 'root', password: 'rootpass1' };
  async function signedIn(page, engine, path, user = admin) {
    await page.goto(`${engine.url}${path}`);
    await signIn(page, user.username, user.password);
  }
  const lastRequest = (engine, route) => engine.state.requests.filter((r) => r.route === route).at(-1);

  test('jobs: the form shows the engine\'s refusals, a run is followed to its end, cancel meets a change, resolve closes', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', changeStream: true, users: [admin] });
    const jobs = engine.state.jobs;
    const page = await openPage('jobs');
    try {
      const failed = jobs.list[1];
      Object.assign(failed, { last_run: Date.now() - 60000, last_status: 'error', last_error: 'store: connection refused', last_duration_ms: 40, run_count: 7 });
      await signedIn(page, engine, '/jobs');
      const table = page.getByRole('table', { name: 'Jobs' });
      await table.getByText('Command sweeper').waitFor();
      await table.getByText('store: connection refused').waitFor();
      await table.getByText('every 1 min').waitFor();
      await page.shotBoth('list');

      // The form: a setting outside its bounds, then an interval of 0, each refused with the engine's text.
      await page.getByRole('button', { name: 'Edit Command sweeper' }).click();
      const form = page.getByRole('dialog');
      assert.equal(await form.getByRole('button', { name: 'Save' }).isDisabled(), true, 'nothing changed yet');
      assert.equal(await field(form, 'Delivered lease').inputValue(), '120', 'the default fills an unset setting');
      await field(form, 'Delivered lease').fill('4');
      await form.getByRole('button', { name: 'Save' }).click();
      await form.getByText('Delivered lease (seconds) must be a whole number between 5 and 86400').waitFor();
      await page.shotBoth('form-refused');
      await field(form, 'Delivered lease').fill('300');
      await field(form, 'Interval').fill('0');
      await form.getByRole('button', { name: 'Save' }).click();
      await form.getByText('interval must be between 1 and 9223372036 seconds').waitFor();
      await field(form, 'Interval').fill('90');
      await form.getByRole('switch', { name: 'Enabled' }).click();
      await form.getByRole('button', { name: 'Save' }).click();
      await form.waitFor({ state: 'detached' });
      assert.deepEqual(lastRequest(engine, 'PATCH /api/jobs/command-sweeper').body, { enabled: false, interval_sec: 90, params: { lease_sec: 300 } });
      await table.getByText('disabled').waitFor();

      // Run now: queued, then followed to "succeeded" as the change stream reports it.
      while (engine.state.changeClients.size === 0) await new Promise((r) => setTimeout(r, 50));
      await page.getByRole('button', { name: 'Run Node liveness now' }).click();
      const banner = page.getByRole('status').filter({ hasText: 'Run of Node liveness' });
      await banner.getByText('queued').waitFor();
      const run = lastRequest(engine, 'POST /api/jobs/liveness/run');
      assert.match(run.body.request_id, /^[A-Za-z0-9_-]{1,128}$/);
      const op = jobs.ops.get('liveness')[0];
      assert.equal(op.origin, 'manual');
      const ops = page.getByRole('table', { name: 'Operations' });
      await ops.getByText('manual').waitFor();
      setOperation(jobs, op, { status: 'running', started: Date.now() });
      engine.change('operation', op.id);
      await banner.getByText('running').waitFor();
      setOperation(jobs, op, { status: 'succeeded', finished: Date.now(), summary: '3 nodes checked, 0 went offline' });
      engine.change('operation', op.id);
      await banner.getByText('succeeded').waitFor();
      await banner.getByText('3 nodes checked, 0 went offline').waitFor();
      await table.getByText('3 nodes checked, 0 went offline').waitFor();
      await page.shotBoth('run-succeeded');
      await page.getByRole('button', { name: 'Run Node liveness now' }).click();
      await page.getByRole('table', { name: 'Operations' }).getByRole('row').nth(2).waitFor();
      const ids = engine.state.requests.filter((r) => r.route === 'POST /api/jobs/liveness/run').map((r) => r.body.request_id);
      assert.equal(new Set(ids).size, 2, 'each run gets a fresh request id');

      // Cancel: the operation starts while the dialog is open, so the engine answers 409.
      const queued = jobs.ops.get('liveness')[0];
      await ops.getByRole('button', { name: 'Cancel' }).click();
      const ask = page.getByRole('alertdialog');
      assert.equal(await ask.getByRole('button', { name: 'Cancel operation' }).isDisabled(), true, 'a reason is needed');
      await field(ask, 'Reason').fill('  not needed  ');
      setOperation(jobs, queued, { status: 'running', started: Date.now() });
      await ask.getByRole('button', { name: 'Cancel operation' }).click();
      await page.getByText('The operation changed since it was shown').waitFor();
      await ops.getByText('running').waitFor();
      assert.equal(lastRequest(engine, `POST /api/jobs/liveness/operations/${queued.id}/cancel`).body.expected_revision, 1, 'the revision the page showed');
      await page.shotBoth('cancel-changed');

      // Resolve a parked run with a reason.
      setOperation(jobs, queued, { status: 'needs_attention', summary: 'Execution stopped reporting; verify its outcome before further work.' });
      engine.change('operation', queued.id);
      await ops.getByRole('button', { name: 'Resolve' }).click();
      await field(ask, 'Reason').fill('checked the nodes by hand');
      await page.shotBoth('resolve');
      await ask.getByRole('button', { name: 'Resolve' }).click();
      await ops.getByText('Interrupted execution closed by operator: checked the nodes by hand').waitFor();
      assert.deepEqual(lastRequest(engine, `POST /api/jobs/liveness/operations/${queued.id}/resolve`).body, { expected_revision: 3, reason: 'checked the nodes by hand' });
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });
  test('e-mail: no provider warns, a provider page sets the default; templates filter, sort, edit with placeholders, reset and test', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [admin] });
    const mail = engine.state.mail;
    addProvider(mail, 'acme-mail', 'Acme Mail', { description: 'Sends through Acme.' });
    const page = await openPage('email');
    try {
      await signedIn(page, engine, '/settings');
      const region = page.getByRole('region', { name: 'E-mail templates' });
      const table = region.getByRole('table', { name: 'Templates' });
      await table.getByText('Invoice issued').waitFor();
      await region.getByText('these messages are not sent until one is').waitFor();
      await table.getByText('sent by the engine, not on an event').waitFor();
      await page.shotBoth('templates-no-provider');
      const names = async () => (await table.locator('tbody tr td:first-child').allInnerTexts()).map((t) => t.trim().split('\n')[0]);
      assert.deepEqual(await names(), ['Instance ready', 'Invoice issued', 'Payment received', 'Welcome']);
      await table.getByRole('button', { name: 'Template' }).click();
      assert.deepEqual(await names(), ['Welcome', 'Payment received', 'Invoice issued', 'Instance ready'], 'by name, descending');
      await table.getByRole('button', { name: 'Sent on' }).click();
      assert.deepEqual(await names(), ['Instance ready', 'Invoice issued', 'Payment received', 'Welcome'], 'by trigger: none first');
      await region.getByLabel('Filter templates').fill('PAYMENT');
      assert.deepEqual(await names(), ['Payment received'], 'the trigger matches too');
      await region.getByLabel('Filter templates').fill('');

      // A test without a provider cannot be sent.
      await page.getByRole('button', { name: 'Test Invoice issued' }).click();
      let dialog = page.getByRole('dialog');
      assert.equal(await dialog.getByRole('button', { name: 'Send test' }).isDisabled(), true);
      await dialog.getByRole('button', { name: 'Cancel' }).click();

      // The provider's page makes it the default.
      await region.getByRole('link', { name: 'Choose a provider' }).click();
      const providers = page.getByRole('table', { name: 'E-mail providers' });
      await providers.getByRole('link', { name: 'Acme Mail' }).click();
      await page.getByRole('heading', { name: 'Acme Mail' }).waitFor();
      await page.getByText('Sends through Acme.').waitFor();
      await page.getByRole('switch', { name: 'Default e-mail provider' }).click();
      await page.getByText('The engine sends its transactional mail through this provider.').waitFor();
      assert.deepEqual(lastRequest(engine, 'POST /api/providers/email/default').body, { ext_id: 'acme-mail' });
      await page.shotBoth('provider-default');
      await page.getByRole('button', { name: 'All providers' }).click();
      await providers.getByText('default').waitFor();

      await page.goto(`${engine.url}/settings`);
      await region.getByText('Messages are sent through').waitFor();
      await region.getByRole('link', { name: 'Acme Mail' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Reset Welcome' }).count(), 0, 'no reset while the built-in text is in use');

      // Edit: save only once something changed and the subject is not blank.
      await page.getByRole('button', { name: 'Edit Welcome' }).click();
      dialog = page.getByRole('dialog');
      const save = dialog.getByRole('button', { name: 'Save' });
      assert.equal(await save.isDisabled(), true, 'unchanged');
      await field(dialog, 'Subject').fill('   ');
      assert.equal(await save.isDisabled(), true, 'blank');
      await field(dialog, 'Subject').fill('Welcome aboard, {{name}}');
      assert.equal(await save.isDisabled(), false);
      const body = dialog.getByRole('textbox', { name: 'HTML body' });
      await body.fill('<p>Hello , welcome.</p>');
      await body.evaluate((el) => el.setSelectionRange(9, 9));
      await dialog.getByRole('button', { name: 'Insert placeholder' }).click();
      await page.getByRole('menuitem', { name: '{{org}}' }).click();
      assert.equal(await body.inputValue(), '<p>Hello {{org}}, welcome.</p>');
      assert.equal(await body.evaluate((el) => el.selectionStart), 16, 'the caret follows the placeholder');
      await dialog.getByText('Anything else between double braces is left blank').waitFor();
      await dialog.getByText("The organization's name.").waitFor();
      await page.shotBoth('template-edit');
      await save.click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(lastRequest(engine, 'PUT /api/settings/emails/signup_welcome').body, { subject: 'Welcome aboard, {{name}}', html: '<p>Hello {{org}}, welcome.</p>' });
      const welcome = table.getByRole('row').filter({ hasText: 'signup_welcome' });
      await welcome.getByText('edited').waitFor();

      // Test: a trimmed address, then the rendered subject and address.
      await page.getByRole('button', { name: 'Test Invoice issued' }).click();
      dialog = page.getByRole('dialog');
      await field(dialog, 'Send to').fill('nobody');
      assert.equal(await dialog.getByRole('button', { name: 'Send test' }).isDisabled(), true, 'no "@"');
      await field(dialog, 'Send to').fill('  ada@example.com ');
      await dialog.getByRole('button', { name: 'Send test' }).click();
      await dialog.getByText('Sent “Invoice inv_example000000 — $29.00 due 2026-10-01” to ada@example.com.').waitFor();
      assert.deepEqual(lastRequest(engine, 'POST /api/settings/emails/invoice_issued/test').body, { to: 'ada@example.com' });
      await page.shotBoth('template-tested');
      await dialog.getByRole('button', { name: 'Done' }).click();

      // Reset after a confirmation.
      await page.getByRole('button', { name: 'Reset Welcome' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Reset' }).click();
      await welcome.getByText('default').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Reset Welcome' }).count(), 0);
      assert.equal(lastRequest(engine, 'DELETE /api/settings/emails/signup_welcome').route, 'DELETE /api/settings/emails/signup_welcome');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });
  test('logical servers: search, sort and pages; create; members with what they serve; a refused delete lists its plans', async () => {
    const ops = { username: 'ops', password: 'opspass12', role: 'operator' };
    const engine = await startMockEngine({ ...apps, mode: 'console', changeStream: true, users: [ops] });
    const pl = engine.state.placement;
    const f = engine.state.fleet;
    const web = addNode(f, { name: 'web-1', status: 'enrolled', online: true });
    const db = addNode(f, { name: 'db-1', status: 'pending' });
    addNode(f, { name: 'cache-1', status: 'enrolled' });
    pl.resources = [
      { resource_key: 'pg.databases', label: 'PostgreSQL databases' },
      { resource_key: 'core.nodes', label: 'Nodes' },
    ];
    for (let i = 1; i <= 11; i++) addLogicalServer(pl, `pool-${String(i).padStart(2, '0')}`, { created: Date.now() - i * 60000 });
    const busy = addLogicalServer(pl, 'Busy pool', { created: Date.now() - 3600000 });
    addMember(pl, busy.ls_id, web.id);
    addMember(pl, busy.ls_id, db.id);
    pl.caps.set(web.id, ['pg.databases', 'other.key']);
    pl.refs.set(busy.ls_id, {
      plans: [
        { plan_id: 'pl_a', name: 'Advanced', revisions: [2], head_revision: 2 },
        { plan_id: 'pl_b', name: 'Basic', revisions: [1, 3], head_revision: 3 },
      ],
      instances: [],
      records: 0,
    });
    const page = await openPage('logical-servers');
    try {
      await signedIn(page, engine, '/logical-servers', ops);
      const table = page.getByRole('table', { name: 'Logical servers' });
      await table.getByRole('link', { name: 'Busy pool' }).waitFor();
      const names = async () => (await table.locator('tbody tr td:first-child').allInnerTexts()).map((t) => t.trim());
      assert.equal((await names()).length, 10, 'ten a page');
      await page.getByText('1–10 of 12').waitFor();
      await page.getByRole('button', { name: 'Next page' }).click();
      assert.deepEqual(await names(), ['pool-10', 'pool-11']);
      await table.getByRole('button', { name: 'Members' }).click();
      await table.getByRole('button', { name: 'Members' }).click();
      await page.getByRole('button', { name: 'Previous page' }).click();
      assert.equal((await names())[0], 'Busy pool', 'most members first');
      await page.getByLabel('Search this page').fill('POOL-0');
      await page.getByText('1–9 of 9').waitFor();
      await page.getByLabel('Search this page').fill(busy.ls_id);
      assert.deepEqual(await names(), ['Busy pool'], 'the id matches too');
      await page.shotBoth('list');

      // Create: a duplicate name is refused with the engine's text, a new one opens its page.
      await page.getByRole('button', { name: 'Create logical server' }).click();
      const dialog = page.getByRole('dialog');
      await field(dialog, 'Name').fill('busy POOL');
      await dialog.getByRole('button', { name: 'Create' }).click();
      await dialog.getByText('store: a logical server with this name already exists').waitFor();
      await field(dialog, 'Name').fill('  Edge  ');
      await dialog.getByRole('button', { name: 'Create' }).click();
      await page.getByRole('heading', { name: 'Edge' }).waitFor();
      assert.deepEqual(lastRequest(engine, 'POST /api/logical-servers').body, { name: 'Edge' });
      await page.getByText('No member nodes yet.').waitFor();

      // Members: the picker offers the fleet's nodes, a member leaves after a confirmation.
      await page.getByRole('combobox', { name: 'Add a node' }).click();
      assert.deepEqual((await page.getByRole('option').allInnerTexts()).map((t) => t.trim()), ['cache-1', 'db-1', 'web-1']);
      await page.getByRole('option', { name: 'web-1' }).click();
      await page.getByRole('button', { name: 'Add', exact: true }).click();
      const members = page.getByRole('table', { name: 'Member nodes' });
      await members.getByRole('link', { name: 'web-1' }).waitFor();
      await members.getByText('PostgreSQL databases, other.key').waitFor();
      await members.getByRole('img', { name: 'enrolled' }).waitFor();
      await page.getByRole('combobox', { name: 'Add a node' }).click();
      assert.deepEqual((await page.getByRole('option').allInnerTexts()).map((t) => t.trim()), ['cache-1', 'db-1'], 'members are not offered');
      await page.getByRole('option', { name: 'db-1' }).click();
      assert.equal(await page.getByRole('button', { name: 'Add', exact: true }).isDisabled(), false, 'ready for the next node');
      await page.shotBoth('detail');
      await page.getByRole('button', { name: 'Remove web-1' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
      await page.getByText('No member nodes yet.').waitFor();

      // A delete the plans refuse shows them; one nothing refuses goes back to the list.
      await page.goto(`${engine.url}/logical-servers/${busy.ls_id}`);
      await members.getByRole('link', { name: 'db-1' }).waitFor();
      await members.getByText('nothing assigned yet').waitFor();
      await page.getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
      const refused = page.getByRole('dialog', { name: 'Busy pool is still in use' });
      await refused.getByText('2 plan(s) (Advanced, Basic)').waitFor();
      const plans = (await refused.getByRole('list', { name: 'Referring plans' }).getByRole('listitem').allInnerTexts()).map((t) => t.trim());
      assert.deepEqual(plans, ['Advanced — revision 2', 'Basic — revisions 1, 3']);
      await page.shotBoth('still-in-use');
      await refused.getByRole('button', { name: 'Close' }).click();
      await page.getByRole('heading', { name: 'Busy pool' }).waitFor();

      await page.goto(`${engine.url}/logical-servers`);
      await page.getByRole('link', { name: 'Edge' }).click();
      await page.getByRole('heading', { name: 'Edge' }).waitFor();
      await page.getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('heading', { name: 'Logical Servers' }).waitFor();
      assert.equal(pl.servers.some((x) => x.name === 'Edge'), false);

      // The list follows the change stream.
      while (engine.state.changeClients.size === 0) await new Promise((r) => setTimeout(r, 50));
      addLogicalServer(pl, 'aaa-arrived');
      engine.change('logical_server');
      await table.getByRole('link', { name: 'aaa-arrived' }).waitFor();
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });
  test('node quotas: bounded by the reported capacity, the engine\'s refusal shown, none reported leaves them off', async () => {
    const ops = { username: 'ops', password: 'opspass12', role: 'operator' };
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [ops] });
    const f = engine.state.fleet;
    const node = addNode(f, { name: 'web-1', status: 'enrolled', online: true, agent_version: '1.4.0', quota_mem_mb: 2048, health: { snapshot: snapshot(), updated: Math.floor(Date.now() / 1000) } });
    const silent = addNode(f, { name: 'new-1', status: 'pending' });
    const page = await openPage('node-quotas');
    try {
      await signedIn(page, engine, `/nodes/${node.id}`, ops);
      await page.getByRole('heading', { name: 'web-1' }).waitFor();
      await page.getByRole('tab', { name: 'Quotas' }).click();
      const form = page.getByRole('form', { name: 'Quotas' });
      await form.getByText('1 to 4 CPU').waitFor();
      await form.getByText('1 to 8192 MB').waitFor();
      await form.getByText('1 to 100 GB').waitFor();
      assert.equal(await form.getByRole('switch', { name: 'Limit memory' }).isChecked(), true);
      assert.equal(await field(form, 'Memory quota').inputValue(), '2048');
      const save = form.getByRole('button', { name: 'Save quotas' });
      assert.equal(await save.isDisabled(), true, 'nothing changed');

      await form.getByRole('switch', { name: 'Limit CPU' }).click();
      await field(form, 'CPU quota').fill('5');
      await form.getByText("At most 4 CPU, the node's capacity.").waitFor();
      assert.equal(await save.isDisabled(), true, 'above the capacity');
      await save.scrollIntoViewIfNeeded();
      await page.shotBoth('over-capacity');
      // The node reports fewer CPUs than the page knows: the engine refuses.
      node.health.snapshot.cpu_count = 2;
      await field(form, 'CPU quota').fill('4');
      await save.click();
      await form.getByText("store: invalid node quota: cpu quota 4 exceeds the box's 2").waitFor();
      await page.shotBoth('refused');
      await field(form, 'CPU quota').fill('2');
      await form.getByRole('switch', { name: 'Limit memory' }).click();
      await save.click();
      await form.getByText('Quotas saved.').waitFor();
      assert.deepEqual(lastRequest(engine, `POST /api/nodes/${node.id}/quotas`).body, { cpu: 2, mem_mb: 0, disk_gb: 0 });
      await form.getByText('Now 2 CPU').waitFor();
      assert.equal(node.quota_cpu, 2);

      await page.goto(`${engine.url}/nodes/${silent.id}`);
      await page.getByRole('heading', { name: 'new-1' }).waitFor();
      await page.getByRole('tab', { name: 'Quotas' }).click();
      await form.getByText('The node has not reported its disk capacity yet.').waitFor();
      for (const name of ['Limit CPU', 'Limit memory', 'Limit disk']) assert.equal(await form.getByRole('switch', { name }).isDisabled(), true, name);
      await page.shotBoth('not-reported');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });
  test('node extensions: assign with resources, mode and settings (secrets never filled in), test by verdict and by a node command, unassign', async () => {
    const ops = { username: 'ops', password: 'opspass12', role: 'operator' };
    const engine = await startMockEngine({ ...apps, mode: 'console', changeStream: true, users: [ops] });
    const f = engine.state.fleet;
    const pl = engine.state.placement;
    const node = addNode(f, { name: 'db-host', status: 'enrolled', online: true, agent_version: '1.4.0', health: { snapshot: snapshot(), updated: Math.floor(Date.now() / 1000) } });
    addInstalled(pl, 'pg-role', 'PostgreSQL role', {
      role_fields: [
        { key: 'port', label: 'Port', type: 'text', default: '5432' },
        { key: 'password', label: 'Admin password', type: 'secret', required: true, help: 'The superuser password of the existing server.' },
      ],
    });
    addInstalled(pl, 'app-installer', 'App installer', { implements: 'provisioner@1' });
    pl.resources = [
      { resource_key: 'pg.databases', label: 'PostgreSQL databases', ext_id: 'pg-role', status: 'active' },
      { resource_key: 'pg.roles', label: 'PostgreSQL roles', ext_id: 'pg-role', status: 'active' },
    ];
    const page = await openPage('node-extensions');
    try {
      await signedIn(page, engine, `/nodes/${node.id}`, ops);
      await page.getByRole('heading', { name: 'db-host' }).waitFor();
      await page.getByRole('tab', { name: 'Extensions' }).click();
      await page.getByText('No extension is assigned to this node.').waitFor();
      while (engine.state.changeClients.size === 0) await new Promise((r) => setTimeout(r, 50));

      await page.getByRole('button', { name: 'Assign extension' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('checkbox', { name: 'PostgreSQL roles' }).uncheck();
      assert.equal(await dialog.getByRole('checkbox', { name: 'PostgreSQL databases' }).isChecked(), true);
      assert.equal(await field(dialog, 'Port').inputValue(), '5432', 'a setting starts at its default');
      assert.equal(await dialog.getByLabel('Admin password').count(), 0, 'no credentials for a managed role');
      await dialog.getByRole('combobox', { name: 'Mode' }).click();
      await page.getByRole('option', { name: 'existing' }).click();
      await dialog.getByRole('button', { name: 'Assign' }).click();
      await dialog.getByText('Admin password is required.').waitFor();
      await field(dialog, 'Admin password').fill('s3cret');
      await page.shotBoth('assign');
      await dialog.getByRole('button', { name: 'Assign' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(lastRequest(engine, `POST /api/nodes/${node.id}/extensions`).body, { ext_id: 'pg-role', capabilities: ['pg.databases'], mode: 'existing', config: { port: '5432' }, secrets: { password: 's3cret' } });
      const table = page.getByRole('table', { name: 'Assigned extensions' });
      const row = table.getByRole('row').filter({ hasText: 'PostgreSQL role' });
      await row.getByText('configured').waitFor();
      await row.getByText('PostgreSQL databases').waitFor();

      // The stored settings come back, the credentials never do.
      await page.getByRole('button', { name: 'Configure PostgreSQL role' }).click();
      assert.equal(await field(dialog, 'Port').inputValue(), '5432');
      assert.equal(await field(dialog, 'Admin password').inputValue(), '');
      await field(dialog, 'Port').fill('6432');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(lastRequest(engine, `PUT /api/nodes/${node.id}/extensions/pg-role/role`).body, { mode: 'existing', config: { port: '6432' } });

      // A test the node runs: queued as a command, its outcome follows the command.
      pl.probes.set('pg-role', { status: 202, body: { command: 'cmd_00112233aabbccdd' } });
      await page.getByRole('button', { name: 'Test PostgreSQL role' }).click();
      await page.getByText('Test queued as command cmd_00112233aabbccdd').waitFor();
      const cmd = f.commands.get(node.id).find((c) => c.id === 'cmd_00112233aabbccdd');
      Object.assign(cmd, { status: 'succeeded', result: 'connected to PostgreSQL 15.4' });
      Object.assign(pl.assigned.get(node.id)[0], { state: 'ok', state_msg: 'connected to PostgreSQL 15.4', checked: Date.now() });
      engine.change('command', cmd.id);
      await page.getByText('Command "ext.invoke" succeeded: connected to PostgreSQL 15.4').waitFor();
      await row.getByText('ok', { exact: true }).waitFor();
      await table.scrollIntoViewIfNeeded();
      await page.shotBoth('tested-on-node');

      // A verdict of the control plane shows at once.
      pl.probes.set('pg-role', { status: 200, body: { error: 'password authentication failed', ok: false, summary: '', unavailable: false } });
      await page.getByRole('button', { name: 'Test PostgreSQL role' }).click();
      await page.getByText('PostgreSQL role: Test failed: password authentication failed').waitFor();

      await page.getByRole('button', { name: 'Unassign PostgreSQL role' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Unassign' }).click();
      await page.getByText('No extension is assigned to this node.').waitFor();
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });
});

describe('extension screens', () => {
  const manifest = (id, more = {}) => ({ id, name: id, version: '1.0.0', publisher: 'Acme', category: 'monitoring', ...more });

  test('the marketplace: empty catalogue, prices, coming soon, update, preflight reasons, and a page drawn from "ui.render"', async () => {
    const engine = await startMockEngine({ ...apps, mode: 'console', users: [{ username: 'root', password: 'rootpass1' }] });
    const m = engine.state.market;
    m.installed.push({ ext_id: 'ext.local', name: 'Local tool', version: '2.0.0', manifest: JSON.stringify(manifest('ext.local', { name: 'Local tool', summary: 'Installed from a bundle.' })), status: 'installed', params: '{}' });
    const page = await openPage('market-mock');
    try {
      await page.goto(`${engine.url}/marketplace`);
      await signIn(page, 'root', 'rootpass1');
      await page.getByText('There is no catalogue source').waitFor();
      await page.getByRole('tab', { name: 'Installed (1)' }).click();
      await page.getByRole('list', { name: 'Extensions' }).getByRole('listitem', { name: 'Local tool' }).waitFor();
      await page.shot('empty-catalogue');

      m.catalog.push(
        { manifest: manifest('ext.mon', { name: 'Monitor', summary: 'Watches nodes.', price: { amount: 1250, currency: 'CHF', unit: 'node' } }), featured: true, available: true },
        { manifest: manifest('ext.soon', { name: 'Soon', description: '<p>Not <i>yet</i> here.</p>' }), available: false },
        { manifest: manifest('ext.local', { name: 'Local tool', version: '2.1.0', depends: [{ id: 'ext.base' }] }), available: true },
      );
      m.refusals.set('POST /api/marketplace/install', { status: 409, body: { error: 'cannot install: depends on "ext.base", which is not installed; needs engine ≥ 9.0.0 (this engine is 0.1.0)', reasons: ['depends on "ext.base", which is not installed', 'needs engine ≥ 9.0.0 (this engine is 0.1.0)'] } });
      await page.reload();
      const list = page.getByRole('list', { name: 'Extensions' });
      await page.getByRole('region', { name: 'Recommended' }).getByRole('heading', { name: 'Monitor' }).waitFor();
      await list.getByRole('listitem', { name: 'Monitor' }).getByText('CHF 12.50/node').waitFor();
      await list.getByRole('listitem', { name: 'Soon' }).getByText('coming soon').waitFor();
      await list.getByRole('listitem', { name: 'Soon' }).getByText('Not yet here.').waitFor();
      await list.getByRole('listitem', { name: 'Local tool' }).getByText('update 2.1.0').waitFor();
      await page.shotBoth('catalogue');

      await list.getByRole('button', { name: 'Soon' }).click();
      const soon = page.getByRole('dialog', { name: 'Soon' });
      assert.equal(await soon.getByRole('button', { name: 'Coming soon' }).isDisabled(), true);
      await soon.getByRole('button', { name: 'Close' }).click();
      await soon.waitFor({ state: 'detached' });

      await list.getByRole('button', { name: 'Local tool' }).click();
      const local = page.getByRole('dialog', { name: 'Local tool' });
      await local.getByRole('button', { name: 'Update to 2.1.0' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Update' }).click();
      const refusal = page.getByRole('alertdialog').getByRole('alert');
      await refusal.getByRole('listitem').filter({ hasText: 'needs engine ≥ 9.0.0' }).waitFor();
      assert.equal(await refusal.getByRole('listitem').count(), 2);
      await page.shotBoth('refused');
      await page.getByRole('alertdialog').getByRole('button', { name: 'Cancel' }).click();

      // Without a script (204) the page is the description "ui.render" gives.
      m.installed[0].manifest = JSON.stringify(manifest('ext.local', { name: 'Local tool', ui: { nav: [{ id: 'main', label: 'Local page' }] } }));
      m.replies.set('ext.local:ui.render', { title: 'Local page', widgets: [{ type: 'stat', value: 4, label: 'Jobs' }, { type: 'table', columns: ['Job'], rows: [] }] });
      await page.goto(`${engine.url}/ext/ext.local/main`);
      await page.getByRole('heading', { name: 'Local page' }).waitFor();
      await page.getByText('There are no rows.').waitFor();
      await page.getByRole('navigation', { name: 'Console' }).getByRole('link', { name: 'Local page' }).waitFor();
      await page.shotBoth('rendered');
      page.assertClean(engine.url);
    } finally {
      await page.close();
      await engine.close();
    }
  });
});
