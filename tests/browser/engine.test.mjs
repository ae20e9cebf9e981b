// Browser tests of the built quarnel-engine against a real dovrin-db: the
// install wizard from a fresh engine to the console's sign-in, a reconnect
// onto an existing installation, the console's Administrators screen and
// navigation, and the fleet screens with a node that enrols and reports.
// Each step leaves a screenshot in QUARNEL_BROWSER_ARTIFACTS.
//
// Run: QUARNEL_BUILD_DIR=<build> node --test tests/browser/engine.test.mjs
import assert from 'node:assert/strict';
import { readFile, stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { browserForFile, field, repoRoot, rowOf, signIn } from './browser.mjs';
import { snapshot } from './fleet-fixture.mjs';
import { apiSession, controlPost, engineSQL, enrollNode, freePort, installViaApi, startDovrinDb, startEngine } from './real-engine.mjs';

const ARTIFACTS = process.env.QUARNEL_BROWSER_ARTIFACTS || join(repoRoot, 'build', 'browser-artifacts');

const browser = browserForFile(ARTIFACTS);

// Runs `body` with the programs and a page, printing the programs' output
// when it fails, and stopping everything either way.
async function withSystem(scenario, programs, body) {
  await browser.context.clearCookies();
  const page = await browser.page(scenario);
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
        assert.match(await refusal.innerText(), /The database refused the login\. Check the user name and the password\./);
        await refusal.getByText('Details').click();
        assert.match(await refusal.locator('code').innerText(), /wrong user or password/);
        assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);
        await page.shot('engine-refused');

        // Nothing listens on the port: words that say what to check, the
        // engine's own text under "Details".
        const closed = await freePort();
        await fillEngineStep(page, { ...db, port: closed });
        await page.getByRole('alert').filter({ hasText: `Nothing accepts connections at ${db.host}:${closed}` }).waitFor();
        await page.getByRole('alert').getByText('Details').click();
        assert.match(await page.getByRole('alert').locator('code').innerText(), /dovrindb/);
        await page.shot('engine-no-server');
        await field(page, 'Port').fill('99999');
        await page.getByText('The port must be a number from 1 to 65535.').waitFor();

        await fillEngineStep(page, db);
        await page.getByText('will be created').waitFor();
        await page.shot('engine-tested');
        await page.getByRole('button', { name: 'Continue' }).click();

        await field(page, 'System domain').fill('Example.COM');
        await page.shot('general');
        await page.getByRole('button', { name: 'Continue' }).click();

        assert.equal(await field(page, 'Console listen address').inputValue(), engine.listen);
        assert.equal(await field(page, 'Public URL').inputValue(), engine.url);
        // What the network step refuses, each with its reason beside the field.
        const continueButton = page.getByRole('button', { name: 'Continue' });
        for (const [listen, says] of [
          ['nonsense', 'Add the port after a colon'],
          ['127.0.0.1:99999', 'The port must be a number from 1 to 65535.'],
          ['', 'A listen address is required'],
          ['<b>x</b>:80', 'The host must be an IP address or a host name'],
        ]) {
          await field(page, 'Console listen address').fill(listen);
          await page.getByText(says).waitFor();
          assert.equal(await continueButton.isDisabled(), true, listen);
        }
        await field(page, 'Console listen address').fill(engine.listen);
        await field(page, 'Public URL').fill('http://exa mple.com');
        await page.getByText('The public URL cannot contain spaces.').waitFor();
        assert.equal(await continueButton.isDisabled(), true);
        await page.shot('network-refused');
        await field(page, 'Public URL').fill(engine.url);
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

      // The row can leave while the list redraws, before the request is answered.
      const deleted = page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().includes('/api/users/'));
      await page.getByRole('button', { name: 'Delete ops' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
      await deleted;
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

describe('fleet screens on the real engine', () => {
  let db;
  let engine;
  let admin;
  let controlListen;
  before(async () => {
    db = await startDovrinDb();
    controlListen = `127.0.0.1:${await freePort()}`;
    engine = await startEngine({ env: { QUARNEL_TEST_ONLY_CONTROL_LISTEN: controlListen } });
    admin = await installViaApi(engine, db);
  });
  after(async () => {
    await engine?.close();
    await db?.close();
  });


  test('an operator creates a node and copies its install command; another page sees an API-created node without reload', async () => {
    const api = await apiSession(engine, admin.admin, admin.password);
    const made = await api('POST', '/api/users', { username: 'otto', password: 'ottopass12', role: 'operator' });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: engine.url });
    await withSystem('engine-fleet-create', { db, engine }, async (page) => {
      await page.goto(`${engine.url}/nodes`);
      await signIn(page, 'otto', 'ottopass12');
      const table = page.getByRole('table', { name: 'Nodes' });
      await table.getByText('No nodes yet.').waitFor();
      // This engine's agents directory is empty: the list and the dialog say so.
      await page.getByRole('status').filter({ hasText: 'This engine has no agent to hand out' }).waitFor();
      await page.getByRole('button', { name: 'Create node' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('status').filter({ hasText: 'quarnel-agent-linux-x86_64' }).waitFor();
      await field(dialog, 'Name').fill('edge-1');
      await dialog.getByRole('button', { name: 'Create' }).click();
      const command = dialog.getByLabel('Install command');
      await command.waitFor();
      const text = await command.innerText();
      assert.ok(text.startsWith(`curl -fsSL '${engine.url}/bootstrap/install/`), text);
      assert.ok(text.endsWith("' | sh"), text);
      assert.match(await dialog.getByRole('status').filter({ hasText: 'public URL' }).innerText(), /is a loopback address: fine for a node on this machine/);
      await dialog.getByRole('button', { name: 'Copy command' }).click();
      await dialog.getByRole('button', { name: 'Copied' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
      await page.shotBoth('created');
      await dialog.getByRole('button', { name: 'Done' }).click();
      await rowOf(table, 'edge-1').getByText('pending').waitFor();

      // A second page follows the change stream: a node made through the API appears.
      const second = await browser.page('engine-fleet-second');
      try {
        await second.goto(`${engine.url}/nodes`);
        const other = second.getByRole('table', { name: 'Nodes' });
        await rowOf(other, 'edge-1').waitFor();
        const fromApi = await api('POST', '/api/nodes', { name: 'from-api' });
        assert.equal(fromApi.status, 200, JSON.stringify(fromApi.body));
        await rowOf(other, 'from-api').waitFor({ timeout: 30000 });
        await second.shotBoth('live-row');
        second.assertClean(engine.url);
      } finally {
        await second.close();
      }
      page.assertClean(engine.url);
    });
  });

  test('a reporting node: its page shows the snapshot and takes live points, the list shows it online', async () => {
    const api = await apiSession(engine, admin.admin, admin.password);
    const made = await api('POST', '/api/nodes', { name: 'live-1' });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    const id = made.body.node.id;
    const creds = await enrollNode(engine, id, made.body.token);
    const report = (n) => ({
      agent_version: '1.3.0',
      os: 'Debian GNU/Linux 12 (bookworm)',
      hostname: 'live-1.example',
      cpu_pct: 10 + n,
      mem_used: 2 * 2 ** 30,
      mem_total: 8 * 2 ** 30,
      disk_used: 40 * 2 ** 30,
      disk_total: 100 * 2 ** 30,
      net_in: 1e6 + n * 3000,
      net_out: 5e5 + n * 300,
      snapshot: snapshot({ hostname: 'live-1.example', uptime: 3600 * (n + 1) }),
      logs: [{ ts: Date.now(), msg: `report: number ${n}` }],
    });
    // The page's stream may still be connecting when a report goes out:
    // the same report again until the page shows it (a page that missed one
    // takes the next as its only new point).
    const postUntil = async (body, shown) => {
      for (let i = 0; ; i++) {
        const r = await controlPost(controlListen, creds, '/agent/report', body);
        assert.equal(r.status, 200, r.text);
        try {
          await shown.waitFor({ timeout: 5000 });
          return;
        } catch (e) {
          if (i >= 9) throw e;
        }
      }
    };
    await withSystem('engine-fleet-live', { db, engine }, async (page) => {
      await page.goto(`${engine.url}/nodes/${id}`);
      await signIn(page, admin.admin, admin.password);
      await page.getByRole('heading', { name: 'live-1' }).waitFor();
      const overview = page.getByRole('region', { name: 'Overview' });
      const graph = page.getByRole('region', { name: 'Graph' });
      const restart = page.getByRole('region', { name: 'Power' }).getByRole('button', { name: 'Restart' });
      await overview.getByText('offline').waitFor();
      await graph.getByRole('img', { name: 'Usage: no data' }).waitFor();
      assert.equal(await restart.isDisabled(), true, 'no power actions before the node reports');
      await page.shotBoth('enrolled');

      // The first report turns the open page online, without a reload.
      await postUntil(report(0), overview.getByText('online'));
      await overview.getByText('live-1.example').waitFor();
      await overview.getByText('1h 0m').waitFor();
      await graph.getByRole('img', { name: 'Usage: 1 points' }).waitFor();
      assert.equal(await restart.isDisabled(), false, 'power actions once the node is online');
      await page.shotBoth('first-report');

      // A fresh page draws the same from the detail reply.
      await page.reload();
      await overview.getByText('1h 0m').waitFor();
      await overview.getByText('online').waitFor();
      await graph.getByRole('img', { name: 'Usage: 1 points' }).waitFor();
      await page.getByRole('table', { name: 'Processes' }).getByText('nginx: worker process').waitFor();
      await page.shotBoth('node');

      // Report times are whole seconds: the next one is a newer point.
      await new Promise((r) => setTimeout(r, 1100));
      await postUntil(report(1), overview.getByText('2h 0m'));
      await graph.getByRole('img', { name: 'Usage: 2 points' }).waitFor();
      await graph.getByText('CPU 11 %').waitFor();
      await page.getByRole('tab', { name: 'Logs' }).click();
      await page.getByText('report: number 1').waitFor();
      await page.shotBoth('live');

      await page.getByRole('link', { name: 'All nodes' }).click();
      await rowOf(page.getByRole('table', { name: 'Nodes' }), 'live-1').getByText('online').waitFor();
      await rowOf(page.getByRole('table', { name: 'Nodes' }), 'live-1').getByText('4 CPU').waitFor();
      await page.shotBoth('list-online');
      page.assertClean(engine.url);
    });
  });

  test('a 1000-character node name keeps the install command and its buttons in reach, Escape asks first; the Audit Log shows the sign-in and the creation', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: engine.url });
    await withSystem('engine-long-name', { db, engine }, async (page) => {
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.goto(`${engine.url}/nodes`);
      await signIn(page, admin.admin, admin.password);
      const name = `long-${'x'.repeat(995)}`;
      await page.getByRole('button', { name: 'Create node' }).click();
      const dialog = page.getByRole('dialog');
      await field(dialog, 'Name').fill(name);
      await dialog.getByRole('button', { name: 'Create' }).click();
      const command = dialog.getByLabel('Install command');
      await command.waitFor();
      const title = dialog.getByRole('heading', { level: 2 });
      assert.equal(await title.getAttribute('title'), `Node ${name} created`, 'the whole name on hover');
      assert.ok((await title.boundingBox()).height < 60, 'the title stays on one line');
      for (const b of ['Copy command', 'Done']) {
        const box = await dialog.getByRole('button', { name: b }).boundingBox();
        assert.ok(box && box.y >= 0 && box.y + box.height <= 800 && box.x >= 0 && box.x + box.width <= 1280, `${b} is on screen: ${JSON.stringify(box)}`);
      }
      // Where the command wraps, it wraps at a space.
      const midWord = await command.evaluate((el) => {
        const text = el.firstChild;
        const r = document.createRange();
        const out = [];
        let top = null;
        for (let i = 0; i < text.length; i++) {
          r.setStart(text, i);
          r.setEnd(text, i + 1);
          const rect = r.getClientRects()[0];
          if (!rect) continue;
          if (top !== null && rect.top > top + 1 && text.data[i - 1] !== ' ' && text.data[i] !== ' ') out.push(i);
          top = rect.top;
        }
        return out;
      });
      assert.deepEqual(midWord, [], 'no break inside a word');
      await page.shot('long-name');

      // Escape right after creation asks before the one-time command is lost.
      await page.keyboard.press('Escape');
      const ask = dialog.getByRole('alert').filter({ hasText: 'shown only once' });
      await ask.waitFor();
      await page.shot('long-name-escape');
      await ask.getByRole('button', { name: 'Keep open' }).click();
      await ask.waitFor({ state: 'detached' });
      await dialog.getByRole('button', { name: 'Copy command' }).click();
      await dialog.getByRole('button', { name: 'Copied' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await command.innerText());
      await page.keyboard.press('Escape');
      await ask.getByRole('button', { name: 'Close' }).click();
      await dialog.waitFor({ state: 'detached' });

      // The Audit Log: newest first, the creation and the sign-in with their data.
      await page.getByRole('navigation', { name: 'Console' }).getByRole('link', { name: 'Audit Log' }).click();
      const events = page.getByRole('table', { name: 'Events' });
      const created = events.getByRole('row').filter({ hasText: 'node.created' }).filter({ hasText: name.slice(0, 40) });
      await created.first().waitFor();
      await events.getByRole('row').filter({ hasText: 'auth.login_succeeded' }).first().waitFor();
      await page.shotBoth('audit');
      await field(page, 'Type begins with').fill('node.');
      await page.getByRole('button', { name: 'Apply' }).click();
      await events.getByText('auth.login_succeeded').first().waitFor({ state: 'detached' });
      assert.match(page.url(), /\/audit\?type=node\.$/);
      await created.first().waitFor();
      await page.shot('audit-filtered');

      // Narrowed to the node (its creation names it by its name), and from
      // its page to the events of its id.
      await field(page, 'Type begins with').fill('');
      await field(page, 'Aggregate id').fill(name);
      await page.getByRole('button', { name: 'Apply' }).click();
      await created.first().waitFor();
      assert.equal(await events.getByRole('row').count(), 2, 'the header and the one creation');
      await page.getByRole('navigation', { name: 'Console' }).getByRole('link', { name: 'Nodes' }).click();
      await rowOf(page.getByRole('table', { name: 'Nodes' }), name).getByRole('link').click();
      await page.getByRole('link', { name: 'Events' }).click();
      await events.waitFor();
      const id = new URL(page.url()).searchParams.get('aggregate_id');
      assert.match(page.url(), /\/audit\?aggregate=node&aggregate_id=/);
      assert.ok(id && id !== name, id);
      assert.equal(await field(page, 'Aggregate id').inputValue(), id);
      page.assertClean(engine.url);
    });
  });

  test('a viewer sees the fleet without create, reissue or delete', async () => {
    const api = await apiSession(engine, admin.admin, admin.password);
    const made = await api('POST', '/api/users', { username: 'vera', password: 'verapass12', role: 'viewer' });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    await withSystem('engine-fleet-viewer', { db, engine }, async (page) => {
      await page.goto(`${engine.url}/nodes`);
      await signIn(page, 'vera', 'verapass12');
      const table = page.getByRole('table', { name: 'Nodes' });
      await rowOf(table, 'edge-1').waitFor();
      for (const name of ['Create node', 'Create group', 'Show install command for edge-1', 'Delete edge-1']) {
        assert.equal(await page.getByRole('button', { name }).count(), 0, name);
      }
      await page.getByRole('link', { name: 'edge-1' }).click();
      await page.getByRole('heading', { name: 'edge-1' }).waitFor();
      for (const name of ['Show install command', 'Delete']) assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, name);
      await page.shotBoth('viewer');
      page.assertClean(engine.url);
    });
  });
});

describe('an engine outage on the real engine', () => {
  test('the engine stops while a node page is open: the page says the connection is lost and does not age the node into "stale"', async () => {
    const db = await startDovrinDb();
    const controlListen = `127.0.0.1:${await freePort()}`;
    const engine = await startEngine({ env: { QUARNEL_TEST_ONLY_CONTROL_LISTEN: controlListen } });
    try {
      const admin = await installViaApi(engine, db);
      const api = await apiSession(engine, admin.admin, admin.password);
      const made = await api('POST', '/api/nodes', { name: 'out-1' });
      assert.equal(made.status, 200, JSON.stringify(made.body));
      const creds = await enrollNode(engine, made.body.node.id, made.body.token);
      const body = { agent_version: '1.3.0', hostname: 'out-1.example', cpu_pct: 5, mem_used: 1, mem_total: 4, disk_used: 1, disk_total: 4, net_in: 1, net_out: 1, snapshot: snapshot({ hostname: 'out-1.example' }) };
      assert.equal((await controlPost(controlListen, creds, '/agent/report', body)).status, 200);
      await withSystem('engine-outage', { db, engine }, async (page) => {
        await page.clock.install();
        await page.goto(`${engine.url}/nodes/${made.body.node.id}`);
        await signIn(page, admin.admin, admin.password);
        const overview = page.getByRole('region', { name: 'Overview' });
        await overview.getByText('online').waitFor();
        await page.getByRole('alert').filter({ hasText: 'Connection to the engine lost' }).waitFor({ state: 'detached' });

        await engine.stop();
        const banner = page.getByRole('alert').filter({ hasText: 'Connection to the engine lost' });
        await banner.waitFor();
        const age = await overview.getByRole('definition').nth(5).innerText();
        // Three minutes on: past the liveness gap, yet the node is not blamed.
        await page.clock.fastForward('03:00');
        await banner.waitFor();
        await overview.getByText('online').waitFor();
        assert.equal(await overview.getByText('stale').count(), 0);
        assert.equal(await overview.getByRole('definition').nth(5).innerText(), age, 'the last report does not age');
        await page.shotBoth('outage');
      });
    } finally {
      await engine.close();
      await db.close();
    }
  });
});

describe('jobs, e-mail and logical servers on the real engine', () => {
  let db;
  let engine;
  let admin;
  let api;
  before(async () => {
    db = await startDovrinDb();
    engine = await startEngine();
    admin = await installViaApi(engine, db);
    api = await apiSession(engine, admin.admin, admin.password);
  });
  after(async () => {
    await engine?.close();
    await db?.close();
  });

  test('an admin sets the liveness job to every 20 s and runs it; the run reaches "succeeded" on screen', async () => {
    await withSystem('engine-jobs', { db, engine }, async (page) => {
      await page.goto(`${engine.url}/jobs`);
      await signIn(page, admin.admin, admin.password);
      const table = page.getByRole('table', { name: 'Jobs' });
      const row = table.getByRole('row').filter({ hasText: 'Liveness watcher' });
      await row.waitFor();
      await page.shot('jobs');
      await page.getByRole('button', { name: 'Edit Liveness watcher' }).click();
      const form = page.getByRole('dialog');
      await field(form, 'Interval').fill('20');
      await form.getByRole('button', { name: 'Save' }).click();
      await form.waitFor({ state: 'detached' });
      await row.getByText('every 20 s').waitFor();
      const stored = (await api('GET', '/api/jobs')).body.jobs.find((j) => j.key === 'liveness');
      assert.equal(stored.interval_sec, 20);

      await page.getByRole('button', { name: 'Run Liveness watcher now' }).click();
      const banner = page.getByRole('status').filter({ hasText: 'Run of Liveness watcher' });
      await banner.getByText('succeeded').waitFor({ timeout: 90000 });
      const ops = page.getByRole('table', { name: 'Operations' });
      await ops.getByRole('row').filter({ hasText: 'manual' }).getByText('succeeded').waitFor();
      await page.shotBoth('jobs-run-succeeded');
      page.assertClean(engine.url);
    });
  });

  test('an admin overrides a template subject, sees it edited and resets it', async () => {
    await withSystem('engine-templates', { db, engine }, async (page) => {
      await page.goto(`${engine.url}/settings`);
      await signIn(page, admin.admin, admin.password);
      const table = page.getByRole('table', { name: 'Templates' });
      const row = table.getByRole('row').filter({ hasText: 'signup_welcome' });
      await row.getByText('default').waitFor();
      await page.getByText('these messages are not sent until one is').waitFor();
      await page.getByRole('button', { name: 'Edit Welcome' }).click();
      const dialog = page.getByRole('dialog');
      await field(dialog, 'Subject').fill('Welcome aboard, {{name}}');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.waitFor({ state: 'detached' });
      await row.getByText('edited').waitFor();
      await row.getByText('Welcome aboard, {{name}}').waitFor();
      const edited = (await api('GET', '/api/settings/emails')).body.templates.find((t) => t.key === 'signup_welcome');
      assert.deepEqual([edited.subject, edited.customized], ['Welcome aboard, {{name}}', true]);
      await page.shotBoth('template-edited');

      await page.getByRole('button', { name: 'Reset Welcome' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Reset' }).click();
      await row.getByText('default').waitFor();
      const reset = (await api('GET', '/api/settings/emails')).body.templates.find((t) => t.key === 'signup_welcome');
      assert.deepEqual([reset.subject, reset.customized], ['Welcome to Quarnel', false]);
      page.assertClean(engine.url);
    });
  });

  test('an operator creates a logical server, adds a node, is shown what refuses the delete, then deletes it; the node\'s extensions tab answers', async () => {
    assert.equal((await api('POST', '/api/users', { username: 'lena', password: 'lenapass12', role: 'operator' })).status, 200);
    const node = await api('POST', '/api/nodes', { name: 'pool-node-1' });
    assert.equal(node.status, 200, JSON.stringify(node.body));
    await withSystem('engine-logical-servers', { db, engine }, async (page) => {
      await page.goto(`${engine.url}/logical-servers`);
      await signIn(page, 'lena', 'lenapass12');
      await page.getByRole('heading', { name: 'Logical Servers' }).waitFor();
      await page.getByRole('button', { name: 'Create logical server' }).click();
      const dialog = page.getByRole('dialog');
      await field(dialog, 'Name').fill('Pool A');
      await dialog.getByRole('button', { name: 'Create' }).click();
      await page.getByRole('heading', { name: 'Pool A' }).waitFor();
      const id = decodeURIComponent(new URL(page.url()).pathname.split('/').pop());
      assert.match(id, /^ls_[0-9a-f]{20}$/);

      await page.getByRole('combobox', { name: 'Add a node' }).click();
      await page.getByRole('option', { name: 'pool-node-1' }).click();
      await page.getByRole('button', { name: 'Add', exact: true }).click();
      const members = page.getByRole('table', { name: 'Member nodes' });
      await members.getByRole('link', { name: 'pool-node-1' }).waitFor();
      await members.getByText('nothing assigned yet').waitFor();
      await page.shotBoth('logical-server');

      // A plan revision that places on the pool refuses its delete.
      await engineSQL(engine, [
        "INSERT INTO plans (plan_id, name, status, head_revision, created, updated) VALUES ('pl_browser','Starter','active',1,1,1)",
        `INSERT INTO plan_revisions (rev_key, plan_id, revision, spec, created) VALUES ('pl_browser:1','pl_browser',1,'{"settings":{"logical_server":"${id}"}}',1)`,
      ]);
      await page.getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
      const refused = page.getByRole('dialog', { name: 'Pool A is still in use' });
      await refused.getByText('1 plan(s) (Starter)').waitFor();
      await refused.getByRole('list', { name: 'Referring plans' }).getByText('revision 1').waitFor();
      await page.shotBoth('logical-server-in-use');
      await refused.getByRole('button', { name: 'Close' }).click();

      await engineSQL(engine, ["DELETE FROM plan_revisions WHERE rev_key = 'pl_browser:1'"]);
      await page.getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('heading', { name: 'Logical Servers' }).waitFor();
      assert.deepEqual((await api('GET', '/api/logical-servers')).body.logical_servers, []);

      // The node's extensions tab reads the node roles routes: nothing assigned, nothing installed to assign.
      await page.goto(`${engine.url}/nodes/${node.body.node.id}`);
      await page.getByRole('heading', { name: 'pool-node-1' }).waitFor();
      await page.getByRole('tab', { name: 'Extensions' }).click();
      await page.getByText('No extension is assigned to this node.').waitFor();
      await page.getByRole('button', { name: 'Assign extension' }).click();
      await page.getByRole('dialog').getByText('No installed extension that runs on nodes is left to assign.').waitFor();
      await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
      page.assertClean(engine.url);
    });
  });

  test('a viewer sees no Logical Servers entry, and "/jobs" sends them to "/nodes"', async () => {
    assert.equal((await api('POST', '/api/users', { username: 'vera', password: 'verapass12', role: 'viewer' })).status, 200);
    await withSystem('engine-viewer-screens', { db, engine }, async (page) => {
      await page.goto(`${engine.url}/jobs`);
      await signIn(page, 'vera', 'verapass12');
      await page.getByRole('heading', { name: 'Nodes' }).waitFor();
      assert.equal(new URL(page.url()).pathname, '/nodes');
      const entries = await page.getByRole('navigation', { name: 'Console' }).getByRole('link').allInnerTexts();
      assert.ok(!entries.includes('Logical Servers') && !entries.includes('Scheduled Jobs'), entries.join(', '));
      await page.shot('viewer-nav');
      page.assertClean(engine.url);
    });
  });
});
