import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

// The desktop window serves the page from its own URI scheme, where module scripts and
// cross-origin attributes are not allowed: ship one classic deferred script instead.
function classicScript(): Plugin {
  return {
    name: 'classic-script',
    enforce: 'post',
    transformIndexHtml(html) {
      return html
        .replace(/<script type="module" crossorigin/g, '<script defer')
        .replace(/ crossorigin/g, '');
    },
  };
}

// Fixed output names without hashes: the program embeds exactly these files, and the build
// system needs to know them before the bundle exists.
export default defineConfig({
  plugins: [react(), classicScript()],
  base: './',
  build: {
    outDir: process.env.CW_UI_OUT || 'dist',
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: false,
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        format: 'iife',
        codeSplitting: false,
        entryFileNames: 'assets/app.js',
        assetFileNames: 'assets/app[extname]',
      },
    },
  },
});
