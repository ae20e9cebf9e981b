// Browser tests of the marketplace screen and extension pages on the built
// quarnel-engine and a real dovrin-db, with bundles of the test extension
// signed by the build's development key: a publisher's catalogue, install
// from the drawer with parameters, resource defaults, pages drawn by a UI
// script and by "ui.render", pages on a node, disable and uninstall.
//
// Run: QUARNEL_BUILD_DIR=<build> node --test tests/browser/extensions.test.mjs
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { browserForFile, field, repoRoot, signIn } from './browser.mjs';
import { apiSession, bundleSigning, installViaApi, signBundle, startDovrinDb, startEngine } from './real-engine.mjs';

const ARTIFACTS = process.env.QUARNEL_BROWSER_ARTIFACTS || join(repoRoot, 'build', 'browser-artifacts');
const browser = browserForFile(ARTIFACTS);
const signing = bundleSigning();

const PUBLISHER = { id: 'ext.pub', name: 'Test Publisher', version: '1.0.0', publisher: 'tests', category: 'platform', implements: 'publisher@1', summary: 'Lists the test catalogue.' };
const SHOP = {
  id: 'ext.shop',
  slug: 'shop',
  name: 'Shop',
  version: '1.0.0',
  publisher: 'tests',
  type: 'role',
  category: 'monitoring',
  implements: 'shop@1',
  summary: 'Sells things to the fleet.',
  description: '<p>Sells <b>things</b>.</p><script>window.pwned = 1</script><img src="x" onerror="window.pwned = 2"><a href="javascript:window.pwned = 5">link</a>',
  icon: '<svg viewBox="0 0 16 16" onload="window.pwned = 3"><script>window.pwned = 4</script><circle cx="8" cy="8" r="7"></circle></svg>',
  capabilities: ['http@1'],
  http_allowlist: ['api.shop.example'],
  params: [
    { key: 'region', label: 'Region', type: 'text', default: 'eu' },
    { key: 'token', label: 'API token', type: 'secret', required: true },
  ],
  resources: [{ key: 'disk', label: 'Disk', defaults: { gb: 10 } }],
  ui: {
    nav: [
      { id: 'home', label: 'Shop' },
      { id: 'report', label: 'Shop report' },
      { id: 'tab', label: 'Shop tab', section: 'node', page: 'node-tab' },
      { id: 'power', label: 'Shop power', section: 'node', slot: 'node.power' },
    ],
  },
};
const PLAIN = { id: 'ext.plain', name: 'Plain', version: '1.0.0', publisher: 'tests', category: 'monitoring', ui: { nav: [{ id: 'status', label: 'Plain status' }] } };
const SILENT = { id: 'ext.silent', name: 'Silent', version: '1.0.0', publisher: 'tests', category: 'monitoring', ui: { nav: [{ id: 'main', label: 'Silent page' }] } };

