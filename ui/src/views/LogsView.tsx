import { useEffect, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Needs, Notice, Switch, ViewHeader, asList } from '../components/ui';
import { openFileDialog, saveFileDialog } from '../framework/bridge';
import type { EventPayload } from '../lib/contract';
import { announced, useSettings, type Preferences } from '../settings/HotkeySettingsProvider';
import { exportErrorLog, onEvent, wechatBridgeConfigure, wechatBridgeGetStatus, wechatBridgeRecentMessages } from '../lib/commands';
import { MISSING_FEATURE, isMissingCommand, viewError } from '../lib/friendlyError';
import { errorLogFileName } from '../lib/format';

type BridgeStatus = EventPayload<'wechat-bridge:status'>;
type BridgeMessage = EventPayload<'wechat-bridge:message'>;

/** A bridge message's time as local time; the chat tools write seconds or milliseconds since 1970. */
export function bridgeTime(timestamp: number | null | undefined): string {
  if (!timestamp || !Number.isFinite(timestamp) || timestamp <= 0) return '时间未知';
  const date = new Date(timestamp < 1e12 ? timestamp * 1000 : timestamp);
  return date.toLocaleString('zh-CN', { hour12: false });
}

export const TERMS_VERSION = '2026-07-04';
const TERMS: Array<[string, string]> = [
  ['1. 产品用途', '本软件帮助医美咨询人员把口述内容整理成文字，并填入当前使用的输入框，供本人检查后发送。'],
  ['2. 优化与生成边界', 'AI 优化和生成的内容只是草稿，可能有遗漏或偏差；发送前请由使用者本人核对。软件不会替你自动发送消息。'],
  ['3. 医美内容边界', '生成内容不构成诊断、治疗方案或疗效承诺；涉及医疗判断的内容须以执业医生的面诊意见为准。'],
  ['4. 看脸建议边界', '看脸建议仅根据图片给出沟通参考，不是医学评估；请在取得客户同意后使用客户照片。'],
  ['5. 价格、医生和活动资料', '价格、医生资质和活动信息以机构最新资料为准，请定期在业务资料中更新，避免向客户传达过期信息。'],
  ['6. 数据与隐私', '录音、历史和业务资料默认保存在本机；登录账号后，业务资料和用量记录会同步到账号服务。请勿录入与工作无关的敏感个人信息。'],
  ['7. 禁止用途', '不得用于虚假宣传、诱导消费、骚扰客户，或任何违反法律法规和平台规则的用途。'],
  ['8. 使用者责任', '使用者对发送出去的内容负责，并应遵守所在机构的合规要求。'],
  ['9. 联系开发者', '使用中遇到问题或有建议，请通过“关于”页面中的联系方式告诉我们。'],
];

function WechatBridge() {
  const [status, setStatus] = useState<BridgeStatus | null>(null);
  const [messages, setMessages] = useState<BridgeMessage[]>([]);
  const [path, setPath] = useState<string>('');
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => {
    wechatBridgeGetStatus()
      .then((s) => {
        const status = (s as BridgeStatus) ?? null;
        setStatus(status);
        setPath(String(status?.config?.jsonlPath ?? ''));
      })
      .catch((err) => setError(viewError(err, false)));
    wechatBridgeRecentMessages()
      .then((m) => setMessages(asList<BridgeMessage>(m, 'messages')))
      .catch(() => undefined);
    const stops: Array<() => void> = [];
    void onEvent('wechat-bridge:status', (payload) => setStatus(payload ?? null)).then((u) => stops.push(u));
    void onEvent('wechat-bridge:message', (payload) => payload && setMessages((m) => [payload, ...m].slice(0, 50))).then((u) => stops.push(u));
    return () => stops.forEach((s) => s());
  }, []);
  const configure = (enabled: boolean) =>
    announced(() => wechatBridgeConfigure({ enabled, jsonlPath: path || null }))
      .then((s) => {
        if (s && typeof s === 'object') setStatus(s as BridgeStatus);
        setNotice(enabled ? '桥接已启动' : '桥接已停止');
        setError(null);
      })
      .catch((err) => setError(viewError(err, false)));
  return (
    <Card title="微信消息桥接（实验性）">
      <div className="wl-row">
        <input aria-label="消息文件" value={path} readOnly placeholder="选择 .jsonl 或 .ndjson 文件" />
        <button onClick={() => openFileDialog([{ name: 'JSON Lines', extensions: ['jsonl', 'ndjson'] }]).then((p) => p && setPath(p)).catch((err) => setError(viewError(err, false)))}>
          选择文件
        </button>
      </div>
      <Switch label="实时读取" checked={Boolean(status?.config?.enabled ?? status?.running)} onChange={(v) => void configure(v)} />
      <p className="wl-muted">{status?.running ? `运行中 · 已接收 ${status.receivedCount ?? 0} 条` : '未运行'}</p>
      <Notice text={notice} />
      <ErrorLine text={error} />
      <h4>最近消息（仅本机缓存）</h4>
      <ul className="wl-list">
        {messages.map((m, i) => (
          <li key={i} className="wl-list-item">
            <strong>{m.senderName || '未知发送者'}</strong>
            <span>{m.content}</span>
            <span className="wl-muted">{bridgeTime(m.timestamp)}</span>
          </li>
        ))}
      </ul>
    </Card>
  );
}

