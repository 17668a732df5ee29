// Loads the preferences and the hotkey capability for the settings views, follows "prefs:changed" and writes
// changes one after another through one promise chain, each sent with the copy it was made in, so that the program
// applies only what the change made different. Every save is announced to the shell's toast.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { listen } from '../framework/bridge';
import { getHotkeyCapability, getSettings, setSettings } from '../lib/commands';
import { errorText, viewError } from '../lib/friendlyError';
import { applyTheme, currentTheme } from '../lib/theme';
import type { ThemeChoice } from '../lib/storage';
import { DICTATION_SINGLE_KEYS, type ShortcutBinding } from '../lib/keys';
import { SAVED_TOAST_EVENT, type SavedToast } from '../lib/contract';

/** Tells the shell's toast how a save of a settings view ended. */
export function announceSave(toast: SavedToast) {
  if (typeof document !== 'undefined') document.dispatchEvent(new CustomEvent(SAVED_TOAST_EVENT, { detail: toast }));
}

export const SAVED_TEXT = '已保存';

/**
 * Runs one save of a settings view and announces it: 已保存 (or `saved`, which says what was kept when it differs
 * from what was typed), or the reason it failed. Rethrows the failure.
 */
export async function announced<T>(save: () => Promise<T>, saved: string = SAVED_TEXT): Promise<T> {
  try {
    const value = await save();
    announceSave({ state: 'success', message: saved });
    return value;
  } catch (err) {
    announceSave({ state: 'error', message: viewError(err, false) });
    throw err;
  }
}

// Key names that make a chord a lone trigger key, compared as the program compares them: trimmed, without spaces,
// dashes and underscores, ASCII lower case.
const TRIGGER_KEYS = new Set([
  'rightalt', 'rightoption', 'leftalt', 'leftoption', 'rightctrl', 'rightcontrol', 'leftctrl', 'leftcontrol',
  'rightcmd', 'rightmeta', 'rightsuper', 'rightcommand', 'leftcmd', 'leftmeta', 'leftsuper', 'leftcommand',
  'leftshift', 'shiftleft', 'rightshift', 'shiftright', 'fn', 'function', 'mediaplay', 'playpause', 'mediaplaypause',
]);

export const HOLD_MODE_REFUSAL =
  '按住说话不能用 Ctrl+S 或单独的修饰键（如右 Ctrl），请换成组合键（如 Ctrl+Alt+D）或 F8 这样的单键。';

/**
 * Whether hold mode can keep this dictation chord: at every start the program turns hold mode with a lone trigger
 * key, or with exactly Ctrl+S, back into toggle mode with Ctrl+S. Answers the sentence to show, or null.
 */
export function holdModeRefusal(binding: ShortcutBinding | null | undefined): string | null {
  if (!binding) return HOLD_MODE_REFUSAL;
  const modifiers = binding.modifiers ?? [];
  if (modifiers.length === 0) {
    const token = binding.primary.trim().replace(/[ \-_]/g, '').replace(/[A-Z]/g, (c) => c.toLowerCase());
    if (TRIGGER_KEYS.has(token)) return HOLD_MODE_REFUSAL;
  }
  if (binding.primary === 'S' && modifiers.length === 1 && modifiers[0] === 'ctrl') return HOLD_MODE_REFUSAL;
  return null;
}

/** The single keys a dictation recorder offers in a hotkey mode: in hold mode only those hold mode can keep. */
export function dictationSingleKeys(mode: unknown): readonly string[] {
  if (mode !== 'hold') return DICTATION_SINGLE_KEYS;
  return DICTATION_SINGLE_KEYS.filter((primary) => holdModeRefusal({ primary, modifiers: [] }) === null);
}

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
  // Saves the changed record; a change that leaves the record as it was saves and announces nothing. `saved` is
  // the sentence announced on success (已保存 when not given).
  update: (change: (prefs: Preferences) => Preferences, saved?: string) => Promise<void>;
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
  // How many records the program has announced: a save answered after one keeps the announced record.
  const announcedRecords = useRef(0);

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
      if (needsWrite) {
        void setSettings({ prefs: writes, base: value })
          .catch((err) => console.warn('[settings] locale sync failed', err));
      }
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
        announcedRecords.current += 1;
        latest.current = event.payload;
        setPrefs(event.payload);
        applyPrefsTheme(event.payload);
      }
    }).then((u) => (stop = u));
    return () => stop?.();
  }, [reload]);

  const update = useCallback((change: (prefs: Preferences) => Preferences, saved?: string) => {
    const run = chain.current.then(async () => {
      const base = latest.current;
      if (!base) throw new Error('设置还没有读出来，请稍后再试。');
      const next = change({ ...base });
      if (JSON.stringify(next) === JSON.stringify(base)) return;
      setPrefs(next);
      applyPrefsTheme(next);
      try {
        // The copy may be older than what the program keeps (a chord saved by its own command, another window's
        // save): the program applies only what this change made different from it.
        const announcedBefore = announcedRecords.current;
        await announced(() => setSettings({ prefs: next, base }), saved);
        // The program announced the record it stored; without that announcement the view keeps its own.
        if (announcedRecords.current === announcedBefore) latest.current = next;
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
