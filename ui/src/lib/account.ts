// The pages' own client of the account service: sign-in, SMS codes, the account record and customer profiles.
import { readBootConfig } from './bootConfig';
import { describeAccountError, getCommercialDeviceId, getCommercialSession, syncCommercialSession, clearCommercialSession } from './commands';
import { clientPlatform } from './view';
import { STORAGE_KEYS, ensureDeviceId, readAuth, readItem, writeAuth, writeItem, type StoredAuth } from './storage';

export const CLIENT_VERSION = '1.0.54';

export class CommercialApiError extends Error {
  constructor(message: string, readonly code: string, readonly status: number) {
    super(message);
    this.name = 'CommercialApiError';
  }
}

type Fetch = typeof fetch;

export interface RequestOptions {
  method?: 'GET' | 'POST' | 'PATCH';
  body?: unknown;
  query?: Record<string, string>;
  auth?: boolean;
  fetchImpl?: Fetch;
  base?: string;
}

function userAgent(): string {
  return typeof navigator !== 'undefined' ? navigator.userAgent : '';
}

/** Builds the error of an answer that is not 2xx or carries "ok": false. */
export function answerError(status: number, body: unknown): CommercialApiError {
  const obj = body && typeof body === 'object' ? (body as Record<string, unknown>) : {};
  const err = obj.error && typeof obj.error === 'object' ? (obj.error as Record<string, unknown>) : {};
  const message =
    typeof err.message === 'string'
      ? err.message
      : typeof obj.message === 'string'
        ? obj.message
        : `账号服务返回 HTTP ${status}`;
  const code = typeof err.code === 'string' ? err.code : `http_${status}`;
  return new CommercialApiError(message, code, status);
}

export async function accountRequest<T>(path: string, options: RequestOptions = {}): Promise<T> {
  const base = options.base ?? readBootConfig().accountApiBase;
  const query = options.query ? `?${new URLSearchParams(options.query).toString()}` : '';
  const headers: Record<string, string> = {
    Accept: 'application/json',
    'X-Client-Platform': clientPlatform(userAgent()),
    'X-Client-Version': CLIENT_VERSION,
    'X-Device-Id': ensureDeviceId(),
  };
  if (options.body !== undefined) headers['Content-Type'] = 'application/json';
  const auth = readAuth();
  if (auth?.token) headers.Authorization = `Bearer ${auth.token}`;
  let response: Response;
  try {
    response = await (options.fetchImpl ?? fetch)(`${base}${path}${query}`, {
      method: options.method ?? 'GET',
      headers,
      body: options.body !== undefined ? JSON.stringify(options.body) : undefined,
    });
  } catch (err) {
    const text = err instanceof Error ? err.message : String(err);
    throw new CommercialApiError(`账号服务暂时连不上：${text}`, 'network_error', 0);
  }
  let body: unknown = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  const failed = body && typeof body === 'object' && (body as { ok?: unknown }).ok === false;
  if (response.status === 401 && auth?.token) await endExpiredSession(auth.token);
  if (!response.ok || failed) throw await inUserWords(answerError(response.status, body));
  return body as T;
}

// The service's text of a failure as the user reads it: the program words the texts it knows in Chinese and keeps
// the English in its log. Without the program (a page preview) the text stays as sent.
async function inUserWords(error: CommercialApiError): Promise<CommercialApiError> {
  let text = error.message;
  try {
    const worded: unknown = await describeAccountError({ message: error.message });
    if (typeof worded === 'string' && worded) text = worded;
  } catch (err) {
    console.warn('[commercial] the failure text could not be worded', err);
  }
  return text === error.message ? error : new CommercialApiError(text, error.code, error.status);
}

/** The device identifier: the cached native one, else the program's, else the page's own. */
export async function resolveDeviceId(): Promise<string> {
  const cached = readItem(STORAGE_KEYS.nativeDeviceId);
  if (cached) return cached;
  try {
    const native = await getCommercialDeviceId();
    if (typeof native === 'string' && native) {
      writeItem(STORAGE_KEYS.nativeDeviceId, native);
      writeItem(STORAGE_KEYS.deviceId, native);
      return native;
    }
  } catch (err) {
    console.warn('[commercial] device id unavailable', err);
  }
  return ensureDeviceId();
}

