import { defineConfig } from 'vitest/config';

// Unit tests cover the logic modules in src/lib; the pages are driven end to end in tests/e2e.
export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
