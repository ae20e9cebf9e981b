// Launches Debian's chromium through playwright-core (no browser download)
// with a fresh profile, for the browser tests of the web applications.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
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
    assert.deepEqual(requests.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith('data:')), []);
  };
  return page;
}

// The form control whose label starts with `label`.
export const field = (page, label) => page.getByLabel(new RegExp(`^${label}`));