describe('extensions on the real engine', { skip: signing ? false : 'the build embeds a release key of its own' }, () => {
  let db;
  let engine;
  let admin;
  let api;
  // What the test extension answers to `verb` from now on.
  const answer = async (ext, verb, value) => {
    const r = await api('POST', `/api/marketplace/installed/${ext}/invoke`, {
      verb: 'call',
      payload: { calls: [{ ns: 'data@1', op: 'put', payload: { key: `reply:${verb}`, value } }] },
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  };
  const seen = async (ext, verb) => {
    const r = await api('POST', `/api/marketplace/installed/${ext}/invoke`, {
      verb: 'call',
      payload: { calls: [{ ns: 'data@1', op: 'get', payload: { key: `seen:${verb}` } }] },
    });
    return r.body.replies[0].value;
  };
  const installBundle = async (bundle) => {
    const r = await api('POST', '/api/marketplace/install-bundle', bundle);
    assert.equal(r.status, 200, JSON.stringify(r.body));
  };

  before(async () => {
    db = await startDovrinDb();
    engine = await startEngine();
    admin = await installViaApi(engine, db);
    api = await apiSession(engine, admin.admin, admin.password);
    const ui = await readFile(join(repoRoot, 'tests', 'browser', 'ext', 'shop-ui.js'), 'utf8');
    await installBundle(await signBundle(signing, { manifest: PUBLISHER }));
    await answer('ext.pub', 'catalog', {
      listings: [
        { manifest: SHOP, featured: true },
        { manifest: { ...PUBLISHER, version: '1.1.0' }, featured: true },
      ],
    });
    // The shop is on this engine's shelf, to be installed from the drawer.
    const shelved = await api('POST', '/api/publisher/bundles', await signBundle(signing, { manifest: SHOP, ui }));
    assert.equal(shelved.status, 200, JSON.stringify(shelved.body));
    await installBundle(await signBundle(signing, { manifest: PLAIN }));
    await installBundle(await signBundle(signing, { manifest: SILENT, ui: 'console.log("this script registers nothing")' }));
  });
  after(async () => {
    await engine?.close();
    await db?.close();
  });

  async function withPage(scenario, body) {
    await browser.context.clearCookies();
    const page = await browser.page(scenario);
    try {
      await page.goto(`${engine.url}/marketplace`);
      await signIn(page, admin.admin, admin.password);
      await page.getByRole('heading', { name: 'Marketplace' }).waitFor();
      await body(page);
      page.assertClean(engine.url);
    } catch (e) {
      console.error(`--- engine output ---\n${engine.output()}`);
      await page.shot('failed').catch(() => {});
      throw e;
    } finally {
      await page.close();
    }
  }
  const sidebar = (page) => page.getByRole('navigation', { name: 'Console' });
  // The sidebar's entry by its text: an open drawer hides the page behind it
  // from role queries.
  const sideEntry = (page, name) => page.locator('nav[aria-label="Console"] a').filter({ hasText: new RegExp(`^${name}$`) });
  const drawerOf = (page, name) => page.getByRole('dialog', { name });

  test('the catalogue: a rotating banner, the update badge, search, and a description and icon without script', async () => {
    await withPage('ext-catalogue', async (page) => {
      const banner = page.getByRole('region', { name: 'Recommended' });
      const first = await banner.getByRole('heading').innerText();
      const other = first === 'Shop' ? 'Test Publisher' : 'Shop';
      await banner.getByRole('heading', { name: other }).waitFor({ timeout: 20000 });
      const list = page.getByRole('list', { name: 'Extensions' });
      await list.getByRole('listitem', { name: 'Test Publisher' }).getByText('update 1.1.0').waitFor();
      await page.getByRole('tab', { name: 'Installed (3)' }).waitFor();
      await page.shotBoth('marketplace');

      await page.getByLabel('Search extensions').fill('SELLS');
      await list.getByRole('listitem').first().waitFor();
      assert.deepEqual(await list.getByRole('listitem').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))), ['Shop']);
      await page.getByLabel('Search extensions').fill('');

      await list.getByRole('button', { name: 'Shop', exact: true }).click();
      const drawer = drawerOf(page, 'Shop');
      await drawer.getByLabel('Description').getByText('things').waitFor();
      const description = await drawer.getByLabel('Description').innerHTML();
      assert.doesNotMatch(description, /script|onerror|javascript:/i);
      const icon = await drawer.getByRole('img', { name: 'Shop' }).innerHTML();
      assert.match(icon, /<circle/);
      assert.doesNotMatch(icon, /script|onload/i);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      await drawer.getByText('api.shop.example').waitFor();
      assert.match(page.url(), /\?open=ext\.shop$/);
      await page.shotBoth('drawer');
    });
  });

  test('install from the drawer with parameters; a secret reopens empty and a save without it keeps it; resource defaults', async () => {
    await withPage('ext-install', async (page) => {
      await page.goto(`${engine.url}/marketplace?open=ext.shop`);
      const drawer = drawerOf(page, 'Shop');
      await drawer.getByRole('button', { name: 'Install' }).click();
      await drawer.getByRole('tab', { name: 'Setup', selected: true }).waitFor();
      assert.equal(await field(drawer, 'Region').inputValue(), 'eu');
      await field(drawer, 'Region').fill('us');
      await field(drawer, 'API token').fill('sk-shop-1');
      await page.shot('setup');
      await drawer.getByRole('tabpanel').getByRole('button', { name: 'Install' }).click();
      const confirm = page.getByRole('alertdialog');
      const installing = page.waitForRequest((r) => r.url().endsWith('/api/marketplace/install'));
      await confirm.getByRole('button', { name: 'Install' }).click();
      assert.deepEqual(JSON.parse((await installing).postData()), { ext_id: 'ext.shop', params: { region: 'us', token: 'sk-shop-1' } });
      await drawer.getByText('Shop is installed.').waitFor();

      // Reopened: the stored region, an empty secret with its placeholder.
      await page.reload();
      await drawer.getByRole('tab', { name: 'Configuration' }).click();
      assert.equal(await field(drawer, 'Region').inputValue(), 'us');
      assert.equal(await field(drawer, 'API token').inputValue(), '');
      assert.equal(await field(drawer, 'API token').getAttribute('placeholder'), 'Leave empty to keep the stored value');
      await field(drawer, 'Region').fill('ap');
      await drawer.getByRole('button', { name: 'Save' }).click();
      const saving = page.waitForRequest((r) => r.url().endsWith('/api/marketplace/install'));
      await page.getByRole('alertdialog').getByRole('button', { name: 'Save' }).click();
      assert.deepEqual(JSON.parse((await saving).postData()), { ext_id: 'ext.shop', params: { region: 'ap' } });
      await drawer.getByText('Configuration saved.').waitFor();
      const row = (await api('GET', '/api/marketplace/installed')).body.installed.find((r) => r.ext_id === 'ext.shop');
      assert.deepEqual(JSON.parse(row.params), { region: 'ap' });

      // The script's editor of "disk" starts from the manifest's defaults.
      await drawer.getByRole('tab', { name: 'Resource defaults' }).click();
      const editor = drawer.getByRole('region', { name: 'Defaults of Disk' });
      assert.equal(await field(editor, 'Disk GB').inputValue(), '10');
      await field(editor, 'Disk GB').fill('20');
      await editor.getByRole('button', { name: 'Save defaults' }).click();
      await editor.getByText('Defaults saved — new plan grants start from these.').waitFor();
      const disk = (await api('GET', '/api/resources')).body.resources.find((r) => r.resource_key === 'shop.disk');
      assert.deepEqual(disk.defaults, { gb: 20 });
      await page.shotBoth('defaults');
    });
  });

  test('pages: a registered page calls its verb and is revalidated on the next visit; a page it lacks and a script-less extension draw "ui.render"', async () => {
    await answer('ext.shop', 'ui.render', { title: 'Shop report', widgets: [{ type: 'stat', value: '3', label: 'Reports' }] });
    await answer('ext.plain', 'ui.render', {
      title: 'Plain status',
      widgets: [
        { type: 'stat', value: '12', label: 'Checks' },
        { type: 'stat', value: '99.9%', label: 'Uptime' },
        { type: 'table', title: 'Checks', columns: ['Name', 'State'], rows: [['ping', 'ok'], ['disk', 'warn']] },
        { type: 'table', title: 'Incidents', columns: ['When'], rows: [] },
        { type: 'form', title: 'Add check', fields: [{ key: 'kind', label: 'Kind', type: 'select', options: ['ping', 'http'] }, { key: 'target', label: 'Target' }], submit: { verb: 'save', label: 'Add' } },
        { type: 'form', title: 'Break', fields: [{ key: 'why', label: 'Why' }], submit: { verb: 'broken', label: 'Break it' } },
      ],
    });
    await answer('ext.plain', 'save', { ok: true });
    await withPage('ext-pages', async (page) => {
      const scripts = [];
      page.on('response', (r) => r.url().endsWith('/api/marketplace/installed/ext.shop/ui.js') && scripts.push(r.status()));
      await sidebar(page).getByRole('link', { name: 'Shop', exact: true }).click();
      await page.getByRole('heading', { name: 'Shop home' }).waitFor();
      await page.getByRole('button', { name: 'Ping' }).click();
      await page.getByText('Echo: {"n":1}').waitFor();
      await page.shotBoth('extension-page');

      // The same session: the tag is sent and the registration reused.
      await sidebar(page).getByRole('link', { name: 'Marketplace' }).click();
      await page.getByRole('heading', { name: 'Marketplace' }).waitFor();
      const revalidated = page.waitForResponse((r) => r.url().endsWith('/api/marketplace/installed/ext.shop/ui.js'));
      await sidebar(page).getByRole('link', { name: 'Shop', exact: true }).click();
      const second = await revalidated;
      assert.equal(second.status(), 304);
      assert.match(second.request().headers()['if-none-match'], /^"[0-9a-f]{64}"$/);
      await page.getByRole('heading', { name: 'Shop home' }).waitFor();
      assert.deepEqual(scripts, [200, 304]);
      assert.equal(await page.evaluate(() => window.shopLoads), 1);

      await sidebar(page).getByRole('link', { name: 'Shop report' }).click();
      await page.getByRole('heading', { name: 'Shop report' }).waitFor();
      await page.getByText('Reports').waitFor();
      assert.deepEqual(await seen('ext.shop', 'ui.render'), { page: 'report' });

      await sidebar(page).getByRole('link', { name: 'Silent page' }).click();
      await page.getByText('extension UI bundle did not register — see the browser console').waitFor();

      await sidebar(page).getByRole('link', { name: 'Plain status' }).click();
      await page.getByRole('heading', { name: 'Plain status' }).waitFor();
      const tiles = page.getByRole('list', { name: 'Figures' });
      assert.equal(await tiles.getByRole('listitem').count(), 2);
      await tiles.getByRole('listitem').filter({ hasText: 'Checks' }).getByText('12').waitFor();
      await tiles.getByRole('listitem').filter({ hasText: 'Uptime' }).getByText('99.9%').waitFor();
      await page.getByRole('table', { name: 'Checks' }).getByRole('cell', { name: 'warn' }).waitFor();
      await page.getByRole('table', { name: 'Incidents' }).getByText('There are no rows.').waitFor();
      const form = page.getByRole('form', { name: 'Add check' });
      await field(form, 'Kind').selectOption('http');
      await field(form, 'Target').fill('https://example.test/');
      await page.shotBoth('rendered-page');
      await form.getByRole('button', { name: 'Add' }).click();
      await form.getByText('Done.').waitFor();
      assert.equal(await field(form, 'Target').inputValue(), '');
      assert.deepEqual(await seen('ext.plain', 'save'), { kind: 'http', target: 'https://example.test/' });
      const broken = page.getByRole('form', { name: 'Break' });
      await broken.getByRole('button', { name: 'Break it' }).click();
      await broken.getByRole('alert').getByText('testext: no reply stored for broken').waitFor();
    });
  });

  test("a node's page shows the extension's tab and power slot with the node as context", async () => {
    const created = await api('POST', '/api/nodes', { name: 'web-1' });
    assert.equal(created.status, 200, JSON.stringify(created.body));
    const id = created.body.node.id;
    await withPage('ext-node', async (page) => {
      await page.goto(`${engine.url}/nodes/${id}`);
      await page.getByRole('heading', { name: 'web-1' }).waitFor();
      await page.getByRole('region', { name: 'Power' }).getByRole('region', { name: 'Shop power' }).getByRole('heading', { name: 'Shop report' }).waitFor();
      await page.getByRole('tab', { name: 'Shop tab' }).click();
      await page.getByRole('tabpanel').getByText(`On node ${id}`).waitFor();
      await page.shot('node');
    });
  });

  test('disabling drops the sidebar item, enabling brings it back, uninstall removes the extension', async () => {
    await withPage('ext-lifecycle', async (page) => {
      await sidebar(page).getByRole('link', { name: 'Shop', exact: true }).waitFor();
      await page.goto(`${engine.url}/marketplace?open=ext.shop`);
      const drawer = drawerOf(page, 'Shop');
      await sideEntry(page, 'Shop').waitFor();
      await drawer.getByRole('switch', { name: 'Enabled' }).click();
      await drawer.getByRole('switch', { name: 'Disabled' }).waitFor();
      await sideEntry(page, 'Shop').waitFor({ state: 'detached' });
      await page.locator('li[aria-label="Shop"]').getByText('disabled', { exact: true }).waitFor();
      await drawer.getByRole('switch', { name: 'Disabled' }).click();
      await sideEntry(page, 'Shop').waitFor();

      await drawer.getByRole('button', { name: 'Uninstall' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Uninstall' }).click();
      await drawer.getByText('Shop is uninstalled.').waitFor();
      await drawer.getByRole('button', { name: 'Install' }).waitFor();
      await sideEntry(page, 'Shop').waitFor({ state: 'detached' });
      await drawer.getByRole('button', { name: 'Close' }).click();
      await page.getByRole('tab', { name: 'Installed (3)' }).waitFor();
      const installed = (await api('GET', '/api/marketplace/installed')).body.installed.map((r) => r.ext_id);
      assert.equal(installed.includes('ext.shop'), false);
      await page.shot('uninstalled');
    });
  });
});
