// Launches Debian's chromium through playwright-core (no browser download)
// with a fresh profile, for the browser tests of the web applications.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = join(here, '..', '..');
const require = createRequire(join(repoRoot, 'webui', 'package.json'));

export const CHROMIUM = process.env.QUARNEL_CHROMIUM || '/usr/bin/chromium';

export async function launch() {
  const { chromium } = require('playwright-core');
  const profile = await mkdtemp(join(tmpdir(), 'quarnel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 860 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// One browser for the tests of a file: launched before them (with the
// `artifacts` folder made) and closed after them. `page(scenario)` opens a
// fresh page on it (see newPage); `context` is its browser context.
export function browserForFile(artifacts) {
  let browser;
  before(async () => {
    await mkdir(artifacts, { recursive: true });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
  });
  return {
    get context() {
      return browser.context;
    },
    page: (scenario) => newPage(browser, artifacts, scenario),
  };
}

// A fresh page whose shot(step) leaves a numbered screenshot per scenario in
// `artifacts` (shotBoth(step) one light and one dark), and whose assertClean(origin) checks that no uncaught page
// error happened and nothing was fetched from anywhere but the engine.
export async function newPage(browser, artifacts, scenario) {
  const page = await browser.context.newPage();
  // Generous: these run beside full builds on shared machines.
  page.setDefaultTimeout(60000);
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('request', (r) => requests.push(r.url()));
  let n = 0;
  page.shot = async (step) => {
    await page.waitForTimeout(250);
    await page.screenshot({ path: join(artifacts, `${scenario}-${String(++n).padStart(2, '0')}-${step}.png`) });
  };
  // The same view light, then dark; the page is left light.
  page.shotBoth = async (step) => {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.shot(`${step}-light`);
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.shot(`${step}-dark`);
    await page.emulateMedia({ colorScheme: 'light' });
  };
  page.assertClean = (origin) => {
    assert.deepEqual(errors.map(String), []);
    // Extensions' UI scripts run from object URLs of the page's own origin.
    assert.deepEqual(requests.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith(`blob:${origin}/`) && !u.startsWith('data:')), []);
  };
  return page;
}

// The form control whose label starts with `label`.
export const field = (page, label) => page.getByLabel(new RegExp(`^${label}`));

// Fills the sign-in form and submits it with its button.
export async function signIn(page, username, password) {
  await field(page, 'Username').fill(username);
  await field(page, 'Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

// The row of `table` whose link is named `name`.
export const rowOf = (table, name) => table.getByRole('row').filter({ has: table.page().getByRole('link', { name, exact: true }) });