/** The sentence said when the field is emptied: empty keeps every recording. */
export const NO_RECORDING_LIMIT = '最多保留：不限（留空表示不限条数），已保存';

/**
 * What the recordings field keeps of a typed text: empty is no limit (which is said), a number is rounded into
 * 1..200. `note` says what was kept when that is not what was typed; undefined when the text is no number.
 */
export function keptRecordingCount(typed: string): { value: number | null; note: string | null } | undefined {
  const raw = typed.trim();
  if (raw === '') return { value: null, note: NO_RECORDING_LIMIT };
  const n = Number(raw);
  if (!Number.isFinite(n)) return undefined;
  const value = Math.min(200, Math.max(1, Math.round(n)));
  return { value, note: value === n ? null : `最多保留 ${value} 条，已保存` };
}

export function LogsView(_: ViewProps) {
  const { prefs, update, saveError } = useSettings();
  const [exportState, setExportState] = useState<string | null>(null);
  const max = prefs?.audioRecordingMaxEntries;
  return (
    <div className="wl-view" data-view="logs">
      <ViewHeader title="日志和条款" />
      <ErrorLine text={saveError ? viewError(saveError, false) : null} />
      <WechatBridge />
      <Card title="调试">
        <Switch label="保留录音用于排查问题" checked={Boolean(prefs?.recordAudioForDebug)} disabled={!prefs} onChange={(v) => void update((p) => ({ ...p, recordAudioForDebug: v })).catch(() => undefined)} />
        <label className="wl-row">
          最多保留
          <input
            type="number"
            aria-label="最多保留录音条数"
            min={1}
            max={200}
            placeholder="不限"
            disabled={!prefs}
            defaultValue={max == null ? '' : String(max)}
            key={String(max)}
            onBlur={(e) => {
              const kept = keptRecordingCount(e.target.value);
              if (kept === undefined) {
                e.target.value = max == null ? '' : String(max);
                return;
              }
              // The field shows what is kept, which is said when it differs from what was typed.
              e.target.value = kept.value === null ? '' : String(kept.value);
              const change = (p: Preferences) => ({ ...p, audioRecordingMaxEntries: kept.value });
              void update(change, kept.note ?? undefined).catch(() => undefined);
            }}
          />
          条
          <span className="wl-muted">（留空表示不限）</span>
        </label>
        <div className="wl-row">
          <Needs command={exportErrorLog}>
          <button
            onClick={async () => {
              try {
                const target = await saveFileDialog(errorLogFileName(new Date()));
                if (!target) return;
                await exportErrorLog({ targetPath: target });
                setExportState('已保存');
              } catch (err) {
                console.warn('[logs] export failed', err);
                setExportState(isMissingCommand(err) ? MISSING_FEATURE : '导出失败');
              }
            }}
          >
            导出错误日志
          </button>
          </Needs>
          {exportState && <span className={exportState === '已保存' ? 'wl-notice' : 'wl-error-text'}>{exportState}</span>}
        </div>
      </Card>
      <Card title="用户条款" actions={<span className="wl-muted">版本 {TERMS_VERSION}</span>}>
        {TERMS.map(([title, body]) => (
          <section key={title}>
            <h4>{title}</h4>
            <p>{body}</p>
          </section>
        ))}
      </Card>
    </div>
  );
}
