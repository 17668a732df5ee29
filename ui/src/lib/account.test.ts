import { describe, expect, it } from 'vitest';
import { accountRequest, CommercialApiError } from './account';

type Call = { url: string; init: RequestInit };

function fakeFetch(status: number, body: unknown, calls: Call[] = []): typeof fetch {
  return (async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return new Response(body === undefined ? 'not json' : JSON.stringify(body), { status });
  }) as unknown as typeof fetch;
}

async function failure(p: Promise<unknown>): Promise<CommercialApiError> {
  try {
    await p;
  } catch (err) {
    return err as CommercialApiError;
  }
  throw new Error('resolved');
}

describe('account-service client of the pages', () => {
  it('sends the client headers, a JSON body and the query to the base address', async () => {
    const calls: Call[] = [];
    const answer = await accountRequest('/v1/customers', {
      base: 'http://127.0.0.1:1',
      method: 'POST',
      body: { number: '1' },
      query: { q: '张', limit: '100' },
      fetchImpl: fakeFetch(200, { ok: true, customer: { id: 'c1' } }, calls),
    });
    expect(answer).toEqual({ ok: true, customer: { id: 'c1' } });
    expect(calls[0].url).toBe('http://127.0.0.1:1/v1/customers?q=%E5%BC%A0&limit=100');
    const headers = calls[0].init.headers as Record<string, string>;
    expect(headers.Accept).toBe('application/json');
    expect(headers['Content-Type']).toBe('application/json');
    expect(headers['X-Client-Version']).toBe('1.0.54');
    expect(headers['X-Device-Id']).toMatch(/^desktop_[0-9a-f-]{36}$/);
    expect(calls[0].init.body).toBe('{"number":"1"}');
  });

  it('leaves Content-Type out without a body', async () => {
    const calls: Call[] = [];
    await accountRequest('/v1/client/version', { base: 'http://x', fetchImpl: fakeFetch(200, {}, calls) });
    expect((calls[0].init.headers as Record<string, string>)['Content-Type']).toBeUndefined();
  });

  it.each([
    [401, { ok: false, error: { code: 'token_expired', message: '登录已过期' } }, '登录已过期', 'token_expired'],
    [200, { ok: false, message: '账号已停用' }, '账号已停用', 'http_200'],
    [502, undefined, '账号服务返回 HTTP 502', 'http_502'],
    [429, { error: { message: '' } }, '', 'http_429'],
  ])('turns status %i into its error', async (status, body, message, code) => {
    const err = await failure(accountRequest('/v1/auth/login', { base: 'http://x', fetchImpl: fakeFetch(status, body) }));
    expect(err).toBeInstanceOf(CommercialApiError);
    expect([err.message, err.code, err.status]).toEqual([message, code, status]);
  });

  it('reports a network failure with code network_error and status 0', async () => {
    const broken = (async () => {
      throw new TypeError('Failed to fetch');
    }) as unknown as typeof fetch;
    const err = await failure(accountRequest('/v1/customers', { base: 'http://x', fetchImpl: broken }));
    expect([err.message, err.code, err.status]).toEqual(['账号服务暂时连不上：Failed to fetch', 'network_error', 0]);
  });
});
