// Extensions' console UI scripts: fetched once per extension per console
// session and revalidated by their tag on every later page, run as a
// script element from an object URL, and found afterwards by the id they
// register under in window.__plenthExt.

export const BUNDLE_LOAD_FAILED = 'extension bundle failed to load';
export const BUNDLE_NOT_REGISTERED = 'extension UI bundle did not register — see the browser console';

export const uiScriptPath = (id) => `/api/marketplace/installed/${encodeURIComponent(id)}/ui.js`;

// `load(id)` gives the extension's registration (an object of page
// components), null when it has no script, or fails with one of the two
// texts above. Loads of one id at the same time share one fetch.
export function createUILoader({ fetchFn, win, doc, urls }) {
  const tags = new Map();
  const pending = new Map();
  const registry = () => win.__plenthExt || (win.__plenthExt = {});
  const held = (id) => (Object.hasOwn(registry(), id) ? registry()[id] : null);

  function run(text) {
    const url = urls.createObjectURL(new win.Blob([text], { type: 'text/javascript' }));
    return new Promise((resolve, reject) => {
      const el = doc.createElement('script');
      el.src = url;
      el.onload = () => resolve();
      el.onerror = () => reject(new Error(BUNDLE_LOAD_FAILED));
      doc.head.appendChild(el);
    }).finally(() => urls.revokeObjectURL(url));
  }

  async function fetchAndRun(id) {
    const had = held(id);
    const headers = {};
    if (had && tags.has(id)) headers['If-None-Match'] = tags.get(id);
    let res;
    try {
      res = await fetchFn(uiScriptPath(id), { credentials: 'same-origin', cache: 'no-store', headers });
    } catch {
      return had;
    }
    if (res.status === 304) return had;
    if (res.status === 204 || res.status < 200 || res.status > 299) {
      // A script that is gone must not keep drawing pages.
      if (res.status === 204) {
        delete registry()[id];
        tags.delete(id);
      }
      return null;
    }
    const text = await res.text();
    // A new script that fails to register must not pass for the old one.
    delete registry()[id];
    tags.delete(id);
    await run(text);
    const reg = held(id);
    if (!reg || typeof reg !== 'object') throw new Error(BUNDLE_NOT_REGISTERED);
    tags.set(id, res.headers.get('ETag') || '');
    return reg;
  }

  return {
    load(id) {
      if (!pending.has(id)) pending.set(id, fetchAndRun(id).finally(() => pending.delete(id)));
      return pending.get(id);
    },
  };
}

let own = null;

// The console's one loader over the browser's window.
export function uiLoader() {
  if (!own) own = createUILoader({ fetchFn: (...a) => window.fetch(...a), win: window, doc: document, urls: window.URL });
  return own;
}
