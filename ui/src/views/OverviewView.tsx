import { useEffect, useState } from 'react';
import { SettingsNotices } from '../settings/SettingsNotices';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Needs, ViewHeader, asList, useAction } from '../components/ui';
import { useSettings } from '../settings/HotkeySettingsProvider';
import { useCapsuleState, isWorking, type CapsulePayload } from '../lib/capsuleState';
import {
  cancelDictation, getCredentials, getLuchuanContextStatus, listHistory, listStylePacks, setActiveStylePack,
  showFaceTemplatePicker, startDictation, stopDictation,
} from '../lib/commands';
import { viewError } from '../lib/friendlyError';
import { formatDuration, localTime, modeName } from '../lib/format';
import { bindingLabel, type ShortcutBinding } from '../lib/keys';

interface Mode {
  id: string;
  label: string;
  desc: string;
  pack: string;
}

const MODES: readonly Mode[] = [
  { id: 'fill', label: '填入', desc: '原样填入，不调用 AI', pack: 'builtin.raw' },
  { id: 'polish', label: '优化', desc: 'AI 优化表达，速度较慢', pack: 'builtin.light' },
];

/**
 * The modes 概览 offers: 填入 and 优化, and the active pack as a mode of its own when it is neither (a built-in
 * pack by its mode's name, another by its own name), so that the view shows and starts with what is active.
 */
export function overviewModes(
  activePack: string | undefined,
  packs: ReadonlyArray<{ id?: unknown; name?: unknown }>,
): Mode[] {
  if (!activePack || MODES.some((m) => m.pack === activePack)) return [...MODES];
  const named = packs.find((p) => p.id === activePack)?.name;
  const label = activePack.startsWith('builtin.')
    ? modeName(activePack.slice('builtin.'.length))
    : typeof named === 'string' && named.trim()
      ? named.trim()
      : '当前风格';
  return [...MODES, { id: 'active', label, desc: '当前使用的风格', pack: activePack }];
}

interface HistoryEntry {
  id: string;
  createdAt?: string;
  mode?: string;
  finalText?: string;
  rawTranscript?: string;
}

export function statusText(p: CapsulePayload, elapsed: number, hotkey: string, idleLine: string, filling = false): [string, string?] {
  switch (p.state) {
    case 'recording':
      return ['正在听你说话', `再按 ${hotkey} 或点击主按钮结束。`];
    case 'transcribing':
      if (elapsed >= 60000) return [`语音识别卡住：${formatDuration(elapsed)}`, '本轮语音接口超过 1 分钟未返回，建议取消后重试。'];
      if (elapsed >= 12000) return [`语音识别较慢：${formatDuration(elapsed)}`];
      return ['正在识别语音'];
    case 'polishing':
      if (elapsed >= 60000) return [`AI 处理卡住：${formatDuration(elapsed)}`, '本轮 AI 请求超过 1 分钟未返回，建议取消后重试。'];
      if (elapsed >= 12000) return [`AI 处理较慢：${formatDuration(elapsed)}`];
      return [p.message || (filling ? '正在填入' : '正在优化文字')];
    case 'done':
      return [p.message || '已填入草稿', '请人工检查后再发送。'];
    case 'error':
      return [viewError(p.message, true)];
    default:
      return [idleLine];
  }
}

/** Whether what the view shows now asks the user to sign in first. */
function needsSignIn(error: string | null, payload: CapsulePayload): boolean {
  const said = [error, payload.state === 'error' ? payload.message : null];
  return said.some((text) => typeof text === 'string' && text.includes('请先登录账号'));
}

