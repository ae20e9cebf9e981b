// Build settings both applications share: one script bundle and one style
// sheet under assets/, no runtime fetches, served from "/".
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const pkg = JSON.parse(readFileSync(join(here, 'package.json'), 'utf8'));

export function appConfig(name) {
  const outBase = process.env.QUARNEL_WEBUI_OUT || join(here, 'dist');
  return {
    root: join(here, name),
    base: '/',
    publicDir: false,
    logLevel: 'warn',
    define: { __APP_VERSION__: JSON.stringify(pkg.version) },
    oxc: { jsx: { runtime: 'automatic' } },
    build: {
      outDir: resolve(outBase, name),
      emptyOutDir: true,
      assetsDir: 'assets',
      cssCodeSplit: false,
      modulePreload: { polyfill: false },
      chunkSizeWarningLimit: 4096,
      reportCompressedSize: false,
      rolldownOptions: {
        output: {
          entryFileNames: 'assets/index-[hash].js',
          assetFileNames: 'assets/index-[hash][extname]',
        },
        // Fluent's "use client" markers mean nothing in a client-only bundle.
        onwarn(warning, warn) {
          if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
          warn(warning);
        },
      },
    },
  };
}
