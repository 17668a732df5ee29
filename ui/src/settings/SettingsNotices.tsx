// What the program changed on its own in the stored settings when it started (a chord it cannot keep), told to
// the user once: shown until the program has taken 知道了 and forgotten the notices. A window closed or reloaded
// before that finds them again.
import { useEffect, useState } from 'react';
import { dismissSettingsNotices, getSettingsNotices } from '../lib/commands';
import { bindingLabel, type ShortcutBinding } from '../lib/keys';

interface SettingsNotice {
  kind?: unknown;
  before?: unknown;
}

function chordOf(value: unknown): ShortcutBinding | null {
  const b = value as ShortcutBinding | null;
  return b && typeof b.primary === 'string' && Array.isArray(b.modifiers) ? b : null;
}

/** The sentence of one notice: what was changed and why; null for a kind this page does not know. */
export function settingsNoticeText(notice: SettingsNotice): string | null {
  const before = chordOf(notice.before);
  const was = before ? `“${bindingLabel(before)}”` : '';
  if (notice.kind === 'holdHotkeyReset')
    return (
      `按住说话不能用单独的修饰键或 Ctrl+S，所以启动时已把语音输入快捷键${was}改回“Ctrl + S”，` +
      '方式改为“按一下开始，再按一下结束”。想继续按住说话，请在基础设置里录一个组合键（如 Ctrl+Alt+D）或 F8，再选“按住说话”。'
    );
  if (notice.kind === 'clipboardReplyHotkeyReset')
    return `剪贴板聊天回复的快捷键${was}和粘贴快捷键相同，会挡住粘贴，所以启动时已改回“Ctrl + Shift + Y”。可以在快捷键页换一个。`;
  return null;
}

export function SettingsNotices() {
  // Null until the program answered.
  const [texts, setTexts] = useState<string[] | null>(null);
  const [dismissing, setDismissing] = useState(false);
  useEffect(() => {
    let live = true;
    getSettingsNotices()
      .then((list) => {
        if (!live || !Array.isArray(list)) return;
        setTexts((list as SettingsNotice[]).map(settingsNoticeText).filter((t): t is string => Boolean(t)));
      })
      .catch((err) => {
        console.warn('[settings] notices unavailable', err);
        if (live) setTexts([]);
      });
    return () => {
      live = false;
    };
  }, []);
  if (texts === null) return null;
  // Marks that the program was asked and had nothing to tell.
  if (texts.length === 0) return <span hidden data-settings-notices="none" />;
  return (
    <div className="wl-notice" role="status" data-testid="settings-notices">
      {texts.map((text) => (
        <p key={text}>{text}</p>
      ))}
      <button
        disabled={dismissing}
        onClick={() => {
          setDismissing(true);
          dismissSettingsNotices()
            .then(() => setTexts([]))
            .catch((err) => {
              console.warn('[settings] dismissing the notices failed', err);
              setDismissing(false);
            });
        }}
      >
        知道了
      </button>
    </div>
  );
}
