/// <reference types="vitest/config" />
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The server serves index.html at every client route and caches assets/ for a
// year, so bundles must live under assets/ with content hashes in their names.
export default defineConfig({
  base: '/',
  plugins: [vue()],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    chunkSizeWarningLimit: 900,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes('node_modules/@codemirror') || id.includes('node_modules/@lezer') || id.includes('node_modules/codemirror')) return 'codemirror'
          if (/node_modules\/(vue|@vue|vue-router|pinia)\//.test(id)) return 'vue'
          return undefined
        },
      },
    },
  },
  server: {
    // Development against a locally running lumio: `LUMIO_API=http://127.0.0.1:8888 npm run dev`.
    proxy: { '/api': process.env.LUMIO_API ?? 'http://127.0.0.1:8888' },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
})
