import { useEffect, useMemo, useRef, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Notice, ViewHeader, asList, useAction, useLoad } from '../components/ui';
import { clearHistory, deleteHistoryEntry, listHistory, readAudioRecording, retranscribeRecording } from '../lib/commands';
import { errorText, viewError } from '../lib/friendlyError';
import { canRetranscribe, filterHistory, type HistoryEntry } from '../lib/history';
import { MODE_NAMES, localTime, modeName } from '../lib/format';
import { confirmAction } from '../lib/confirm';

const MODES: Array<readonly [string, string]> = [['all', '全部'], ...MODE_NAMES];

function failed(e: HistoryEntry): boolean {
  return e.insertStatus === 'failed' || Boolean(e.errorCode);
}

function recordingGone(err: unknown): boolean {
  return /recording not found|empty recording/i.test(errorText(err));
}

export function HistoryView(_: ViewProps) {
  const history = useLoad(async () => asList<HistoryEntry>(await listHistory()), { friendly: true });
  const action = useAction();
  const [typed, setTyped] = useState('');
  const [query, setQuery] = useState('');
  const [mode, setMode] = useState('all');
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [gone, setGone] = useState<Set<string>>(new Set());
  const search = useRef<HTMLInputElement>(null);
  const all = history.data ?? [];

  useEffect(() => {
    const timer = setTimeout(() => setQuery(typed), 300);
    return () => clearTimeout(timer);
  }, [typed]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        search.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const shown = useMemo(() => filterHistory(all, query, mode), [all, query, mode]);
  const selected = all.find((e) => e.id === selectedId) ?? null;
  const hasRecording = selected && selected.hasAudioRecording && !gone.has(selected.id);

  const copy = (text: string) =>
    action.run(() => navigator.clipboard.writeText(text), { success: '已复制', friendly: true });
  const recordingAction = async <T,>(body: () => Promise<T>) => {
    try {
      return await body();
    } catch (err) {
      if (selected && recordingGone(err)) setGone(new Set(gone).add(selected.id));
      throw err;
    }
  };

  return (
    <div className="wl-view" data-view="history">
      <ViewHeader
        title="历史"
        actions={
          <button
            disabled={all.length === 0}
            onClick={() => {
              if (!confirmAction(`确定清空全部 ${all.length} 条历史记录吗？`)) return;
              void action.run(async () => {
                await clearHistory();
                await history.reload();
              }, { friendly: true });
            }}
          >
            清空
          </button>
        }
      />
      <div className="wl-row">
        <input ref={search} aria-label="搜索历史" placeholder="搜索原文或结果（Ctrl+K）" value={typed} onChange={(e) => setTyped(e.target.value)} />
        {MODES.map(([id, label]) => (
          <button key={id} className={mode === id ? 'wl-selected' : ''} onClick={() => setMode(id)}>{label}</button>
        ))}
      </div>
      <p className="wl-muted">显示 {shown.length} 条，共 {all.length} 条</p>
      <ErrorLine text={action.error ?? history.error} />
      <Notice text={action.notice} />
      <div className="wl-split">
        <ul className="wl-list">
          {shown.map((e) => (
            <li key={e.id}>
              <button
                className={`wl-list-item wl-history-item${e.id === selectedId ? ' wl-selected' : ''}`}
                aria-pressed={e.id === selectedId}
                onClick={() => setSelectedId(e.id)}
              >
                <span className="wl-muted">
                  {localTime(e.createdAt)} · {modeName(e.mode)}
                  {failed(e) && <> <span className="wl-badge-failed">失败</span></>}
                </span>
                <span className="wl-clamp">{e.finalText || e.rawTranscript || '没有文本'}</span>
              </button>
            </li>
          ))}
          {!history.loading && all.length === 0 && <li className="wl-muted">还没有记录。</li>}
        </ul>
        {selected && (
          <Card title="详情">
            <p>{selected.finalText || selected.rawTranscript}</p>
            {selected.rawTranscript && selected.rawTranscript !== selected.finalText && <p className="wl-muted">原文：{selected.rawTranscript}</p>}
            <div className="wl-row">
              <button onClick={() => void copy(selected.finalText || selected.rawTranscript || '')}>复制结果</button>
              <button onClick={() => void copy(selected.rawTranscript || '')}>复制原文</button>
              {hasRecording && (
                <button
                  onClick={() =>
                    void action.run(async () => {
                      const bytes = (await recordingAction(() => readAudioRecording({ sessionId: selected.id }))) as number[];
                      const url = URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: 'audio/wav' }));
                      const a = document.createElement('a');
                      a.href = url;
                      a.download = `语音记录-${selected.id}.wav`;
                      a.click();
                      setTimeout(() => URL.revokeObjectURL(url), 1000);
                    }, { friendly: true })
                  }
                >
                  导出录音
                </button>
              )}
              {hasRecording && canRetranscribe(selected) && (
                <button
                  onClick={() =>
                    void action.run(async () => {
                      await recordingAction(() => retranscribeRecording({ sessionId: selected.id }));
                      await history.reload();
                    }, { friendly: true, success: '已重新识别' })
                  }
                >
                  重新识别
                </button>
              )}
              <button
                onClick={() =>
                  void action.run(async () => {
                    await deleteHistoryEntry({ id: selected.id });
                    setSelectedId(null);
                    await history.reload();
                  }, { friendly: true })
                }
              >
                删除
              </button>
            </div>
          </Card>
        )}
      </div>
    </div>
  );
}
