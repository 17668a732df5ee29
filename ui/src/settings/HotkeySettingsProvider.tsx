// Loads the preferences and the hotkey capability for the settings views, follows "prefs:changed" and writes
// changes one after another through one promise chain.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { listen } from '../framework/bridge';
import { getHotkeyCapability, getSettings, setSettings } from '../lib/commands';
import { errorText } from '../lib/friendlyError';
import { applyTheme, currentTheme } from '../lib/theme';
import type { ThemeChoice } from '../lib/storage';

export type Preferences = Record<string, unknown> & {
  themeMode?: ThemeChoice;
  activeStylePackId?: string;
  startMinimized?: boolean;
  autoUpdateCheck?: boolean;
};

interface SettingsContextValue {
  prefs: Preferences | null;
  capability: Record<string, unknown> | null;
  loadError: string | null;
  saveError: string | null;
  update: (change: (prefs: Preferences) => Preferences) => Promise<void>;
  reload: () => Promise<void>;
}

const SettingsContext = createContext<SettingsContextValue | null>(null);

function applyPrefsTheme(prefs: Preferences) {
  const mode = prefs.themeMode;
  if ((mode === 'system' || mode === 'light' || mode === 'dark') && mode !== currentTheme()) applyTheme(mode);
}

export function HotkeySettingsProvider({ children }: { children: ReactNode }) {
  const [prefs, setPrefs] = useState<Preferences | null>(null);
  const [capability, setCapability] = useState<Record<string, unknown> | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const chain = useRef<Promise<void>>(Promise.resolve());
  const latest = useRef<Preferences | null>(null);

  const reload = useCallback(async () => {
    const [settings, cap] = await Promise.allSettled([getSettings(), getHotkeyCapability()]);
    if (settings.status === 'fulfilled' && settings.value && typeof settings.value === 'object') {
      const value = settings.value as Preferences;
      latest.current = value;
      setPrefs(value);
      setLoadError(null);
      applyPrefsTheme(value);
      const writes: Preferences = { ...value };
      let needsWrite = false;
      if (value.chineseScriptPreference !== undefined && value.chineseScriptPreference !== 'simplified') {
        writes.chineseScriptPreference = 'simplified';
        needsWrite = true;
      }
      if (value.outputLanguagePreference !== undefined && value.outputLanguagePreference !== 'zhCn') {
        writes.outputLanguagePreference = 'zhCn';
        needsWrite = true;
      }
      if (needsWrite) void setSettings({ prefs: writes }).catch((err) => console.warn('[settings] locale sync failed', err));
    } else if (settings.status === 'rejected') {
      setLoadError(errorText(settings.reason));
    }
    if (cap.status === 'fulfilled') setCapability((cap.value as Record<string, unknown>) ?? null);
  }, []);

  useEffect(() => {
    void reload();
    let stop: (() => void) | undefined;
    void listen<Preferences>('prefs:changed', (event) => {
      if (event.payload && typeof event.payload === 'object') {
        latest.current = event.payload;
        setPrefs(event.payload);
        applyPrefsTheme(event.payload);
      }
    }).then((u) => (stop = u));
    return () => stop?.();
  }, [reload]);

  const update = useCallback((change: (prefs: Preferences) => Preferences) => {
    const run = chain.current.then(async () => {
      const base = latest.current;
      if (!base) throw new Error('设置还没有读出来，请稍后再试。');
      const next = change({ ...base });
      setPrefs(next);
      applyPrefsTheme(next);
      try {
        await setSettings({ prefs: next });
        latest.current = next;
        setSaveError(null);
      } catch (err) {
        setPrefs(base);
        applyPrefsTheme(base);
        setSaveError(errorText(err));
        throw err;
      }
    });
    chain.current = run.catch(() => undefined);
    return run;
  }, []);

  const value = useMemo(
    () => ({ prefs, capability, loadError, saveError, update, reload }),
    [prefs, capability, loadError, saveError, update, reload],
  );
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsContextValue {
  const value = useContext(SettingsContext);
  if (!value) throw new Error('useSettings outside HotkeySettingsProvider');
  return value;
}
