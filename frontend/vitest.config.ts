import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// Unit tests cover the logic modules in src/lib; the pages are driven end to end in tests/e2e.
// The Svelte plugin compiles the modules that hold state in runes (*.svelte.ts).
export default defineConfig({
  plugins: [svelte()],
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
