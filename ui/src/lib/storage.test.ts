import { describe, expect, it } from 'vitest';
import {
  ensureDeviceId, hotkeyModeAckKey, hotkeyModeDeferredKey, readAuth, readCapsuleCollapsed, readFontScale, readPagePhoneLocale,
  readThemeChoice, writeAuth, writeCapsuleCollapsed, forgetPagePhoneLocale, type KeyValueStore,
} from './storage';

function memory(initial: Record<string, string> = {}): KeyValueStore & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (k) => (k in data ? data[k] : null),
    setItem: (k, v) => void (data[k] = v),
    removeItem: (k) => void delete data[k],
  };
}

describe('page storage', () => {
  it('reads the theme from "wl.theme", default system', () => {
    expect(readThemeChoice(memory())).toBe('system');
    expect(readThemeChoice(memory({ 'wl.theme': 'dark' }))).toBe('dark');
    expect(readThemeChoice(memory({ 'wl.theme': 'blue' }))).toBe('system');
  });

  it('reads the font scale from "wl-font-scale", large by default on Windows', () => {
    expect(readFontScale('win', memory())).toBe('large');
    expect(readFontScale('linux', memory())).toBe('medium');
    expect(readFontScale('win', memory({ 'wl-font-scale': 'small' }))).toBe('small');
  });

  it('reads a phone page language kept under "wl.remoteLocale" by earlier pages, and forgets it', () => {
    const store = memory({ 'wl.remoteLocale': 'en' });
    expect(readPagePhoneLocale(store)).toBe('en');
    forgetPagePhoneLocale(store);
    expect(store.data).toEqual({});
    expect(readPagePhoneLocale(store)).toBe(null);
    expect(readPagePhoneLocale(memory({ 'wl.remoteLocale': 'fr' }))).toBe(null);
  });

  it('keeps the capsule flag under "windowsCapsuleCollapsed" as "1" or "0"', () => {
    const store = memory();
    writeCapsuleCollapsed(true, store);
    expect(store.data).toEqual({ windowsCapsuleCollapsed: '1' });
    expect(readCapsuleCollapsed(store)).toBe(true);
    writeCapsuleCollapsed(false, store);
    expect(store.data.windowsCapsuleCollapsed).toBe('0');
  });

  it('keeps the session under "ferncast_auth" and drops unreadable values', () => {
    const store = memory();
    writeAuth({ token: 't1', expiresAt: '2027-01-01T00:00:00+00:00', account: { id: 'a1' } }, store);
    expect(JSON.parse(store.data.ferncast_auth)).toEqual({ token: 't1', expiresAt: '2027-01-01T00:00:00+00:00', account: { id: 'a1' } });
    expect(readAuth(store)?.token).toBe('t1');
    writeAuth(null, store);
    expect('ferncast_auth' in store.data).toBe(false);
    expect(readAuth(memory({ ferncast_auth: '{not json' }))).toBeNull();
    expect(readAuth(memory({ ferncast_auth: '{"token":""}' }))).toBeNull();
  });

  it('creates the device identifier once as "desktop_" + UUID under "ferncast_device_id"', () => {
    const store = memory();
    const id = ensureDeviceId(store, () => '0f8fad5b-d9cb-469f-a165-70867728950e');
    expect(id).toBe('desktop_0f8fad5b-d9cb-469f-a165-70867728950e');
    expect(store.data.ferncast_device_id).toBe(id);
    expect(ensureDeviceId(store, () => 'other')).toBe(id);
  });

  it('names the hotkey-mode notice keys after the version', () => {
    expect(hotkeyModeAckKey()).toBe('wl.hotkeyModeMigrationAck:1.2.7');
    expect(hotkeyModeDeferredKey()).toBe('wl.hotkeyModeMigrationDeferred:1.2.7');
  });
});
