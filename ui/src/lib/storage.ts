// The keys under which the pages keep their own small state in the window's storage.

export const STORAGE_KEYS = {
  theme: 'wl.theme',
  locale: 'wl.locale',
  fontScale: 'wl-font-scale',
  capsuleCollapsed: 'windowsCapsuleCollapsed',
  auth: 'ferncast_auth',
  deviceId: 'ferncast_device_id',
  nativeDeviceId: 'ferncast_native_device_id',
  faceTemplates: 'medical.faceAdviceTemplates.v1',
  phoneLocale: 'wl.remoteLocale',
} as const;

export const HOTKEY_MODE_NOTICE_VERSION = '1.2.7';
export const hotkeyModeAckKey = (version: string = HOTKEY_MODE_NOTICE_VERSION) => `wl.hotkeyModeMigrationAck:${version}`;
export const hotkeyModeDeferredKey = (version: string = HOTKEY_MODE_NOTICE_VERSION) =>
  `wl.hotkeyModeMigrationDeferred:${version}`;

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function local(): KeyValueStore | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function readItem(key: string, store: KeyValueStore | null = local()): string | null {
  try {
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

export function writeItem(key: string, value: string | null, store: KeyValueStore | null = local()): void {
  try {
    if (!store) return;
    if (value === null) store.removeItem(key);
    else store.setItem(key, value);
  } catch {
    /* storage full or disabled: the page keeps working without it */
  }
}

export type ThemeChoice = 'system' | 'light' | 'dark';
export type FontScale = 'small' | 'medium' | 'large';

export function readThemeChoice(store: KeyValueStore | null = local()): ThemeChoice {
  const v = readItem(STORAGE_KEYS.theme, store);
  return v === 'light' || v === 'dark' || v === 'system' ? v : 'system';
}

export const FONT_ZOOM: Record<FontScale, number> = { small: 0.9, medium: 1.0, large: 1.1 };

export function readFontScale(platform: string, store: KeyValueStore | null = local()): FontScale {
  const v = readItem(STORAGE_KEYS.fontScale, store);
  if (v === 'small' || v === 'medium' || v === 'large') return v;
  return platform === 'win' ? 'large' : 'medium';
}

export function readLocale(store: KeyValueStore | null = local()): 'zh-CN' {
  // zh-CN is the only interface language; any other stored value is ignored.
  void readItem(STORAGE_KEYS.locale, store);
  return 'zh-CN';
}

/** The languages the phone page is offered in, as the program names them. */
export const PHONE_LOCALES = ['zh-CN', 'zh-TW', 'en', 'ja', 'ko'] as const;
export type PhoneLocale = (typeof PHONE_LOCALES)[number];

/**
 * The phone page's language an earlier version of the pages kept in their own storage, or null when none (an
 * unknown value counts as none). The program keeps the language in its settings now; this is read once to carry
 * such a choice over, then forgotten.
 */
export function readPagePhoneLocale(store: KeyValueStore | null = local()): PhoneLocale | null {
  const v = readItem(STORAGE_KEYS.phoneLocale, store);
  return (PHONE_LOCALES as readonly string[]).includes(v ?? '') ? (v as PhoneLocale) : null;
}

export function forgetPagePhoneLocale(store: KeyValueStore | null = local()): void {
  writeItem(STORAGE_KEYS.phoneLocale, null, store);
}

export function readCapsuleCollapsed(store: KeyValueStore | null = local()): boolean {
  return readItem(STORAGE_KEYS.capsuleCollapsed, store) === '1';
}

export function writeCapsuleCollapsed(collapsed: boolean, store: KeyValueStore | null = local()): void {
  writeItem(STORAGE_KEYS.capsuleCollapsed, collapsed ? '1' : '0', store);
}

export interface StoredAuth {
  token: string;
  expiresAt: string | null;
  account: { id?: string; email?: string; login?: string; [key: string]: unknown } | null;
}

export function readAuth(store: KeyValueStore | null = local()): StoredAuth | null {
  const raw = readItem(STORAGE_KEYS.auth, store);
  if (!raw) return null;
  try {
    const value = JSON.parse(raw) as StoredAuth;
    return value && typeof value.token === 'string' && value.token ? value : null;
  } catch {
    return null;
  }
}

export function writeAuth(auth: StoredAuth | null, store: KeyValueStore | null = local()): void {
  writeItem(STORAGE_KEYS.auth, auth ? JSON.stringify(auth) : null, store);
}

/** The device identifier sent to the account service; created as "desktop_" + a random UUID when absent. */
export function ensureDeviceId(store: KeyValueStore | null = local(), uuid: () => string = randomUuid): string {
  const existing = readItem(STORAGE_KEYS.deviceId, store);
  if (existing) return existing;
  const created = `desktop_${uuid()}`;
  writeItem(STORAGE_KEYS.deviceId, created, store);
  return created;
}

export function randomUuid(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
