// Browser tests of the built quarnel-engine against a real dovrin-db: the
// install wizard from a fresh engine to the console's sign-in, a reconnect
// onto an existing installation, and the console's Administrators screen
// and navigation. Each step leaves a screenshot in QUARNEL_BROWSER_ARTIFACTS.
//
// Run: QUARNEL_BUILD_DIR=<build> node --test tests/browser/engine.test.mjs
import assert from 'node:assert/strict';
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { field, launch, newPage, repoRoot } from './browser.mjs';
import { apiSession, installViaApi, startDovrinDb, startEngine } from './real-engine.mjs';

const ARTIFACTS = process.env.QUARNEL_BROWSER_ARTIFACTS || join(repoRoot, 'build', 'browser-artifacts');

let browser;
before(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Runs `body` with the programs and a page, printing the programs' output
// when it fails, and stopping everything either way.
async function withSystem(scenario, programs, body) {
  await browser.context.clearCookies();
  const page = await newPage(browser, ARTIFACTS, scenario);
  try {
    await body(page);
  } catch (e) {
    for (const [name, p] of Object.entries(programs)) console.error(`--- ${name} output ---\n${p?.output?.() ?? ''}`);
    await page.shot('failed').catch(() => {});
    throw e;
  } finally {
    await page.close();
  }
}

async function signIn(page, username, password) {
  await field(page, 'Username').fill(username);
  await field(page, 'Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

// The engine step of the wizard, filled with the server's address and login.
async function fillEngineStep(page, db, password = db.password) {
  await field(page, 'Server host').fill(db.host);
  await field(page, 'Port').fill(String(db.port));
  await field(page, 'Database name').fill('quarnel');
  await field(page, 'Database user').fill(db.user);
  await field(page, 'Password').fill(password);
  await page.getByRole('button', { name: 'Test connection' }).click();
}

describe('install wizard on the real engine', () => {
  test('a fresh engine installs onto dovrin-db and restarts into the console', async () => {
    const db = await startDovrinDb();
    const engine = await startEngine();
    try {
      await withSystem('engine-wizard', { db, engine }, async (page) => {
        const version = JSON.parse(await (await fetch(`${engine.url}/api/setup/version`)).text()).version;
        await page.goto(`${engine.url}/`);
        await page.getByRole('button', { name: 'Test connection' }).waitFor();
        await page.getByText(`engine ${version}`).waitFor();
        await page.shot('engine');

        // A wrong password is refused with the engine's own reason.
        await fillEngineStep(page, db, 'not-the-password');
        const refusal = page.getByRole('alert');
        await refusal.waitFor();
        assert.match(await refusal.innerText(), /password|authentication/i);
        assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);
        await page.shot('engine-refused');

        await fillEngineStep(page, db);
        await page.getByText('will be created').waitFor();
        await page.shot('engine-tested');
        await page.getByRole('button', { name: 'Continue' }).click();

        await field(page, 'System domain').fill('Example.COM');
        await page.shot('general');
        await page.getByRole('button', { name: 'Continue' }).click();

        assert.equal(await field(page, 'Console listen address').inputValue(), engine.listen);
        assert.equal(await field(page, 'Public URL').inputValue(), engine.url);
        await page.shot('network');
        await page.getByRole('button', { name: 'Continue' }).click();

        await field(page, 'Username').fill('admin');
        await field(page, 'Password').fill('adminpass1');
        await field(page, 'Repeat password').fill('adminpass1');
        await page.shot('admin');
        await page.getByRole('button', { name: 'Continue' }).click();

        await page.getByText(`${db.host}:${db.port} / quarnel (no TLS)`).waitFor();
        await page.getByText('example.com', { exact: true }).waitFor();
        await page.shot('finish');
        await page.getByRole('button', { name: 'Install' }).click();
        await page.getByText('Starting the console').waitFor();
        await page.shot('waiting');

        // The engine replaced itself with the console on the same address.
        await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: 90000 });
        assert.equal(page.url(), `${engine.url}/`);
        await page.shot('console-sign-in');
        assert.equal(engine.status(), undefined, 'the engine process lives on');
        assert.equal((await stat(engine.config)).mode & 0o777, 0o600);
        const config = JSON.parse(await readFile(engine.config, 'utf8'));
        assert.equal(config.listen, engine.listen);
        assert.ok(!JSON.stringify(config).includes(db.password), 'the database administrator password is not stored');
        assert.equal((await fetch(`${engine.url}/api/setup/status`)).status, 410);

        await signIn(page, 'admin', 'adminpass1');
        await page.getByRole('button', { name: 'Log out' }).waitFor();
        await page.goto(`${engine.url}/admins`);
        await page.getByRole('table', { name: 'Administrators' }).getByRole('row').filter({ hasText: 'you' }).getByText('admin').first().waitFor();
        await page.shot('console-admins');
        page.assertClean(engine.url);
      });
    } finally {
      await engine.close();
      await db.close();
    }
  });

  test('a second engine reconnects to the installation once it has the sealing key', async () => {
    const db = await startDovrinDb();
    const first = await startEngine();
    let second;
    try {
      await installViaApi(first, db, { admin: 'boss', password: 'bosspass12' });
      const sealingKey = await readFile(`${first.config}.secret-key`);
      await first.close();
      second = await startEngine();
      await withSystem('engine-reconnect', { db, second }, async (page) => {
        await page.goto(`${second.url}/`);
        await fillEngineStep(page, db);
        await page.getByText('already holds a Quarnel installation').waitFor();
        const steps = await page.getByRole('list', { name: 'Installation steps' }).getByRole('listitem').allInnerTexts();
        assert.deepEqual(steps.map((t) => t.replace(/^\d+\s*/, '').trim()), ['Engine', 'Network', 'Reconnect']);
        await page.shot('installed-found');
        await page.getByRole('button', { name: 'Continue' }).click();
        await page.getByRole('button', { name: 'Continue' }).click();
        await page.getByText('boss', { exact: true }).waitFor();
        await page.shot('reconnect');

        // Without the installing engine's sealing key the stored secrets
        // cannot be opened: the wizard says which file to copy where.
        await page.getByRole('button', { name: 'Reconnect' }).click();
        await page.getByText(`copy the sealing key of the engine that installed it`).waitFor();
        await page.getByText(`${second.config}.secret-key`).waitFor();
        await page.shot('reconnect-needs-key');
        await writeFile(`${second.config}.secret-key`, sealingKey, { mode: 0o600 });

        await page.getByRole('button', { name: 'Reconnect' }).click();
        await page.getByText('Starting the console').waitFor();
        await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: 90000 });
        await signIn(page, 'boss', 'bosspass12');
        await page.getByRole('button', { name: 'Log out' }).waitFor();
        await page.shot('signed-in');
        page.assertClean(second.url);
      });
    } finally {
      await second?.close();
      await first.close();
      await db.close();
    }
  });
});

