import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

const backend = process.env.LARKMOOR_BACKEND;

// The C++ server serves dist/ at the site root, so assets are addressed from '/'.
export default defineConfig({
  base: '/',
  plugins: [svelte()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
  },
  server: {
    // `LARKMOOR_BACKEND=http://127.0.0.1:PORT npm run dev` forwards API calls to a running server.
    proxy: backend ? { '/api': backend } : undefined,
  },
});
