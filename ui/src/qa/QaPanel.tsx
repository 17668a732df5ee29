// The QA panel: questions about a selection, answered in a conversation.
import { useEffect, useRef, useState } from 'react';
import { listen } from '../framework/bridge';
import { getQaHotkeyLabel, qaSubmitText, qaWindowDismiss, qaWindowPin } from '../lib/commands';
import { viewError } from '../lib/friendlyError';
import { parseSelectionQuestion } from '../lib/format';
import { t } from '../lib/i18n';

interface QaMessage {
  role: 'user' | 'assistant';
  content: string;
}
interface QaStatePayload {
  kind: 'idle' | 'recording' | 'loading' | 'thinking' | 'answer' | 'answer_delta' | 'error';
  messages?: QaMessage[];
  selection_preview?: string | null;
  chunk?: string;
  error?: string | null;
}

type Phase = 'idle' | 'recording' | 'thinking' | 'error';

function UserMessage({ content }: { content: string }) {
  const parsed = parseSelectionQuestion(content);
  if (!parsed) return <div className="wl-qa-user">{content}</div>;
  return (
    <div className="wl-qa-user">
      <div>{parsed.question}</div>
      <div className="wl-muted">{t('qa.selectionPreview')}{parsed.selection}</div>
    </div>
  );
}

export default function QaPanel() {
  const [messages, setMessages] = useState<QaMessage[]>([]);
  const [phase, setPhase] = useState<Phase>('idle');
  const [selection, setSelection] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pinned, setPinned] = useState(false);
  const [level, setLevel] = useState(0);
  const [hotkey, setHotkey] = useState('');
  const [draft, setDraft] = useState('');
  const [composerError, setComposerError] = useState<string | null>(null);
  const end = useRef<HTMLDivElement>(null);

  const refreshHotkey = () =>
    getQaHotkeyLabel()
      .then((label) => setHotkey(String(label ?? '')))
      .catch((err) => console.warn('[qa] hotkey label unavailable', err));

  const dismiss = () => {
    setMessages([]);
    setPhase('idle');
    setError(null);
    qaWindowDismiss().catch((err) => console.warn('[qa] dismiss failed', err));
  };

  useEffect(() => {
    void refreshHotkey();
    const stops: Array<() => void> = [];
    void listen<QaStatePayload>('qa:state', (event) => {
      const p = event.payload;
      if (!p) return;
      if (Array.isArray(p.messages)) setMessages(p.messages);
      switch (p.kind) {
        case 'idle':
        case 'answer':
          setPhase('idle');
          break;
        case 'recording':
          setPhase('recording');
          setSelection(p.selection_preview ?? null);
          break;
        case 'loading':
        case 'thinking':
          setPhase('thinking');
          break;
        case 'answer_delta': {
          const chunk = p.chunk ?? '';
          setMessages((list) => {
            const last = list[list.length - 1];
            if (last && last.role === 'assistant') return [...list.slice(0, -1), { ...last, content: last.content + chunk }];
            return [...list, { role: 'assistant', content: chunk }];
          });
          break;
        }
        case 'error':
          setPhase('error');
          setError(p.error || null);
          break;
      }
    }).then((u) => stops.push(u));
    void listen<{ level?: number }>('qa:level', (e) => setLevel(Number(e.payload?.level ?? 0))).then((u) => stops.push(u));
    void listen('qa:dismiss', () => {
      setMessages([]);
      setPhase('idle');
      setError(null);
    }).then((u) => stops.push(u));
    void listen('prefs:changed', () => void refreshHotkey()).then((u) => stops.push(u));
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') dismiss();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      stops.forEach((s) => s());
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [messages]);

  const recordHotkey = hotkey || '快捷键';
  const submit = async () => {
    const text = draft.trim();
    if (!text) return;
    setComposerError(null);
    try {
      await qaSubmitText({ text });
      setDraft('');
    } catch (err) {
      setComposerError(viewError(err, false));
    }
  };

  return (
    <div className="wl-qa" data-phase={phase}>
      <header className="wl-qa-header">
        <strong>问答</strong>
        <span className="wl-card-actions">
          <button
            onClick={() => {
              const next = !pinned;
              qaWindowPin({ pinned: next })
                .then(() => setPinned(next))
                .catch((err) => setComposerError(viewError(err, false)));
            }}
          >
            {pinned ? t('qa.unpin') : t('qa.pin')}
          </button>
          <button onClick={dismiss}>{t('qa.close')}</button>
        </span>
      </header>
      <div className="wl-qa-body">
        {messages.length === 0 && phase === 'idle' && (
          <div className="wl-qa-empty">
            <h3>{t('qa.empty', { recordHotkey })}</h3>
            <p className="wl-muted">{t('qa.emptyHint', { recordHotkey })}</p>
          </div>
        )}
        {messages.map((m, i) =>
          m.role === 'user' ? <UserMessage key={i} content={m.content} /> : <div key={i} className="wl-qa-answer">{m.content}</div>,
        )}
        {phase === 'recording' && (
          <div className="wl-qa-status">
            <p>{t('qa.recording', { recordHotkey })}</p>
            <meter min={0} max={1} value={level} aria-label="音量" />
            {selection && <p className="wl-muted">{t('qa.selectionPreview')}{selection}</p>}
          </div>
        )}
        {phase === 'thinking' && <p className="wl-qa-status">{t('qa.thinking')}</p>}
        {phase === 'error' && (
          <div className="wl-qa-status">
            <p className="wl-error-text">{error || t('qa.error')}</p>
            <p className="wl-muted">{t('qa.retry', { recordHotkey })}</p>
          </div>
        )}
        <div ref={end} />
      </div>
      <form
        className="wl-qa-composer"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <textarea
          aria-label="问题"
          placeholder={t('qa.composer')}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void submit();
            }
          }}
        />
        {composerError && <p className="wl-error-text" role="alert">{composerError}</p>}
      </form>
    </div>
  );
}