describe('console on the real engine', () => {
  let db;
  let engine;
  let admin;
  before(async () => {
    db = await startDovrinDb();
    engine = await startEngine();
    admin = await installViaApi(engine, db);
  });
  after(async () => {
    await engine?.close();
    await db?.close();
  });

  test('an administrator signs in, then creates, edits and deletes an operator, then logs out', async () => {
    await withSystem('engine-console-admins', { db, engine }, async (page) => {
      await page.goto(`${engine.url}/admins`);
      await signIn(page, admin.admin, 'wrong-password');
      await page.getByText('invalid username or password').waitFor();
      await page.shot('signin-refused');
      await field(page, 'Password').fill(admin.password);
      await page.keyboard.press('Enter');

      const table = page.getByRole('table', { name: 'Administrators' });
      await table.getByRole('row').filter({ hasText: 'you' }).waitFor();
      await page.shot('admins');

      await page.getByRole('button', { name: 'Create administrator' }).click();
      const dialog = page.getByRole('dialog');
      await field(dialog, 'Username').fill('ops');
      await field(dialog, 'Password').fill('opspass123');
      await field(dialog, 'Full name').fill('Operations');
      await dialog.getByRole('combobox').click();
      await page.getByRole('option', { name: 'operator' }).click();
      await page.shot('create');
      await dialog.getByRole('button', { name: 'Create' }).click();
      await dialog.waitFor({ state: 'hidden' });
      const row = table.getByRole('row').filter({ hasText: 'ops' });
      await row.getByText('Operations').waitFor();
      await row.getByText('operator').waitFor();
      await page.shot('created');

      // The engine's refusal of a duplicate shows inside the form.
      await page.getByRole('button', { name: 'Create administrator' }).click();
      await field(dialog, 'Username').fill('OPS');
      await field(dialog, 'Password').fill('opspass123');
      await dialog.getByRole('button', { name: 'Create' }).click();
      await dialog.getByRole('alert').waitFor();
      assert.match(await dialog.getByRole('alert').innerText(), /already exists/);
      await page.shot('create-duplicate');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden' });

      await page.getByRole('button', { name: 'Edit ops' }).click();
      await field(dialog, 'Email').fill('ops@example.com');
      await field(dialog, 'Full name').fill('Ops Team');
      await page.shot('edit');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.waitFor({ state: 'hidden' });
      await row.getByText('Ops Team').waitFor();

      // What the browser shows is what the engine stored, after a reload.
      await page.reload();
      await table.getByRole('row').filter({ hasText: 'Ops Team' }).waitFor();
      const api = await apiSession(engine, admin.admin, admin.password);
      const stored = (await api('GET', '/api/users')).body.users.find((u) => u.username === 'ops');
      assert.deepEqual([stored.name, stored.email, stored.role], ['Ops Team', 'ops@example.com', 'operator']);

      await page.getByRole('button', { name: 'Delete ops' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
      await table.getByText('ops', { exact: true }).waitFor({ state: 'detached' });
      await page.shot('deleted');
      assert.deepEqual((await api('GET', '/api/users')).body.users.map((u) => u.username), [admin.admin]);

      await page.getByRole('button', { name: 'Log out' }).click();
      await page.getByRole('button', { name: 'Sign in' }).waitFor();
      await page.shot('signed-out');
      await page.reload();
      await page.getByRole('button', { name: 'Sign in' }).waitFor();
      page.assertClean(engine.url);
    });
  });

  test('an operator does not see Administrators, Settings or Scheduled Jobs', async () => {
    const api = await apiSession(engine, admin.admin, admin.password);
    const made = await api('POST', '/api/users', { username: 'olga', password: 'olgapass12', role: 'operator' });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    await withSystem('engine-console-operator', { db, engine }, async (page) => {
      const hidden = ['Administrators', 'Settings', 'Scheduled Jobs'];
      const nav = page.getByRole('navigation', { name: 'Console' });

      await page.goto(`${engine.url}/`);
      await signIn(page, admin.admin, admin.password);
      await page.getByRole('button', { name: 'Log out' }).waitFor();
      const adminEntries = await nav.getByRole('link').allInnerTexts();
      for (const e of hidden) assert.ok(adminEntries.includes(e), `an administrator sees ${e}`);
      await page.getByRole('button', { name: 'Log out' }).click();

      await signIn(page, 'olga', 'olgapass12');
      await page.getByRole('button', { name: 'Log out' }).waitFor();
      const entries = await nav.getByRole('link').allInnerTexts();
      for (const e of hidden) assert.ok(!entries.includes(e), `an operator does not see ${e}`);
      assert.ok(entries.includes('Nodes') && entries.includes('Audit Log'), entries.join(', '));
      await page.shot('operator-nav');

      // Typing the address does not open the page either.
      await page.goto(`${engine.url}/admins`);
      await page.getByRole('button', { name: 'Log out' }).waitFor();
      assert.notEqual(new URL(page.url()).pathname, '/admins');
      assert.equal(await page.getByRole('table', { name: 'Administrators' }).count(), 0);
      assert.equal((await (await apiSession(engine, 'olga', 'olgapass12'))('GET', '/api/users')).status, 403);
      await page.shot('operator-admins-refused');
      page.assertClean(engine.url);
    });
  });
});
