import { describe, expect, it } from 'vitest';
import { clientPlatform, platformFromAddress, viewFromSearch } from './view';

describe('view selection from the address', () => {
  it.each([
    ['?window=capsule', 'capsule'],
    ['?window=qa', 'qa'],
    ['?window=main', 'main'],
    ['?window=lark-computer', 'lark-computer'],
    ['?window=QA', 'main'],
    ['', 'main'],
    ['?os=win&window=capsule', 'capsule'],
  ])('%j renders %s', (search, view) => {
    expect(viewFromSearch(search)).toBe(view);
  });

  it('takes a forced platform look from `os`, else the user agent', () => {
    const linuxUa = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120 Safari/537.36';
    const winUa = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120';
    expect(platformFromAddress('?os=win', linuxUa)).toBe('win');
    expect(platformFromAddress('?os=beos', linuxUa)).toBe('linux');
    expect(platformFromAddress('', winUa)).toBe('win');
    expect(clientPlatform(winUa)).toBe('windows');
    expect(clientPlatform('Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)')).toBe('ios');
  });
});
