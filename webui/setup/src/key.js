// The setup key travels from the page address into a header: it is taken out
// of the URL at once so it does not linger in the address bar or history.

// Returns the key given as the "key" query parameter and the page address
// without it (the rest of the query and the fragment stay as they were).
export function takeKeyFromURL(href) {
  const url = new URL(href);
  const key = (url.searchParams.get('key') || '').trim();
  if (!url.searchParams.has('key')) return { key: '', cleaned: href };
  url.searchParams.delete('key');
  return { key, cleaned: url.pathname + url.search + url.hash };
}

// Headers that present the key; none when there is no key.
export function keyHeaders(key) {
  return key ? { 'X-Setup-Key': key } : {};
}
