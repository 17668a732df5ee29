// The coding agent's window ("Lark Computer"): the spoken instruction, the agent's progress and answer, and the
// approval of a risky command the agent reported as blocked.
import { useEffect, useRef, useState } from 'react';
import { listen } from '../framework/bridge';
import { codingAgentApprove, codingAgentWindowDismiss, codingAgentWindowResize } from '../lib/commands';
import { viewError } from '../lib/friendlyError';

type CodingAgentEvent =
  | { kind: 'user'; text: string; fresh: boolean }
  | { kind: 'started' }
  | { kind: 'delta'; text: string }
  | { kind: 'tool'; name: string }
  | { kind: 'approval'; token: string; command: string; reason: string }
  | { kind: 'complete'; text: string; costUsd: number | null }
  | { kind: 'error'; message: string }
  | { kind: 'cancelled' };

interface Turn {
  instruction: string;
  running: boolean;
  answer: string;
  tools: string[];
  result?: { text: string; costUsd: number | null };
  error?: string;
  cancelled?: boolean;
}

interface Approval {
  token: string;
  command: string;
  reason: string;
}

export default function CodingAgentView() {
  const [turns, setTurns] = useState<Turn[]>([]);
  const [approval, setApproval] = useState<Approval | null>(null);
  const [approvalError, setApprovalError] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const update = (change: (t: Turn) => Turn) =>
      setTurns((list) => (list.length === 0 ? list : [...list.slice(0, -1), change(list[list.length - 1])]));
    let stop: (() => void) | undefined;
    void listen<CodingAgentEvent>('lark-computer:event', (event) => {
      const e = event.payload;
      if (!e) return;
      switch (e.kind) {
        case 'user':
          setApproval(null);
          setTurns((list) => [...(e.fresh ? [] : list), { instruction: e.text, running: true, answer: '', tools: [] }]);
          break;
        case 'started':
          update((t) => ({ ...t, running: true }));
          break;
        case 'delta':
          update((t) => ({ ...t, answer: t.answer + e.text }));
          break;
        case 'tool':
          update((t) => ({ ...t, tools: [...t.tools, e.name] }));
          break;
        case 'approval':
          setApprovalError(null);
          setApproval({ token: e.token, command: e.command, reason: e.reason });
          break;
        case 'complete':
          setApproval(null);
          update((t) => ({ ...t, running: false, result: { text: e.text, costUsd: e.costUsd } }));
          break;
        case 'error':
          setApproval(null);
          update((t) => ({ ...t, running: false, error: e.message }));
          break;
        case 'cancelled':
          setApproval(null);
          update((t) => ({ ...t, running: false, cancelled: true }));
          break;
      }
    }).then((u) => (stop = u));
    return () => stop?.();
  }, []);

  // The window follows the height the page needs.
  useEffect(() => {
    const el = root.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      codingAgentWindowResize({ height: Math.ceil(el.scrollHeight) }).catch(() => undefined);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const answer = async (approved: boolean) => {
    if (!approval) return;
    try {
      await codingAgentApprove({ token: approval.token, approved });
      setApproval(null);
    } catch (err) {
      setApprovalError(viewError(err, false));
    }
  };

  return (
    <div className="wl-lark" ref={root}>
      <header className="wl-qa-header">
        <strong>Lark Computer</strong>
        <button onClick={() => codingAgentWindowDismiss().catch(() => undefined)}>关闭</button>
      </header>
      <div className="wl-qa-body">
        {turns.length === 0 && <p className="wl-muted">按住语音操作快捷键说出指令，Agent 会在这里显示进度。</p>}
        {turns.map((t, i) => (
          <section key={i} className="wl-lark-turn" data-state={t.running ? 'running' : t.error ? 'error' : 'done'}>
            <div className="wl-qa-user">{t.instruction}</div>
            {t.tools.length > 0 && <p className="wl-muted">使用工具：{t.tools.join('、')}</p>}
            {t.running && !t.answer && <p className="wl-qa-status">Agent 处理中…</p>}
            {t.answer && !t.result && <div className="wl-qa-answer">{t.answer}</div>}
            {t.result && (
              <div className="wl-qa-answer" data-testid="lark-result">
                {t.result.text}
                {t.result.costUsd !== null && <p className="wl-muted">费用 ${t.result.costUsd.toFixed(2)}</p>}
              </div>
            )}
            {t.error && (
              <p className="wl-error-text" role="alert">
                {t.error}
              </p>
            )}
            {t.cancelled && <p className="wl-muted">已取消</p>}
          </section>
        ))}
        {approval && (
          <div className="wl-lark-approval" role="dialog" aria-label="需要确认的高风险操作">
            <p>
              Agent 想执行被拦下的高风险命令 <code>{approval.command}</code>（{approval.reason}）。是否放行并重新运行一次？
            </p>
            <div className="wl-card-actions">
              <button onClick={() => void answer(true)}>批准</button>
              <button onClick={() => void answer(false)}>拒绝</button>
            </div>
            {approvalError && <p className="wl-error-text">{approvalError}</p>}
          </div>
        )}
      </div>
    </div>
  );
}
