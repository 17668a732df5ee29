// The capsule window: the dictation state, six quick actions, and the face and case pickers.
import { useEffect, useRef, useState } from 'react';
import { currentWindow, listen } from '../framework/bridge';
import {
  cancelDictation, copyCaseImageToClipboard, hideCapsuleWindow, listCasePickerCases, loadCaseThumbnail,
  medicalFaceProjectsLoad, medicalFaceTemplatesLoad, readCaseSearchClipboardText, saveWindowsCapsulePosition,
  setWindowsCapsuleCollapsed, showMainExperience, startChatScreenshotReply, startClipboardTextReply, startDictation,
  startFaceAdvice, stopDictation,
} from '../lib/commands';
import { viewError } from '../lib/friendlyError';
import { isWorking, useCapsuleState } from '../lib/capsuleState';
import { capsuleStatusLine } from '../lib/capsuleText';
import { readCapsuleCollapsed, writeCapsuleCollapsed } from '../lib/storage';
import { t } from '../lib/i18n';
import { matchCases, type PickerCase } from '../lib/caseMatch';
import { Needs, useDialog } from '../components/ui';
import './capsule.css';

type Picker = { kind: 'none' } | { kind: 'face' } | { kind: 'case' };

const report = (err: unknown) => console.warn('[capsule] command failed', err);

const HOLD_TO_DRAG_MS = 180;

function Level({ level }: { level: number | null }) {
  const v = Math.max(0, Math.min(1, level ?? 0));
  return (
    <span className="wl-level" aria-label="音量">
      {[0.15, 0.35, 0.55, 0.75, 0.95].map((step) => (
        <i key={step} className={v >= step ? 'on' : ''} />
      ))}
    </span>
  );
}

interface FaceProject {
  id: string;
  name: string;
  enabled: boolean;
}
interface FaceTemplate {
  id: string;
  name: string;
  body: string;
}

function FacePicker({ generation, current, onClose }: { generation: number; current: () => number; onClose: () => void }) {
  const dialog = useDialog<HTMLDivElement>(onClose);
  const [projects, setProjects] = useState<FaceProject[] | null>(null);
  const [templates, setTemplates] = useState<FaceTemplate[]>([]);
  const [projectId, setProjectId] = useState('');
  const [templateId, setTemplateId] = useState('');
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    Promise.all([medicalFaceProjectsLoad(), medicalFaceTemplatesLoad()])
      .then(([p, tpl]) => {
        if (current() !== generation) return;
        const ps = ((Array.isArray(p) ? p : (p as { projects?: FaceProject[] })?.projects) ?? []).filter((x) => x.enabled);
        const ts = ((Array.isArray(tpl) ? tpl : (tpl as { templates?: FaceTemplate[] })?.templates) ?? []).filter((x) => x.body?.trim());
        setProjects(ps);
        setTemplates(ts);
        setProjectId(ps[0]?.id ?? '');
        setTemplateId(ts[0]?.id ?? '');
      })
      .catch((err) => current() === generation && setError(`读取模板失败：${viewError(err, false)}`));
  }, [generation]);
  const message =
    error ??
    (projects && projects.length === 0
      ? '尚未配置已启用的推荐项目，请到设置 → 看脸模板添加'
      : projects && templates.length === 0
        ? '尚未配置可用的看脸模板'
        : null);
  const ready = projects && projects.length > 0 && templates.length > 0;
  return (
    <div className="wl-picker" role="dialog" aria-label="看脸建议" ref={dialog}>
      {message && <p className="wl-picker-message wl-error-text" title={message}>{message}</p>}
      {ready && (
        <div className="wl-picker-row">
          <select aria-label="目标项目" value={projectId} onChange={(e) => setProjectId(e.target.value)}>
            {projects.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
          </select>
          <select aria-label="模板" value={templateId} onChange={(e) => setTemplateId(e.target.value)}>
            {templates.map((x) => <option key={x.id} value={x.id}>{x.name}</option>)}
          </select>
          <button
            className="wl-primary"
            onClick={() =>
              startFaceAdvice({ projectId, templateId })
                .then(onClose)
                .catch((err) => setError(viewError(err, false)))
            }
          >
            生成
          </button>
        </div>
      )}
      {/* Shown first (the picker orders it on top); last in the document so that the dialog focuses a choice. */}
      <div className="wl-picker-head">
        <h4>看脸建议：选择目标项目和模板</h4>
        <button onClick={onClose}>关闭</button>
      </div>
    </div>
  );
}

