import { describe, expect, test } from 'vitest';
import { BUNDLE_LOAD_FAILED, BUNDLE_NOT_REGISTERED, createUILoader } from './uiLoader.js';

// A browser of its own: scripts "run" by what `scripts` maps their text to.
function fakeBrowser(replies) {
  const win = { Blob: class { constructor(parts) { this.text = parts.join(''); } } };
  const calls = [];
  const ran = [];
  const urls = {
    made: new Map(),
    createObjectURL(blob) {
      const u = `blob:${this.made.size}`;
      this.made.set(u, blob.text);
      return u;
    },
    revokeObjectURL(u) {
      this.made.delete(u);
    },
  };
  const scripts = {
    'register v1': () => (win.__plenthExt['ext.a'] = { home: 'v1' }),
    'register v2': () => (win.__plenthExt['ext.a'] = { home: 'v2' }),
    silent: () => {},
  };
  const doc = {
    createElement: () => ({}),
    head: {
      appendChild(el) {
        const text = urls.made.get(el.src);
        ran.push(text);
        queueMicrotask(() => {
          if (text === 'broken') return el.onerror();
          scripts[text]();
          el.onload();
        });
      },
    },
  };
  const fetchFn = async (path, init) => {
    calls.push({ path, tag: init.headers['If-None-Match'] || '', cache: init.cache });
    const r = replies.shift();
    if (r === 'offline') throw new TypeError('network');
    return { status: r.status, text: async () => r.body || '', headers: { get: (k) => (k === 'ETag' ? r.tag || '' : '') } };
  };
  return { win, doc, urls, calls, ran, loader: createUILoader({ fetchFn, win, doc, urls }) };
}

describe('the UI script loader', () => {
  test('loads once, then revalidates by tag and reuses the registration', async () => {
    const b = fakeBrowser([{ status: 200, body: 'register v1', tag: '"t1"' }, { status: 304 }, 'offline', { status: 200, body: 'register v2', tag: '"t2"' }]);
    expect(await b.loader.load('ext.a')).toEqual({ home: 'v1' });
    expect(await b.loader.load('ext.a')).toEqual({ home: 'v1' });
    expect(await b.loader.load('ext.a')).toEqual({ home: 'v1' });
    expect(await b.loader.load('ext.a')).toEqual({ home: 'v2' });
    expect(b.calls.map((c) => [c.path, c.tag, c.cache])).toEqual([
      ['/api/marketplace/installed/ext.a/ui.js', '', 'no-store'],
      ['/api/marketplace/installed/ext.a/ui.js', '"t1"', 'no-store'],
      ['/api/marketplace/installed/ext.a/ui.js', '"t1"', 'no-store'],
      ['/api/marketplace/installed/ext.a/ui.js', '"t1"', 'no-store'],
    ]);
    expect(b.ran).toEqual(['register v1', 'register v2']);
    expect(b.urls.made.size).toBe(0);
  });

  test.each([
    ['no script', [{ status: 204 }], null],
    ['a refusal', [{ status: 404, body: '{"error":"no"}' }], null],
    ['offline with nothing held', ['offline'], null],
  ])('%s gives no registration', async (_, replies, want) => {
    expect(await fakeBrowser(replies).loader.load('ext.a')).toBe(want);
  });

  test.each([
    ['does not register', 'silent', BUNDLE_NOT_REGISTERED],
    ['fails to load', 'broken', BUNDLE_LOAD_FAILED],
  ])('a script that %s says so', async (_, body, message) => {
    await expect(fakeBrowser([{ status: 200, body, tag: '"x"' }]).loader.load('ext.a')).rejects.toThrow(message);
  });

  test('a new script that does not register does not pass for the old one, and a removed script drops it', async () => {
    const b = fakeBrowser([{ status: 200, body: 'register v1', tag: '"t1"' }, { status: 200, body: 'silent', tag: '"t2"' }, { status: 204 }]);
    await b.loader.load('ext.a');
    await expect(b.loader.load('ext.a')).rejects.toThrow(BUNDLE_NOT_REGISTERED);
    expect(await b.loader.load('ext.a')).toBe(null);
    expect(b.calls[2].tag).toBe('');
  });

  test('loads of one extension at the same time share one fetch', async () => {
    const b = fakeBrowser([{ status: 200, body: 'register v1', tag: '"t1"' }]);
    const [x, y] = await Promise.all([b.loader.load('ext.a'), b.loader.load('ext.a')]);
    expect(x).toBe(y);
    expect(b.calls).toHaveLength(1);
  });
});
