import { useEffect, useRef, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Notice, ViewHeader, useAction, useLoad } from '../components/ui';
import { announceSave, useSettings } from '../settings/HotkeySettingsProvider';
import { viewError } from '../lib/friendlyError';
import {
  getLuchuanContextStatus,
  onEvent,
  retryClipboardReplyInsertion,
  startChatScreenshotReply,
  startClipboardAutoReply,
  startClipboardImageReply,
  startClipboardTextReply,
} from '../lib/commands';
import type { EventPayload } from '../lib/contract';

type LuchuanStatus = { connected?: boolean; message?: string; customerCount?: number };

/** How a started reply stands, as the view shows it: under way, ended with a result, or ended with a failure. */
export interface ReplyProgress {
  phase: 'running' | 'done' | 'failed';
  text: string;
  /** A working state of this task was seen (a return to idle before it belongs to an earlier task). */
  working?: boolean;
}

/**
 * The next standing of a started reply after one "capsule:state": a working state shows its message, done shows
 * the result, error the failure, cancelled and a return to idle end it. Null when the payload changes nothing.
 */
export function followReply(current: ReplyProgress, payload: EventPayload<'capsule:state'> | null | undefined): ReplyProgress | null {
  if (current.phase !== 'running' || !payload) return null;
  const message = typeof payload.message === 'string' && payload.message.trim() ? payload.message : null;
  switch (payload.state) {
    case 'recording':
    case 'transcribing':
    case 'polishing':
      return { phase: 'running', text: message ?? current.text, working: true };
    case 'done':
      return { phase: 'done', text: message ?? '回复已填入当前输入框（未发送），请检查后再发送。' };
    case 'error':
      return { phase: 'failed', text: message ?? '回复没有生成，请重试。' };
    case 'cancelled':
      return { phase: 'failed', text: '已取消。' };
    case 'idle':
      return current.working ? { phase: 'done', text: '已结束。' } : null;
    default:
      return null;
  }
}

type Action = { label: string; start: () => Promise<unknown>; started?: string; success?: string };

/** The chat-reply assistant's actions: a reply from the clipboard or a screenshot, and filling a kept reply again. */
function ReplyActions() {
  const { busy, error, notice, run, setError, setNotice } = useAction();
  const [progress, setProgress] = useState<ReplyProgress | null>(null);
  const stopFollowing = useRef<(() => void) | null>(null);
  const luchuan = useLoad(() => getLuchuanContextStatus() as Promise<LuchuanStatus>);
  useEffect(() => () => stopFollowing.current?.(), []);
  const actions: Action[] = [
    { label: '读取剪贴板回复', start: () => startClipboardAutoReply(), started: '正在读取剪贴板…' },
    { label: '复制文字回复', start: () => startClipboardTextReply(), started: '正在读取剪贴板…' },
    { label: '复制图片回复', start: () => startClipboardImageReply(), started: '正在读取剪贴板…' },
    { label: '聊天截图', start: () => startChatScreenshotReply(), started: '请框选聊天区域，截图会自动识别。' },
    { label: '再次填入', start: () => retryClipboardReplyInsertion(), success: '回复已再次填入（未发送）' },
  ];
  // A start command answers at once; the task goes on in the program and reports through "capsule:state", which
  // the view follows from before the start until the task ends.
  const startFollowed = async (action: Action) => {
    stopFollowing.current?.();
    setError(null);
    setNotice(null);
    let state: ReplyProgress = { phase: 'running', text: action.started ?? '' };
    setProgress(state);
    const stop = await onEvent('capsule:state', (payload) => {
      const next = followReply(state, payload);
      if (!next) return;
      state = next;
      setProgress(next);
      if (next.phase !== 'running') stopFollowing.current?.();
    });
    stopFollowing.current = () => {
      stop();
      stopFollowing.current = null;
    };
    try {
      await action.start();
    } catch (err) {
      stopFollowing.current?.();
      setProgress({ phase: 'failed', text: viewError(err, false) });
    }
  };
  const waiting = progress?.phase === 'running';
  return (
    <Card title="聊天回复助手">
      <p className="wl-muted">先在聊天窗口复制客户消息或截图，再点按钮；回复草稿会填入当前输入框，由你确认后再发送。</p>
      <div className="wl-row" data-reply-actions="1">
        {actions.map((action) => (
          <button
            key={action.label}
            disabled={busy}
            onClick={() => {
              if (action.started !== undefined) void startFollowed(action);
              else {
                setProgress(null);
                void run(action.start, { success: action.success });
              }
            }}
          >
            {action.label}
          </button>
        ))}
      </div>
      <div data-reply-feedback="1" data-reply-phase={progress?.phase ?? ''}>
        <ErrorLine text={error ?? (progress?.phase === 'failed' ? progress.text : null)} />
        <Notice text={notice ?? (progress?.phase === 'done' ? progress.text : null)} />
        {waiting && progress.text && <p className="wl-muted" role="status">{progress.text}</p>}
      </div>
      <p className="wl-muted" data-luchuan-status={luchuan.data?.connected ? 'connected' : 'missing'}>
        {luchuan.error ?? luchuan.data?.message ?? '正在检查鹭川客户库…'}
      </p>
    </Card>
  );
}

