import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, ViewHeader } from '../components/ui';
import { useSettings } from '../settings/HotkeySettingsProvider';
import { viewError } from '../lib/friendlyError';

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