function accountEmail(auth: StoredAuth, typed?: string): string | null {
  const account = auth.account ?? {};
  return (account.login as string) || (account.email as string) || typed || null;
}

/** Hands the session to the program so that its own account requests use it. */
export async function syncSessionToNative(auth: StoredAuth | null, typed?: string): Promise<void> {
  if (!auth) {
    await clearCommercialSession();
    return;
  }
  await syncCommercialSession({
    token: auth.token,
    expiresAt: auth.expiresAt,
    accountId: (auth.account?.id as string) ?? null,
    email: accountEmail(auth, typed),
    deviceId: await resolveDeviceId(),
  });
}

/**
 * The program keeps the sign-in. A page that has none of its own (a first load, or storage lost with a change of
 * the page address) takes the program's; a page that has one hands it to the program. Gives the page's session.
 */
export async function joinProgramSession(): Promise<StoredAuth | null> {
  const own = readAuth();
  if (own) {
    await syncSessionToNative(own);
    return own;
  }
  const kept = (await getCommercialSession()) as
    | { token?: unknown; expiresAt?: unknown; accountId?: unknown; email?: unknown; deviceId?: unknown }
    | null;
  if (!kept || typeof kept.token !== 'string' || !kept.token) return null;
  const text = (v: unknown) => (typeof v === 'string' && v ? v : undefined);
  const auth: StoredAuth = {
    token: kept.token,
    expiresAt: text(kept.expiresAt) ?? null,
    account: { id: text(kept.accountId), email: text(kept.email), login: text(kept.email) },
  };
  // A page signed in meanwhile keeps its own.
  if (readAuth()) return readAuth();
  writeAuth(auth);
  const device = text(kept.deviceId);
  if (device) {
    writeItem(STORAGE_KEYS.nativeDeviceId, device);
    writeItem(STORAGE_KEYS.deviceId, device);
  }
  return auth;
}

export async function signIn(login: string, password: string, platform: string): Promise<StoredAuth> {
  const deviceId = await resolveDeviceId();
  const answer = await accountRequest<StoredAuth>('/v1/auth/login', {
    method: 'POST',
    body: {
      email: login,
      password,
      deviceId,
      deviceName: platform === 'win' ? 'Windows 设备' : platform === 'mac' ? 'Mac 设备' : 'Linux 设备',
      platform: clientPlatform(userAgent()),
    },
  });
  const auth: StoredAuth = { token: answer.token, expiresAt: answer.expiresAt ?? null, account: answer.account ?? null };
  writeAuth(auth);
  await syncSessionToNative(auth, login);
  return auth;
}

/** The document event sent when the pages' session ends (signed out, or refused by the account service). */
export const SIGNED_OUT_EVENT = 'quillmate:signed-out';

// A signed-in request the service refused with 401: the session is over for the page and for the program alike.
async function endExpiredSession(token: string): Promise<void> {
  if (readAuth()?.token !== token) return;
  writeAuth(null);
  document.dispatchEvent(new CustomEvent(SIGNED_OUT_EVENT, { detail: { expired: true } }));
  try {
    await syncSessionToNative(null);
  } catch (err) {
    console.warn('[commercial] clearing the expired session of the program failed', err);
  }
}

/** The program's event after the account service refused its own session, which the program has removed. */
export const PROGRAM_SESSION_ENDED_EVENT = 'account:session-ended';

/** The page's half of a session the account service refused on a request of the program's. */
export function endSessionRefusedByProgram(): void {
  if (!readAuth()) return;
  writeAuth(null);
  if (typeof document !== 'undefined') document.dispatchEvent(new CustomEvent(SIGNED_OUT_EVENT, { detail: { expired: true } }));
}

/**
 * Signs the page and the program out. The page's session is removed first; when the program's could not be
 * removed the call fails, so the view can say that the sign-out is not complete.
 */
export async function signOut(): Promise<void> {
  writeAuth(null);
  if (typeof document !== 'undefined') document.dispatchEvent(new CustomEvent(SIGNED_OUT_EVENT, { detail: { expired: false } }));
  await syncSessionToNative(null);
}
