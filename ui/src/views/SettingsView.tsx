import { useEffect, useState } from 'react';
import { SettingsNotices } from '../settings/SettingsNotices';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Switch, ViewHeader, asList } from '../components/ui';
import { KeyRecorder } from '../components/KeyRecorder';
import {
  announced, dictationSingleKeys, holdModeRefusal, useSettings, type Preferences,
} from '../settings/HotkeySettingsProvider';
import { AI_SERVICE_CARD_ID, AiServiceCard } from '../settings/AiServiceCard';
import { LocalModelsCard } from '../settings/LocalModelsCard';
import { listen } from '../framework/bridge';
import {
  getRemoteInputStatus, listMicrophoneDevices, regenerateRemotePin, setDictationHotkey,
  startMicrophoneLevelMonitor, stopMicrophoneLevelMonitor,
} from '../lib/commands';
import type { ResultOf } from '../lib/contract';
import { viewError } from '../lib/friendlyError';
import type { ShortcutBinding } from '../lib/keys';
import { applyTheme, currentTheme } from '../lib/theme';
import { PHONE_LOCALES, type PhoneLocale } from '../lib/storage';

interface Microphone {
  name: string;
  isDefault?: boolean;
}

const SWITCHES: Array<[string, string]> = [
  ['showCapsule', '显示胶囊'],
  ['muteDuringRecording', '录音时静音其他声音'],
  ['audioCueOnRecord', '开始录音时提示音'],
  ['streamingInsert', '边说边填入'],
  ['streamingInsertSaveClipboard', '边说边填入时保留剪贴板'],
  ['restoreClipboardAfterPaste', '粘贴后恢复剪贴板'],
  ['windowsShowWordlarkInKeyboardList', '在键盘列表中显示青禾输入法'],
  ['allowNonTsfInsertionFallback', '输入法不可用时改用其他方式填入'],
  ['startMinimized', '启动时不显示主界面'],
  ['autoUpdateCheck', '自动检查更新'],
];

const CHOICES: Array<[string, string, Array<[string, string]>]> = [
  ['pasteShortcut', '粘贴快捷键', [['ctrlV', 'Ctrl+V'], ['ctrlShiftV', 'Ctrl+Shift+V'], ['shiftInsert', 'Shift+Insert']]],
  ['windowsInsertionMode', '填入方式', [['tsf', '通过青禾输入法填入'], ['sendInput', '模拟键盘逐字输入'], ['paste', '复制后粘贴']]],
  ['windowsSendInputNewlineMode', '换行方式', [['enter', '回车键'], ['shiftEnter', 'Shift+回车键'], ['crLf', '回车加换行（兼容老式程序）']]],
];

