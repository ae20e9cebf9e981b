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
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { field, launch, newPage, repoRoot } from './browser.mjs';
import { newSetupKey, startMockEngine } from './mock-engine.mjs';

const DIST = process.env.QUARNEL_WEBUI_DIST || join(repoRoot, 'webui', 'dist');
const ARTIFACTS = process.env.QUARNEL_BROWSER_ARTIFACTS || join(repoRoot, 'build-webui', 'browser-artifacts');
const apps = { setupDir: join(DIST, 'setup'), consoleDir: join(DIST, 'console') };

let browser;
before(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const openPage = (scenario) => newPage(browser, ARTIFACTS, scenario);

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

      // A refused probe shows the engine's error text; an edit clears the old result.
      await field(page, 'Server host').fill('unreachable.invalid');
      await page.getByRole('button', { name: 'Test connection' }).click();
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
        db: { host: '127.0.0.1', port: '5432', name: 'quarnel2', user: 'admin', pass: '', ssl: false },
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
