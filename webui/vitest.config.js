import { defineConfig } from 'vitest/config';

export default defineConfig({
  define: { __APP_VERSION__: JSON.stringify('test') },
  test: {
    include: ['setup/src/**/*.test.{js,jsx}', 'console/src/**/*.test.{js,jsx}'],
    environment: 'node',
  },
});
