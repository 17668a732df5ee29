import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';

// The program's events reach the page through the bridge: here a stand-in keeps the registered handler so that a
// test can send "updater:progress" as the program does.
const handlers = new Map<string, (event: { event: string; payload: unknown }) => void>();
vi.mock('../framework/bridge', () => ({
  inFramework: true,
  invokeOrMock: vi.fn(),
  listen: vi.fn(async (name: string, handler: (event: { event: string; payload: unknown }) => void) => {
    handlers.set(name, handler);
    return () => handlers.delete(name);
  }),
}));

const { listenUpdateProgress, progressPercent } = await import('../lib/updater');
const { InstallProgress } = await import('./UpdateGate');

function send(payload: unknown) {
  handlers.get('updater:progress')?.({ event: 'updater:progress', payload });
}

describe('the update install shows how far the download is', () => {
  beforeEach(() => handlers.clear());

  it('follows the events of its own update, with or without a known size', async () => {
    const seen: unknown[] = [];
    const stop = await listenUpdateProgress(7, (p) => seen.push(p));
    send({ rid: 3, downloaded: 10, total: 100 });
    send({ rid: 7, downloaded: 1_572_864, total: 3_145_728 });
    send({ rid: 7, downloaded: 2048, total: null });
    send({ rid: 7, downloaded: 4096 });
    expect(seen).toEqual([
      { rid: 7, downloaded: 1_572_864, total: 3_145_728 },
      { rid: 7, downloaded: 2048, total: null },
      { rid: 7, downloaded: 4096, total: null },
    ]);
    stop();
    send({ rid: 7, downloaded: 9999, total: null });
    expect(seen).toHaveLength(3);
  });

  it.each([
    [{ rid: 7, downloaded: 1_572_864, total: 3_145_728 }, '50%', '1.5 MB / 3.0 MB'],
    [{ rid: 7, downloaded: 3_145_728, total: 3_145_728 }, '100%', '3.0 MB / 3.0 MB'],
    [{ rid: 7, downloaded: 512, total: 2048 }, '25%', '512 B / 2.0 KB'],
    [{ rid: 7, downloaded: 1_572_864, total: null }, null, '1.5 MB'],
  ])('%j shows %s and %s', (progress, percent, amount) => {
    const html = renderToStaticMarkup(createElement(InstallProgress, { progress }));
    const shownPercent = /data-testid="update-percent">([^<]*)</.exec(html)?.[1] ?? null;
    const shownAmount = /data-testid="update-amount">([^<]*)</.exec(html)?.[1] ?? null;
    expect(shownPercent).toBe(percent);
    expect(shownAmount).toBe(amount);
    const figures = /data-testid="update-figures">(.*?)<\/p>/.exec(html)?.[1]?.replace(/<[^>]*>/g, '') ?? null;
    expect(figures).toBe(percent === null ? amount : `${percent} · ${amount}`);
    expect(html).toContain('正在下载并安装新版本');
  });

  it('shows no amount before the first event and never more than 100%', () => {
    expect(renderToStaticMarkup(createElement(InstallProgress, { progress: null }))).not.toContain('update-amount');
    expect(progressPercent(5000, 4096)).toBe(100);
    expect(progressPercent(10, 0)).toBeNull();
  });
});