export function OverviewView({ navigate }: ViewProps) {
  const { prefs, reload } = useSettings();
  const { payload, elapsedMs } = useCapsuleState();
  const action = useAction();
  const [ready, setReady] = useState<{ asr: boolean; llm: boolean } | null>(null);
  const [luchuan, setLuchuan] = useState<{ connected?: boolean; customerCount?: number; message?: string } | null>(null);
  const [latest, setLatest] = useState<HistoryEntry | null | undefined>(undefined);
  const [packs, setPacks] = useState<Array<{ id?: unknown; name?: unknown }>>([]);

  const activePack = prefs?.activeStylePackId;
  const modes = overviewModes(activePack, packs);
  // Until the settings are read no mode is shown as chosen.
  const mode = modes.find((m) => m.pack === activePack) ?? null;
  const hotkey = bindingLabel(prefs?.dictationHotkey as ShortcutBinding | undefined);
  const readLatest = () =>
    listHistory()
      .then((list) => setLatest(asList<HistoryEntry>(list).slice(0, 3)[0] ?? null))
      .catch(() => setLatest(null));

  useEffect(() => {
    if (!activePack || MODES.some((m) => m.pack === activePack)) return;
    listStylePacks()
      .then((list) => setPacks(asList<{ id?: unknown; name?: unknown }>(list)))
      .catch(() => setPacks([]));
  }, [activePack]);

  // A dictation that ended (made here, by the hotkey or from the phone) is the newest entry of the history.
  const ended = payload.state === 'done' || payload.state === 'error' || payload.state === 'cancelled';
  useEffect(() => {
    if (ended) void readLatest();
  }, [ended, payload.elapsedMs]);

  useEffect(() => {
    getCredentials()
      .then((c) => {
        const creds = (c ?? {}) as { asrConfigured?: boolean; llmConfigured?: boolean };
        setReady({ asr: Boolean(creds.asrConfigured), llm: Boolean(creds.llmConfigured) });
      })
      .catch(() => setReady({ asr: false, llm: false }));
    void readLatest();
    const poll = () =>
      getLuchuanContextStatus()
        .then((s) => setLuchuan((s as typeof luchuan) ?? {}))
        .catch((err) => setLuchuan({ connected: false, message: viewError(err, false) }));
    void poll();
    const timer = setInterval(poll, 10000);
    return () => clearInterval(timer);
  }, []);

  const needsLlm = mode?.id !== 'fill';
  const serviceReady = ready && ready.asr && (!needsLlm || ready.llm);
  const idleLine = `点一下开始 ${mode?.label ?? ''}${serviceReady || !ready ? ` · ${hotkey}` : ' · AI 服务未就绪'}`;
  const [line, detail] = statusText(payload, elapsedMs, hotkey, idleLine, mode?.id === 'fill');
  const working = isWorking(payload.state);

  const chooseMode = (pack: string) =>
    action.run(async () => {
      await setActiveStylePack({ id: pack });
      await reload();
    }, { prefix: '切换模式失败：' });

  const startOrStop = () =>
    action.run(async () => {
      if (payload.state === 'recording') {
        await stopDictation();
        return;
      }
      // The dictation uses the active pack as it is: only a mode the user picks changes it.
      await startDictation();
    }, { prefix: payload.state === 'recording' ? '' : '启动录音失败：' });

  return (
    <div className="wl-view" data-view="overview">
      <ViewHeader
        title="青禾智语工作台"
        description="说话后自动填入当前输入框，不自动发送。常规只选填入/优化；开头说“帮我…”会自动生成回复、口播、小红书、看脸建议。"
        actions={
          <>
            <button onClick={() => navigate('account')}>账号</button>
            <button onClick={() => navigate('history')}>历史</button>
            <button onClick={() => navigate('settings')}>设置</button>
          </>
        }
      />
      <SettingsNotices />
      <Card>
        <div className="wl-mode-switch" role="radiogroup" aria-label="模式">
          {modes.map((m) => (
            <button
              key={m.id}
              role="radio"
              aria-checked={m.id === mode?.id}
              className={m.id === mode?.id ? 'wl-selected' : ''}
              onClick={() => m.pack !== activePack && chooseMode(m.pack)}
            >
              <strong>{m.label}</strong>
              <span className="wl-muted">{m.desc}</span>
            </button>
          ))}
        </div>
        <button className="wl-big-button" disabled={working || action.busy} onClick={startOrStop} data-testid="dictation-button">
          {payload.state === 'recording' ? '结束' : '开始说'}
        </button>
        <p className="wl-status-line" data-testid="overview-status" data-state={payload.state} role="status" aria-live="polite">{line}</p>
        {detail && <p className="wl-muted">{detail}</p>}
        {working && (
          <button onClick={() => void action.run(() => cancelDictation(), { friendly: true })}>取消</button>
        )}
        {ready && !serviceReady && payload.state === 'idle' && (
          <p className="wl-muted" data-testid="service-missing">
            {!ready.asr ? '还没有设置语音识别服务。' : '还没有设置 AI 优化用的语言模型；填入模式不需要它。'}
            <button className="wl-link" onClick={() => navigate('settings', 'ai-service')}>去设置 AI 服务</button>
            {ready.asr && needsLlm && (
              <button className="wl-link" onClick={() => chooseMode('builtin.raw')}>改用填入</button>
            )}
          </p>
        )}
        {needsSignIn(action.error, payload) && (
          <p className="wl-muted">
            <button className="wl-link" onClick={() => navigate('account')}>去登录账号</button>
          </p>
        )}
        {prefs && !prefs.dictationHotkey && payload.state === 'idle' && (
          <p className="wl-muted">
            还没有设置听写快捷键。<button className="wl-link" onClick={() => navigate('shortcuts')}>去快捷键设置</button>
          </p>
        )}
        <ErrorLine text={action.error} />
      </Card>
      <div className="wl-grid">
        <Card title="鹭川客户联动">
          <p>{luchuan === null ? '正在检查鹭川客户库…' : luchuan.connected ? `已同步 ${luchuan.customerCount ?? 0} 位` : '未连接'}</p>
          {luchuan?.message && <p className="wl-muted">{luchuan.message}</p>}
        </Card>
        <Card title="看脸建议">
          <Needs command={showFaceTemplatePicker}>
            <button onClick={() => action.run(() => showFaceTemplatePicker(), { friendly: true })}>选择模板</button>
          </Needs>
        </Card>
        <Card title="提醒和备忘">
          <button onClick={startOrStop} disabled={working}>开始说</button>
        </Card>
      </div>
      <div className="wl-grid wl-shortcuts">
        {(['hotwords', 'history', 'cases', 'workspace', 'shortcuts', 'settings'] as const).map((v) => (
          <button key={v} onClick={() => navigate(v)}>
            {{ hotwords: '热词', history: '历史', cases: '案例库', workspace: '工作后台', shortcuts: '快捷键', settings: '基础设置' }[v]}
          </button>
        ))}
      </div>
      <Card title="最近一次">
        {latest === undefined ? (
          <p className="wl-muted">…</p>
        ) : latest === null ? (
          <p className="wl-muted">还没有记录。按 {hotkey} 说一句，软件会把结果填进当前输入框。</p>
        ) : (
          <>
            <p className="wl-muted" data-testid="latest-meta">{[localTime(latest.createdAt), modeName(latest.mode)].filter(Boolean).join(' · ')}</p>
            <p className="wl-clamp">{latest.finalText || latest.rawTranscript || '没有文本'}</p>
          </>
        )}
      </Card>
    </div>
  );
}
