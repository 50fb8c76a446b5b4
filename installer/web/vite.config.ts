// Builds the installer's page into the folder the installer build compresses into the program
// (VARNEX_WEB_OUT_DIR, else dist/ beside this file). Build settings come from VITE_* variables.
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: process.env.VARNEX_WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    sourcemap: false,
    // Fonts and the logo stay files of their own rather than inlined data.
    assetsInlineLimit: 0,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
