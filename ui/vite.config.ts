import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

// The built-in hot-word preset shows the same phrases the program seeds into a new dictionary: they are read from
// the program's own list at build time, so the two never drift apart.
function builtinHotwords(): Plugin {
  const id = 'virtual:builtin-hotwords';
  const source = fileURLToPath(new URL('../src/persistence/dictionary/builtin_hotwords.cpp', import.meta.url));
  return {
    name: 'builtin-hotwords',
    resolveId: (name) => (name === id ? `\0${id}` : undefined),
    load(name) {
      if (name !== `\0${id}`) return undefined;
      this.addWatchFile(source);
      const text = readFileSync(source, 'utf8');
      const start = text.indexOf('kText[] =');
      const end = text.indexOf(';', start);
      const literals = text.slice(start, end).match(/"((?:[^"\\]|\\.)*)"/g) ?? [];
      const joined = literals.map((l) => JSON.parse(l) as string).join('');
      const seen = new Set<string>();
      const phrases = joined
        .split('\n')
        .map((line) => line.trim())
        .filter((line) => line && !line.startsWith('#'))
        .filter((line) => !seen.has(line.toLowerCase()) && seen.add(line.toLowerCase()));
      return `export default ${JSON.stringify(phrases)};`;
    },
  };
}

// The pages are served by the program from its embedded asset table: one HTML page, hashed module names under
// /assets/, the component runtime and the bridge bindings in chunks of their own, the views loaded on demand.
export default defineConfig({
  base: '/',
  plugins: [builtinHotwords()],
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 400,
    rollupOptions: {
      output: {
        manualChunks(id: string) {
          if (id.includes('/node_modules/react') || id.includes('/node_modules/scheduler')) return 'react';
          if (id.includes('/bridge/qm-bridge.js') || id.includes('/src/framework/')) return 'framework';
          if (id.includes('/src/lib/i18n') || id.includes('/src/lib/commands')) return 'i18n-commands';
          if (id.includes('/src/lib/account')) return 'account';
          if (id.includes('/src/lib/theme') || id.includes('/src/settings/')) return 'theme-settings';
          if (id.includes('/src/lib/updater')) return 'updater';
          if (id.includes('/src/lib/')) return 'utils';
          return undefined;
        },
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'e2e/**/*.test.mjs'],
    environment: 'node',
    setupFiles: ['src/test-setup.ts'],
  },
} as never);
