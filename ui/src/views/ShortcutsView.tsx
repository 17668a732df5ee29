import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Switch, ViewHeader } from '../components/ui';
import { KeyRecorder } from '../components/KeyRecorder';
import {
  announced, dictationSingleKeys, holdModeRefusal, useSettings, type Preferences,
} from '../settings/HotkeySettingsProvider';
import { setDictationHotkey, setOpenAppHotkey } from '../lib/commands';
import { viewError } from '../lib/friendlyError';
import type { ShortcutBinding } from '../lib/keys';

/** The chords the program starts with, given back when a hotkey is switched on with no earlier chord to restore. */
export const DEFAULT_CHORDS: Record<string, ShortcutBinding> = {
  openAppHotkey: { primary: 'O', modifiers: ['ctrl', 'shift'] },
  clipboardReplyHotkey: { primary: 'Y', modifiers: ['ctrl', 'shift'] },
};

/**
 * The record after a hotkey's switch: off keeps the chord it had in the settings (`<key>Kept`) and clears it; on
 * gives back the kept chord, else the program's default.
 */
export function switchedHotkey(prefs: Preferences, key: string, on: boolean): Preferences {
  const current = prefs[key] as ShortcutBinding | null | undefined;
  const keptKey = `${key}Kept`;
  if (!on) return { ...prefs, [key]: null, [keptKey]: current ?? prefs[keptKey] ?? null };
  const kept = prefs[keptKey] as ShortcutBinding | null | undefined;
  return { ...prefs, [key]: current ?? kept ?? DEFAULT_CHORDS[key], [keptKey]: null };
}

export function ShortcutsView(_: ViewProps) {
  const { prefs, update, reload, loadError, saveError } = useSettings();
  const hotkey = (prefs?.hotkey ?? {}) as { mode?: string };
  const modeSuffix = hotkey.mode === 'hold' ? '（按住说话）' : '（按一下开始，再按一下结束）';
  const toggle = (key: string, on: boolean) => update((p) => switchedHotkey(p, key, on)).catch(() => undefined);
  const saveWith = (command: (args: Record<string, unknown>) => Promise<unknown>) => async (binding: ShortcutBinding) => {
    await announced(() => command({ binding }));
    await reload();
  };
  const saveDictation = async (binding: ShortcutBinding) => {
    const refusal = hotkey.mode === 'hold' ? holdModeRefusal(binding) : null;
    if (refusal) throw new Error(refusal);
    await saveWith(setDictationHotkey)(binding);
  };
  // A refused save is shown once, in the view's error line (and in the toast), not again under the recorder.
  const saveField = (key: string) => (binding: ShortcutBinding) => update((p) => ({ ...p, [key]: binding })).catch(() => undefined);
  return (
    <div className="wl-view" data-view="shortcuts">
      <ViewHeader title="快捷键" />
      <ErrorLine text={loadError ? viewError(loadError, true) : saveError ? viewError(saveError, false) : null} />
      <Card title={`语音输入 ${modeSuffix}`}>
        <KeyRecorder
          label="语音输入"
          value={prefs?.dictationHotkey as ShortcutBinding | undefined}
          onSave={saveDictation}
          singleKeys={dictationSingleKeys(hotkey.mode)}
        />
      </Card>
      <Card title="找回胶囊 / 打开软件">
        <p className="wl-muted">录音中按此键会把胶囊重新带到最前；空闲时打开软件主界面。</p>
        <Switch label="启用" item="找回胶囊 / 打开软件" checked={Boolean(prefs?.openAppHotkey)} disabled={!prefs} onChange={(on) => void toggle('openAppHotkey', on)} />
        <KeyRecorder label="找回胶囊 / 打开软件" value={prefs?.openAppHotkey as ShortcutBinding | undefined} onSave={saveWith(setOpenAppHotkey)} />
      </Card>
      <Card title="剪贴板聊天回复">
        <p className="wl-muted">复制微信聊天记录后按此键，后端生成回复并填入当前输入框，不会自动发送；计入 AI 用量。</p>
        <Switch label="启用" item="剪贴板聊天回复" checked={Boolean(prefs?.clipboardReplyHotkey)} disabled={!prefs} onChange={(on) => void toggle('clipboardReplyHotkey', on)} />
        <KeyRecorder label="剪贴板聊天回复" value={prefs?.clipboardReplyHotkey as ShortcutBinding | undefined} onSave={saveField('clipboardReplyHotkey')} />
      </Card>
    </div>
  );
}
