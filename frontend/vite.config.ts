import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// Fixed output names: the embedded file tree is part of the program's interface.
const SCRIPT = 'assets/index-BRYvjc8b.js';
const STYLE = 'assets/index-L4FIwMm0.css';

export default defineConfig({
  // Relative urls: the browser mode serves the page under a token path prefix.
  base: './',
  plugins: [react(), tailwindcss()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    rolldownOptions: {
      output: {
        entryFileNames: SCRIPT,
        chunkFileNames: SCRIPT,
        assetFileNames: (info) => ((info.names ?? []).some((n) => n.endsWith('.css')) ? STYLE : 'assets/[name][extname]'),
      },
    },
  },
});
