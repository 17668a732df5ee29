import { describe, expect, it } from 'vitest';

// The pages' sources below src as text, by their paths relative to this folder.
const sources = import.meta.glob<string>(['../**/*.ts', '../**/*.tsx', '!../**/*.test.ts', '!../**/*.test.tsx'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

describe('questions before an action', () => {
  it('are all asked through confirmAction', () => {
    expect(Object.keys(sources).length).toBeGreaterThan(20);
    const asking = Object.entries(sources)
      .filter(([file, text]) => file !== './confirm.ts' && /\bconfirm\s*\(/.test(text.replace(/confirmAction\s*\(/g, '')))
      .map(([file]) => file);
    expect(asking).toEqual([]);
  });
});