const DEFAULT_EMOJI = '😊,😄,✨,💗,👍,🙌,🌸,😉,🤝,💪,❤️,🥰';

/**
 * What the program keeps of a typed emoji list: the pieces between white space and commas, at most 24, joined
 * with ","; none at all gives the default list. `note` says so when that is not what was typed.
 */
export function keptEmojiPool(typed: string): { pool: string; note: string | null } {
  const pieces = typed.split(/[\s,，]+/u).filter(Boolean);
  if (pieces.length === 0) return { pool: DEFAULT_EMOJI, note: '可用表情不能为空，已恢复默认表情' };
  return { pool: pieces.slice(0, 24).join(','), note: pieces.length > 24 ? '最多保留 24 个表情' : null };
}

export function ReplySettingsView(_: ViewProps) {
  const { prefs, update, loadError, saveError } = useSettings();
  const set = (key: string, value: unknown) => update((p) => ({ ...p, [key]: value })).catch(() => undefined);
  const address = String(prefs?.replyAddressPreference ?? 'auto');
  const emoji = Number(prefs?.emojiProbabilityPercent ?? 0);
  const chars = Math.min(500, Math.max(40, Number(prefs?.replyMaxChars ?? 120)));
  return (
    <div className="wl-view" data-view="reply">
      <ViewHeader title="回复设置" />
      <ErrorLine text={loadError ? viewError(loadError, true) : saveError ? viewError(saveError, false) : null} />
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
        <input
          aria-label="可用表情"
          defaultValue={String(prefs?.emojiPool ?? DEFAULT_EMOJI)}
          key={String(prefs?.emojiPool ?? '')}
          disabled={!prefs}
          onBlur={(e) => {
            const current = String(prefs?.emojiPool ?? '');
            if (e.target.value === current) return;
            const kept = keptEmojiPool(e.target.value);
            // The field shows what is kept, which is said when it differs from what was typed.
            e.target.value = kept.pool;
            if (kept.pool === current) {
              if (kept.note) announceSave({ state: 'success', message: `${kept.note}，没有改动` });
              return;
            }
            const saved = kept.note ? `${kept.note}，已保存` : undefined;
            void update((p) => ({ ...p, emojiPool: kept.pool }), saved).catch(() => undefined);
          }}
        />
      </Card>
      <Card title="单条字数">
        <input type="range" aria-label="单条字数" min={40} max={300} step={10} value={Math.min(300, chars)} disabled={!prefs} onChange={(e) => set('replyMaxChars', Math.min(500, Math.max(40, Number(e.target.value))))} />
        <span>{chars}</span>
        <p className="wl-muted">用来约束微信单条回复长度；口播稿和小红书笔记会自动放宽。</p>
      </Card>
    </div>
  );
}
