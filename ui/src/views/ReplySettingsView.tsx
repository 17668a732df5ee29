import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Notice, ViewHeader, useAction, useLoad } from '../components/ui';
import { useSettings } from '../settings/HotkeySettingsProvider';
import { viewError } from '../lib/friendlyError';
import {
  getLuchuanContextStatus,
  retryClipboardReplyInsertion,
  startChatScreenshotReply,
  startClipboardAutoReply,
  startClipboardImageReply,
  startClipboardTextReply,
} from '../lib/commands';

type LuchuanStatus = { connected?: boolean; message?: string; customerCount?: number };

/** The chat-reply assistant's actions: a reply from the clipboard or a screenshot, and filling a kept reply again. */
function ReplyActions() {
  const { busy, error, notice, run } = useAction();
  const luchuan = useLoad(() => getLuchuanContextStatus() as Promise<LuchuanStatus>);
  const actions: [string, () => Promise<unknown>, string][] = [
    ['读取剪贴板回复', () => startClipboardAutoReply(), '已开始读取剪贴板，回复会填入当前聊天输入框（不会发送）。'],
    ['复制文字回复', () => startClipboardTextReply(), '已开始根据复制的文字生成回复。'],
    ['复制图片回复', () => startClipboardImageReply(), '已开始识别复制的聊天截图。'],
    ['聊天截图', () => startChatScreenshotReply(), '请框选聊天区域，截图会自动识别。'],
    ['再次填入', () => retryClipboardReplyInsertion(), '回复已再次填入（未发送）'],
  ];
  return (
    <Card title="聊天回复助手">
      <p className="wl-muted">先在聊天窗口复制客户消息或截图，再点按钮；回复草稿会填入当前输入框，由你确认后再发送。</p>
      <div className="wl-row" data-reply-actions="1">
        {actions.map(([label, action, success]) => (
          <button key={label} disabled={busy} onClick={() => void run(action, { success })}>
            {label}
          </button>
        ))}
      </div>
      <div data-reply-feedback="1">
        <ErrorLine text={error} />
        <Notice text={notice} />
      </div>
      <p className="wl-muted" data-luchuan-status={luchuan.data?.connected ? 'connected' : 'missing'}>
        {luchuan.error ?? luchuan.data?.message ?? '正在检查鹭川客户库…'}
      </p>
    </Card>
  );
}

const DEFAULT_EMOJI = '😊,😄,✨,💗,👍,🙌,🌸,😉,🤝,💪,❤️,🥰';

export function ReplySettingsView(_: ViewProps) {
  const { prefs, update, loadError, saveError } = useSettings();
  const set = (key: string, value: unknown) => update((p) => ({ ...p, [key]: value })).catch(() => undefined);
  const address = String(prefs?.replyAddressPreference ?? 'auto');
  const emoji = Number(prefs?.emojiProbabilityPercent ?? 0);
  const chars = Math.min(500, Math.max(40, Number(prefs?.replyMaxChars ?? 120)));
  return (
    <div className="wl-view" data-view="reply">
      <ViewHeader title="回复设置" />
      <ErrorLine text={loadError ? viewError(loadError, true) : saveError ? viewError(saveError, true) : null} />
      <ReplyActions />
      <Card title="称呼偏好">
        {[['auto', '自动判断'], ['ni', '优先用你'], ['nin', '优先用您']].map(([value, label]) => (
          <label key={value} className="wl-radio">
            <input type="radio" name="address" checked={address === value} disabled={!prefs} onChange={() => set('replyAddressPreference', value)} />
            {label}
          </label>
        ))}
      </Card>
      <Card title="表情概率">
        <input type="range" aria-label="表情概率" min={0} max={50} step={5} value={emoji} disabled={!prefs} onChange={(e) => set('emojiProbabilityPercent', Number(e.target.value))} />
        <span>{emoji}%</span>
        <p className="wl-muted">最高 50%。设置为 0 就完全不主动加表情。</p>
      </Card>
      <Card title="可用表情">
        <input aria-label="可用表情" defaultValue={String(prefs?.emojiPool ?? DEFAULT_EMOJI)} key={String(prefs?.emojiPool ?? '')} disabled={!prefs} onBlur={(e) => set('emojiPool', e.target.value)} />
      </Card>
      <Card title="单条字数">
        <input type="range" aria-label="单条字数" min={40} max={300} step={10} value={Math.min(300, chars)} disabled={!prefs} onChange={(e) => set('replyMaxChars', Math.min(500, Math.max(40, Number(e.target.value))))} />
        <span>{chars}</span>
        <p className="wl-muted">用来约束微信单条回复长度；口播稿和小红书笔记会自动放宽。</p>
      </Card>
    </div>
  );
}