function MicrophoneChoice({ prefs, set }: { prefs: Preferences | null; set: (key: string, value: unknown) => void }) {
  const [devices, setDevices] = useState<Microphone[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [level, setLevel] = useState<number | null>(null);
  const [open, setOpen] = useState(false);
  const load = () =>
    listMicrophoneDevices()
      .then((d) => {
        setDevices(asList<Microphone>(d));
        setError(null);
      })
      .catch((err) => setError(viewError(err, true)));
  useEffect(() => {
    void load();
    const stops: Array<() => void> = [];
    void listen('microphone:devices-changed', () => void load()).then((u) => stops.push(u));
    void listen<{ level: number | null }>('microphone:level', (e) => setLevel(e.payload?.level ?? null)).then((u) => stops.push(u));
    return () => stops.forEach((s) => s());
  }, []);
  const current = String(prefs?.microphoneDeviceName ?? '');
  return (
    <div className="wl-row">
      <label>
        麦克风
        <select
          aria-label="麦克风"
          value={current}
          disabled={!prefs}
          onFocus={() => {
            setOpen(true);
            startMicrophoneLevelMonitor({ deviceName: current }).catch((err) => setError(viewError(err, true)));
          }}
          onBlur={() => {
            setOpen(false);
            setLevel(null);
            stopMicrophoneLevelMonitor().catch(() => undefined);
          }}
          onChange={(e) => set('microphoneDeviceName', e.target.value)}
        >
          <option value="">系统默认</option>
          {devices.map((d) => (
            <option key={d.name} value={d.name}>{d.name}{d.isDefault ? '（默认）' : ''}</option>
          ))}
        </select>
      </label>
      {open && <meter min={0} max={1} value={level ?? 0} aria-label="音量" />}
      <ErrorLine text={error} />
    </div>
  );
}

const PHONE_LANGUAGE_NAMES: Record<PhoneLocale, string> = {
  'zh-CN': '简体中文', 'zh-TW': '繁體中文', en: 'English', ja: '日本語', ko: '한국어',
};

/**
 * The record a choice of the settings page writes. The insertion mode travels with its keystroke-only flag, which
 * the program reconciles at load: "tsf" stays only while the flag is off.
 */
export function withChoice(prefs: Preferences, key: string, value: unknown): Preferences {
  if (key === 'windowsInsertionMode') return { ...prefs, windowsInsertionMode: value, windowsSendInputInsertionOnly: value === 'sendInput' };
  return { ...prefs, [key]: value };
}

// The phone's remote input: the switch and the port (saved with the settings, which restart the server), and what
// the running server shows: the addresses to open on the phone and the pairing code.
function RemoteInputCard({ prefs, set }: { prefs: Preferences | null; set: (key: string, value: unknown) => void }) {
  const [status, setStatus] = useState<ResultOf<'get_remote_input_status'> | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Said once by the program when a device kept trying wrong PINs; a new PIN lets phones pair again.
  const [pairingStopped, setPairingStopped] = useState<string | null>(null);
  const [port, setPort] = useState('');
  const load = () =>
    getRemoteInputStatus()
      .then((s) => {
        setStatus(s);
        setError(null);
      })
      .catch((err) => setError(viewError(err, true)));
  useEffect(() => {
    void load();
    const stops: Array<() => void> = [];
    void listen('remote-input:running', () => void load()).then((u) => stops.push(u));
    void listen<{ reason: string; port: number }>('remote-input:error', (e) => {
      const reason = e.payload?.reason ?? '';
      setError(reason === 'port-in-use' ? `端口 ${e.payload?.port} 已被占用，请换一个端口。` : `手机远程输入未能启动：${reason}`);
      void load();
    }).then((u) => stops.push(u));
    void listen<{ message: string }>('remote-input:pairing-stopped', (e) =>
      setPairingStopped(e.payload?.message ?? null),
    ).then((u) => stops.push(u));
    return () => stops.forEach((s) => s());
  }, []);
  useEffect(() => {
    if (prefs) setPort(String(prefs.remoteInputPort ?? 8443));
  }, [prefs?.remoteInputPort]);
  const savePort = () => {
    const value = Number(port);
    if (!Number.isInteger(value) || value < 1 || value > 65535) {
      setError('端口须为 1 到 65535 之间的整数。');
      return;
    }
    if (value !== prefs?.remoteInputPort) set('remoteInputPort', value);
  };
  return (
    <Card title="手机远程输入">
      <Switch label="允许手机远程输入" checked={Boolean(prefs?.remoteInputEnabled)} disabled={!prefs} onChange={(v) => set('remoteInputEnabled', v)} />
      <label className="wl-row">
        端口
        <input aria-label="端口" inputMode="numeric" value={port} disabled={!prefs} onChange={(e) => setPort(e.target.value)} onBlur={savePort} />
      </label>
      <div className="wl-row" data-testid="remote-input-state">
        {status?.running ? '已开启' : '未开启'}
        {status?.running && status.urls.length === 0 && <span className="wl-muted">（本机没有局域网地址）</span>}
      </div>
      {status?.running && (
        <ul aria-label="手机打开的地址">
          {status.urls.map((url) => (
            <li key={url}>{url}</li>
          ))}
        </ul>
      )}
      <div className="wl-row">
        配对码 <strong aria-label="配对码">{status?.pin || '——'}</strong>
        <button
          type="button"
          onClick={() =>
            regenerateRemotePin()
              .then(() => {
                setPairingStopped(null);
                return load();
              })
              .catch((err) => setError(viewError(err, true)))
          }
        >
          重新生成配对码
        </button>
      </div>
      <label className="wl-row">
        手机页面语言
        <select
          aria-label="手机页面语言"
          value={String(prefs?.remoteInputLocale ?? 'zh-CN')}
          disabled={!prefs}
          onChange={(e) => set('remoteInputLocale', e.target.value as PhoneLocale)}
        >
          {PHONE_LOCALES.map((value) => (
            <option key={value} value={value}>{PHONE_LANGUAGE_NAMES[value]}</option>
          ))}
        </select>
      </label>
      <ErrorLine text={pairingStopped} />
      <ErrorLine text={error} />
    </Card>
  );
}

/**
 * Brings the card with the id into view and its first control into focus. The cards above it fill in as their
 * answers come and push it down: it is brought back into view each time, until the user moves the page or a few
 * seconds went by.
 */
export function useBroughtIntoView(id: string | null) {
  useEffect(() => {
    const card = id ? document.getElementById(id) : null;
    if (!card) return undefined;
    const bring = () => card.scrollIntoView({ block: 'start' });
    bring();
    card.querySelector<HTMLElement>('select, input, button')?.focus({ preventScroll: true });
    const observer = new ResizeObserver(bring);
    const view = card.closest('.wl-view');
    if (view) observer.observe(view);
    const moves = ['wheel', 'pointerdown', 'keydown', 'touchstart'];
    const stop = () => {
      observer.disconnect();
      moves.forEach((e) => window.removeEventListener(e, stop, true));
    };
    moves.forEach((e) => window.addEventListener(e, stop, true));
    const timer = setTimeout(stop, 3000);
    return () => {
      clearTimeout(timer);
      stop();
    };
  }, [id]);
}

export function SettingsView({ section }: ViewProps) {
  const { prefs, update, reload, loadError, saveError } = useSettings();
  useBroughtIntoView(section === 'ai-service' ? AI_SERVICE_CARD_ID : null);
  const set = (key: string, value: unknown) => update((p) => withChoice(p, key, value)).catch(() => undefined);
  const hotkey = (prefs?.hotkey ?? {}) as Record<string, unknown>;
  const dictation = prefs?.dictationHotkey as ShortcutBinding | undefined;
  const [modeError, setModeError] = useState<string | null>(null);
  const [theme, setTheme] = useState<string>(() => String(prefs?.themeMode ?? currentTheme()));
  useEffect(() => {
    if (prefs?.themeMode) setTheme(String(prefs.themeMode));
  }, [prefs?.themeMode]);
  // A refusal speaks of the chord it was given: a new chord clears it.
  useEffect(() => setModeError(null), [JSON.stringify(dictation ?? null)]);
  const chooseMode = (mode: string) => {
    const refusal = mode === 'hold' ? holdModeRefusal(dictation) : null;
    setModeError(refusal);
    if (!refusal) void set('hotkey', { ...hotkey, mode });
  };
  return (
    <div className="wl-view" data-view="settings">
      <ViewHeader title="基础设置" />
      <ErrorLine text={loadError ? viewError(loadError, true) : saveError ? viewError(saveError, false) : null} />
      <SettingsNotices />
      <Card title="语音输入">
        <KeyRecorder
          label="语音输入快捷键"
          value={dictation}
          onSave={async (binding) => {
            if (hotkey.mode === 'hold') {
              const refusal = holdModeRefusal(binding);
              if (refusal) throw new Error(refusal);
            }
            await announced(() => setDictationHotkey({ binding }));
            await reload();
          }}
          singleKeys={dictationSingleKeys(hotkey.mode)}
        />
        <div className="wl-row">
          {[['toggle', '按一下开始，再按一下结束'], ['hold', '按住说话']].map(([mode, label]) => (
            <label key={mode} className="wl-radio">
              <input type="radio" name="hotkey-mode" checked={(hotkey.mode ?? 'toggle') === mode} disabled={!prefs} onChange={() => chooseMode(mode)} />
              {label}
            </label>
          ))}
        </div>
        <ErrorLine text={modeError} />
      <MicrophoneChoice prefs={prefs} set={set} />
      </Card>
      <Card title="填入和启动">
        <div className="wl-switch-list">
          {SWITCHES.map(([key, label]) => (
            <Switch key={key} label={label} checked={Boolean(prefs?.[key])} disabled={!prefs} onChange={(v) => set(key, v)} />
          ))}
        </div>
        {CHOICES.map(([key, label, options]) => (
          <label key={key} className="wl-row">
            {label}
            <select aria-label={label} value={String(prefs?.[key] ?? options[0][0])} disabled={!prefs} onChange={(e) => set(key, e.target.value)}>
              {options.map(([value, text]) => (
                <option key={value} value={value}>{text}</option>
              ))}
            </select>
          </label>
        ))}
      </Card>
      <RemoteInputCard prefs={prefs} set={set} />
      <Card title="外观">
        {[['system', '跟随系统'], ['light', '浅色'], ['dark', '深色']].map(([value, label]) => (
          <label key={value} className="wl-radio">
            <input
              type="radio"
              name="theme"
              checked={theme === value}
              onChange={() => {
                applyTheme(value as 'system' | 'light' | 'dark');
                setTheme(value);
                void set('themeMode', value);
              }}
            />
            {label}
          </label>
        ))}
      </Card>
      <AiServiceCard />
      <LocalModelsCard />
    </div>
  );
}
