// Markup from extensions and other engines' catalogues (descriptions, SVG
// icons, what UI scripts hand in) cleaned of everything that can run script
// in the console's origin, and of what can restyle or reframe the console.
import createDOMPurify from 'dompurify';

const CONFIG = {
  FORBID_TAGS: ['style', 'iframe', 'object', 'embed', 'link', 'meta', 'base'],
  FORBID_ATTR: ['style'],
};

// A cleaner over the given window (the browser's, or a test's DOM).
export function makeSanitize(win) {
  const purify = createDOMPurify(win);
  return (markup) => purify.sanitize(markup === null || markup === undefined ? '' : String(markup), CONFIG);
}

let own = null;

export function sanitize(markup) {
  if (!own) own = makeSanitize(window);
  return own(markup);
}

// Whether an icon text is inline SVG rather than a name of the icon set.
export function isInlineSVG(text) {
  return /^\s*<svg[\s>]/i.test(String(text || ''));
}
