import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

const here = path.dirname(fileURLToPath(import.meta.url));
const bridge = path.join(here, 'src', 'bridge');

// The native build embeds the output; it names the folder (RUK_UI_OUT_DIR)
// and the update host the server is built with (RUK_UPDATE_HOST).
const outDir = process.env.RUK_UI_OUT_DIR || path.join(here, 'dist');
const updateHost = process.env.RUK_UPDATE_HOST || 'updates.ruk-photo.invalid';


// The page ships the WOFF2 fonts only (the web view reads them); the
// fontsource style sheets also name a WOFF fallback, which is dropped so that
// no unused font files land in the program.
function woff2Only() {
  const fontsourceCss = /[\\/]@fontsource[\\/]inter[\\/]latin-\d+\.css$/;
  return {
    name: 'ruk-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      if (!fontsourceCss.test(id.split('?')[0])) return null;
      return { code: code.replace(/,\s*url\([^)]*\.woff\)\s*format\('woff'\)/g, ''), map: null };
    },
  };
}

export default defineConfig({
  // The shell serves the page from its own scheme: every file is reached
  // relative to "index.html".
  base: './',
  plugins: [woff2Only(), vue()],
  define: {
    __RUK_UPDATE_HOST__: JSON.stringify(updateHost),
  },
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    // Fonts and small files stay files: the shell's policy admits no data: URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1500,
    // One style sheet: the toolkit's styles, then the fonts, then the page's own.
    cssCodeSplit: false,
    rolldownOptions: {
      output: {
        // The one style sheet keeps the entry's name.
        assetFileNames: (asset) =>
          (asset.names ?? []).includes('style.css') ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
        // The page script, the UI runtime, the component toolkit and the two
        // bridge modules are separate files.
        codeSplitting: {
          groups: [
            { name: 'core', test: (id) => path.normalize(id) === path.join(bridge, 'core.js'), priority: 4 },
            { name: 'event', test: (id) => path.normalize(id) === path.join(bridge, 'event.js'), priority: 4 },
            { name: 'vue', test: /[\\/]node_modules[\\/](@vue|vue)[\\/]/, priority: 3 },
            { name: 'element-plus', test: /[\\/]node_modules[\\/]/, priority: 2 },
          ],
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
    restoreMocks: true,
    // Beside the C++ tests under ctest a busy machine may slow a mount a lot;
    // nothing here waits on the clock (the polls run on fake timers).
    testTimeout: 30000,
  },
});
