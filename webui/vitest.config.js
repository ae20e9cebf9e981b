import { defineConfig } from 'vitest/config';

export default defineConfig({
  define: { __APP_VERSION__: JSON.stringify('test') },
  test: {
    include: ['setup/src/**/*.test.js', 'console/src/**/*.test.js'],
    environment: 'node',
  },
});
