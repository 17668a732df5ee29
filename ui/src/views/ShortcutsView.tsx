import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Switch, ViewHeader } from '../components/ui';
import { KeyRecorder } from '../components/KeyRecorder';
import { useSettings } from '../settings/HotkeySettingsProvider';
import { setDictationHotkey, setOpenAppHotkey } from '../lib/commands';
import { viewError } from '../lib/friendlyError';
import type { ShortcutBinding } from '../lib/keys';

export function ShortcutsView(_: ViewProps) {
  const { prefs, update, reload, loadError, saveError } = useSettings();
  const hotkey = (prefs?.hotkey ?? {}) as { mode?: string };
  const modeSuffix = hotkey.mode === 'hold' ? '（按住说话）' : '（按一下开始，再按一下结束）';
  const toggle = (key: string, on: boolean, fallback: ShortcutBinding | null) =>
    update((p) => ({ ...p, [key]: on ? ((p[key] as ShortcutBinding | null) ?? fallback) : null })).catch(() => undefined);
  const saveWith = (command: (args: Record<string, unknown>) => Promise<unknown>) => async (binding: ShortcutBinding) => {
    await command({ binding });
    await reload();
  };
  const saveField = (key: string) => (binding: ShortcutBinding) => update((p) => ({ ...p, [key]: binding }));
  return (
    <div className="wl-view" data-view="shortcuts">
      <ViewHeader title="快捷键" />
      <ErrorLine text={loadError ? viewError(loadError, true) : saveError ? viewError(saveError, true) : null} />
      <Card title={`语音输入 ${modeSuffix}`}>
        <KeyRecorder label="语音输入" value={prefs?.dictationHotkey as ShortcutBinding | undefined} onSave={saveWith(setDictationHotkey)} />
      </Card>
      <Card title="找回胶囊 / 打开软件">
        <p className="wl-muted">录音中按此键会把胶囊重新带到最前；空闲时打开软件主界面。</p>
        <Switch label="启用" checked={Boolean(prefs?.openAppHotkey)} disabled={!prefs} onChange={(on) => void toggle('openAppHotkey', on, { primary: 'O', modifiers: ['ctrl', 'alt'] })} />
        <KeyRecorder label="找回胶囊 / 打开软件" value={prefs?.openAppHotkey as ShortcutBinding | undefined} onSave={saveWith(setOpenAppHotkey)} />
      </Card>
      <Card title="剪贴板聊天回复">
        <p className="wl-muted">复制微信聊天记录后按此键，后端生成回复并填入当前输入框，不会自动发送；计入 AI 用量。</p>
        <Switch label="启用" checked={Boolean(prefs?.clipboardReplyHotkey)} disabled={!prefs} onChange={(on) => void toggle('clipboardReplyHotkey', on, { primary: 'Y', modifiers: ['ctrl', 'shift'] })} />
        <KeyRecorder label="剪贴板聊天回复" value={prefs?.clipboardReplyHotkey as ShortcutBinding | undefined} onSave={saveField('clipboardReplyHotkey')} />
      </Card>
    </div>
  );
}
