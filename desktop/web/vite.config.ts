// Builds the embedded interface into the folder the desktop build compresses into the program
// (VARNEX_WEB_OUT_DIR, else dist/ beside this file). Build settings come from VITE_* variables.
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: process.env.VARNEX_WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    // The page's policy forbids eval; WebKitGTK runs modern modules.
    target: 'es2020',
    sourcemap: false,
  },
  server: { port: 1420, strictPort: true },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