function CasePicker({ generation, current, onClose }: { generation: number; current: () => number; onClose: () => void }) {
  const dialog = useDialog<HTMLDivElement>(onClose);
  const [cases, setCases] = useState<Array<PickerCase & { reason?: string }> | null>(null);
  const [thumbs, setThumbs] = useState<Record<string, string>>({});
  const [message, setMessage] = useState<string | null>(null);
  const [hadCases, setHadCases] = useState(true);
  useEffect(() => {
    void (async () => {
      let text = '';
      try {
        text = String((await readCaseSearchClipboardText()) ?? '');
      } catch {
        text = '';
      }
      try {
        const all = ((await listCasePickerCases()) as PickerCase[]) ?? [];
        if (current() !== generation) return;
        setHadCases(all.length > 0);
        const picked = text.trim() ? matchCases(all, text).slice(0, 8) : all.slice(0, 8).map((c) => ({ ...c, reason: undefined }));
        setCases(picked);
        const queue = [...picked];
        const worker = async () => {
          for (let c = queue.shift(); c; c = queue.shift()) {
            try {
              const url = String(await loadCaseThumbnail({ caseId: c.id }));
              if (current() === generation) setThumbs((m) => ({ ...m, [c!.id]: url }));
            } catch {
              /* the case shows without a picture */
            }
          }
        };
        await Promise.all([worker(), worker(), worker()]);
      } catch (err) {
        if (current() === generation) setMessage(`读取案例失败：${viewError(err, false)}`);
      }
    })();
  }, [generation]);
  const choose = (id: string) =>
    copyCaseImageToClipboard({ caseId: id })
      .then((answer) => {
        if (current() !== generation) return;
        setMessage(answer === 'pasted' ? '案例已填入当前聊天框，未自动发送' : '案例已复制，请在聊天框中粘贴发送');
        setTimeout(() => current() === generation && onClose(), 1800);
      })
      .catch((err) => setMessage(`复制失败：${viewError(err, false)}`));
  const empty = cases && cases.length === 0 ? (hadCases ? '没有找到可信案例，请复制更明确的客户诉求' : '还没有案例，请点击“管理案例”添加') : null;
  const line = message ?? empty;
  return (
    <div className="wl-picker" role="dialog" aria-label="案例" ref={dialog}>
      {cases && cases.length > 0 && (
        <ul className="wl-picker-strip">
          {cases.map((c) => (
            <li key={c.id}>
              <button className="wl-picker-case" title={c.reason ? `${c.title}（${c.reason}）` : c.title} onClick={() => void choose(c.id)}>
                {thumbs[c.id] && <img src={thumbs[c.id]} alt="" width={36} height={36} />}
                <span>
                  <strong>{c.title}</strong>
                  {c.reason && <small>{c.reason}</small>}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="wl-picker-head">
        {line ? <p className={`wl-picker-message ${message ? 'wl-notice' : 'wl-muted'}`} role="status" title={line}>{line}</p> : <h4>选择要发给客户的案例</h4>}
        <button
          onClick={() => {
            onClose();
            showMainExperience({ target: 'cases' }).catch(report);
          }}
        >
          管理案例
        </button>
        <button onClick={onClose}>关闭</button>
      </div>
    </div>
  );
}

export function CapsuleView() {
  const { payload, elapsedMs } = useCapsuleState();
  const [collapsed, setCollapsed] = useState(readCapsuleCollapsed);
  const [picker, setPicker] = useState<Picker>({ kind: 'none' });
  const [exiting, setExiting] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const generation = useRef(0);
  const holdTimer = useRef(0);
  const dragging = useRef(false);
  const previous = useRef(payload.state);

  useEffect(() => {
    if (previous.current !== 'idle' && payload.state === 'idle') {
      setExiting(true);
      const timer = setTimeout(() => setExiting(false), 360);
      previous.current = payload.state;
      return () => clearTimeout(timer);
    }
    previous.current = payload.state;
    if (payload.state !== 'idle') setActionError(null);
  }, [payload.state]);

  const openPicker = (kind: 'face' | 'case') => {
    generation.current += 1;
    setPicker({ kind });
  };
  const closePicker = () => {
    generation.current += 1;
    setPicker({ kind: 'none' });
  };
  useEffect(() => {
    const stops: Array<() => void> = [];
    void listen('medical:open-face-picker', () => openPicker('face')).then((u) => stops.push(u));
    void listen('medical:open-case-picker', () => openPicker('case')).then((u) => stops.push(u));
    return () => stops.forEach((s) => s());
  }, []);

  const setCollapsedFlag = (next: boolean) => {
    setCollapsed(next);
    writeCapsuleCollapsed(next);
    setWindowsCapsuleCollapsed({ collapsed: next }).catch(report);
  };
  const run = (body: () => Promise<unknown>) => body().catch((err) => setActionError(viewError(err, false)));
  const hide = (e: { preventDefault: () => void }) => {
    e.preventDefault();
    hideCapsuleWindow().catch(report);
  };
  const drag = () =>
    currentWindow
      .startDragging()
      .then(() => saveWindowsCapsulePosition())
      .catch(report);

  // A primary-button press held about 180 ms (anywhere but on a button) moves the capsule.
  const holdToDrag = () => {
    window.clearTimeout(holdTimer.current);
    dragging.current = false;
    holdTimer.current = window.setTimeout(() => {
      dragging.current = true;
      void drag();
    }, HOLD_TO_DRAG_MS);
  };
  /** Ends a press; true when it was a short one (no move started). */
  const endHold = () => {
    window.clearTimeout(holdTimer.current);
    const short = !dragging.current;
    dragging.current = false;
    return short;
  };

  const recording = payload.state === 'recording';
  const working = isWorking(payload.state);
  const line = actionError ?? capsuleStatusLine(payload, elapsedMs);
  const current = () => generation.current;

  if (collapsed)
    return (
      <div className="wl-capsule wl-capsule-collapsed" data-state={payload.state}>
        <button
          className="wl-capsule-round"
          aria-label={t('capsule.expand')}
          title={t('capsule.expandTitle')}
          onContextMenu={hide}
          onPointerDown={(e) => {
            if (e.button === 0) holdToDrag();
          }}
          onPointerUp={(e) => {
            // Only the primary button expands, and only a short press: a held press has started the move.
            if (e.button !== 0) return;
            if (endHold()) setCollapsedFlag(false);
          }}
          onPointerLeave={() => void endHold()}
        >
          {recording ? <Level level={payload.level} /> : '青'}
        </button>
      </div>
    );

  const picking = picker.kind !== 'none';
  return (
    <div
      className={`wl-capsule${exiting ? ' wl-capsule-exit' : ''}${picking ? ' wl-capsule-picking' : ''}`}
      data-state={payload.state}
      onContextMenu={hide}
      title={t('capsule.hint')}
      onPointerDown={(e) => {
        // Anywhere but on a control: the bar, the gaps of the toolbar, the edge of the capsule.
        if (e.button === 0 && !(e.target as Element).closest('button, input, select, textarea, a, label')) holdToDrag();
      }}
      onPointerUp={() => void endHold()}
      onPointerLeave={() => void endHold()}
    >
      {!picking && (
        <>
          <div className="wl-capsule-bar">
            <span className="wl-capsule-status" data-testid="capsule-status">{line}</span>
            {recording && <Level level={payload.level} />}
            {working && (
              <button aria-label="取消当前处理" title="取消当前处理" onClick={() => run(() => cancelDictation())}>×</button>
            )}
            <button aria-label="收起" onClick={() => setCollapsedFlag(true)}>−</button>
          </div>
          <div className="wl-capsule-pill" role="toolbar" aria-label="青禾智语功能" aria-busy={working}>
            <button onClick={() => run(() => (recording ? stopDictation() : startDictation()))} disabled={working}>{recording ? '停止' : '录音'}</button>
            <Needs command={startChatScreenshotReply}><button disabled={working} onClick={() => run(() => startChatScreenshotReply())}>聊天截图</button></Needs>
            <button disabled={working} onClick={() => openPicker('face')}>看脸建议</button>
            <button disabled={working} onClick={() => run(() => startDictation())}>帮我</button>
            <Needs command={listCasePickerCases}><button disabled={working} onClick={() => openPicker('case')}>案例</button></Needs>
            <Needs command={startClipboardTextReply}><button disabled={working} onClick={() => run(() => startClipboardTextReply())}>文本</button></Needs>
          </div>
        </>
      )}
      {picker.kind === 'face' && <FacePicker generation={generation.current} current={current} onClose={closePicker} />}
      {picker.kind === 'case' && <CasePicker generation={generation.current} current={current} onClose={closePicker} />}
    </div>
  );
}
