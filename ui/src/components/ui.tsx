// Small building blocks shared by the views.
import { Component, useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText, friendlyError, viewError } from '../lib/friendlyError';
import { logClientError } from '../lib/commands';
import { MISSING_COMMAND_EVENT, isCommandMissing } from '../framework/bridge';
import { confirmAction } from '../lib/confirm';

export function Card({ title, actions, children, className, id }: { title?: ReactNode; actions?: ReactNode; children?: ReactNode; className?: string; id?: string }) {
  return (
    <section className={`wl-card ${className ?? ''}`} id={id}>
      {(title || actions) && (
        <header className="wl-card-header">
          {title && <h3>{title}</h3>}
          {actions && <div className="wl-card-actions">{actions}</div>}
        </header>
      )}
      {children}
    </section>
  );
}

export function ViewHeader({ title, description, actions }: { title: string; description?: string; actions?: ReactNode }) {
  return (
    <header className="wl-view-header">
      <div>
        <h2>{title}</h2>
        {description && <p className="wl-muted">{description}</p>}
      </div>
      {actions && <div className="wl-card-actions">{actions}</div>}
    </header>
  );
}

/** A switch; in a list, `item` names the row it belongs to, so the switch is announced with it ("启用：玻尿酸"). */
export function Switch({ checked, onChange, label, disabled, item }: { checked: boolean; onChange: (next: boolean) => void; label: string; disabled?: boolean; item?: string }) {
  return (
    <label className="wl-switch">
      <input type="checkbox" role="switch" aria-label={item ? `${label}：${item}` : label} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span className="wl-switch-track" aria-hidden="true" />
      <span>{label}</span>
    </label>
  );
}

/** A line that shows an error; nothing when there is none. */
export function ErrorLine({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <p className="wl-error-text" role="alert">
      {text}
    </p>
  );
}

export function Notice({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <p className="wl-notice" role="status">
      {text}
    </p>
  );
}

/** Loads data with a command when mounted; keeps the previous data when a reload fails. */
export function useLoad<T>(load: () => Promise<T>, options: { friendly?: boolean; prefix?: string } = {}) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const loadRef = useRef(load);
  loadRef.current = load;
  const reload = useCallback(async () => {
    setLoading(true);
    try {
      const value = await loadRef.current();
      setData(value);
      setError(null);
    } catch (err) {
      const text = viewError(err, Boolean(options.friendly));
      setError(`${options.prefix ?? ''}${text}`);
    } finally {
      setLoading(false);
    }
  }, [options.friendly, options.prefix]);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { data, setData, error, setError, loading, reload };
}

/** Runs an action, keeping its error text (with a prefix) for the view; never throws. */
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const run = useCallback(
    async <T,>(action: () => Promise<T>, opts: { prefix?: string; friendly?: boolean; success?: string } = {}): Promise<T | undefined> => {
      setBusy(true);
      setError(null);
      setNotice(null);
      try {
        const value = await action();
        if (opts.success) setNotice(opts.success);
        return value;
      } catch (err) {
        setError(`${opts.prefix ?? ''}${viewError(err, Boolean(opts.friendly))}`);
        return undefined;
      } finally {
        setBusy(false);
      }
    },
    [],
  );
  return { busy, error, notice, setError, setNotice, run };
}

export function asList<T>(value: unknown, key?: string): T[] {
  if (Array.isArray(value)) return value as T[];
  if (key && value && typeof value === 'object' && Array.isArray((value as Record<string, unknown>)[key]))
    return (value as Record<string, T[]>)[key];
  return [];
}

// ----- unsaved edits -----

// Each form holding typed, unsaved values, with the part of its view it belongs to (none: the view as a whole).
const unsaved = new Map<symbol, string | undefined>();

/**
 * Whether a view holds edits that were not saved yet (the shell asks before it leaves such a view); with `scope`,
 * only the forms of that part of the view (a view asks before it replaces that part).
 */
export function hasUnsavedEdits(scope?: string): boolean {
  if (scope === undefined) return unsaved.size > 0;
  return [...unsaved.values()].some((s) => s === scope);
}

export const LEAVE_UNSAVED_QUESTION = '当前页面有未保存的修改，离开后这些修改会丢失。确定离开吗？';

/** Whether what is about to replace the forms (of `scope`, else of the view) may: nothing unsaved, or agreed. */
export function mayDropUnsavedEdits(scope?: string): boolean {
  return !hasUnsavedEdits(scope) || confirmAction(LEAVE_UNSAVED_QUESTION);
}

/**
 * Marks the calling form as holding unsaved edits while `dirty` is true (of the part `scope` of its view); the page
 * asks before it unloads.
 */
export function useUnsavedGuard(dirty: boolean, scope?: string) {
  useEffect(() => {
    if (!dirty) return undefined;
    const key = Symbol('unsaved');
    unsaved.set(key, scope);
    const onUnload = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onUnload);
    return () => {
      unsaved.delete(key);
      window.removeEventListener('beforeunload', onUnload);
    };
  }, [dirty, scope]);
}

/** "已保存" or "保存失败：…" shown beside the control that was changed; announced to screen readers. */
export function SaveState({ state }: { state: { ok: boolean; text: string } | null }) {
  return (
    <span className={state ? (state.ok ? 'wl-save-ok' : 'wl-save-failed') : 'wl-save-idle'} role="status" aria-live="polite">
      {state ? state.text : ''}
    </span>
  );
}

// ----- error boundary -----

export class ViewBoundary extends Component<{ name: string; children?: ReactNode }, { error: string | null }> {
  state = { error: null as string | null };
  static getDerivedStateFromError(error: unknown) {
    return { error: errorText(error) || '未知错误' };
  }
  componentDidCatch(error: unknown) {
    void logClientError({ message: `[view] ${this.props.name} failed: ${errorText(error)}` }).catch(() => {});
  }
  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div className="wl-view" data-view-error={this.props.name}>
        <div className="wl-card" role="alert">
          <h3>这个页面出错了</h3>
          <p>{friendlyError(this.state.error, '这个页面暂时无法显示，请刷新后再试。')}</p>
          <button onClick={() => this.setState({ error: null })}>重新加载此页面</button>
        </div>
      </div>
    );
  }
}

/** False once a call showed that this build has no such command: the control that calls it is then hidden. */
export function useCommandAvailable(command: { command: string } | string): boolean {
  const name = typeof command === 'string' ? command : command.command;
  const [available, setAvailable] = useState(() => !isCommandMissing(name));
  useEffect(() => {
    const onMissing = (e: Event) => {
      if ((e as CustomEvent<string>).detail === name) setAvailable(false);
    };
    document.addEventListener(MISSING_COMMAND_EVENT, onMissing);
    if (isCommandMissing(name)) setAvailable(false);
    return () => document.removeEventListener(MISSING_COMMAND_EVENT, onMissing);
  }, [name]);
  return available;
}

/**
 * A dialog's element takes the focus when it opens (its first control, else itself) and gives it back when it
 * closes; Esc closes it when it may be closed.
 */
export function useDialog<T extends HTMLElement>(onClose?: () => void) {
  const ref = useRef<T>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const element = ref.current;
    const before = document.activeElement as HTMLElement | null;
    if (element) {
      const first = element.querySelector<HTMLElement>('button, input, select, textarea, [tabindex]:not([tabindex="-1"])');
      if (!element.hasAttribute('tabindex')) element.tabIndex = -1;
      (first ?? element).focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && close.current) {
        e.preventDefault();
        close.current();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      if (before && document.contains(before)) before.focus();
    };
  }, []);
  return ref;
}

/** Shows its children only while the build has the command they call (hidden once a call found it missing). */
export function Needs({ command, children }: { command: { command: string } | string; children?: ReactNode }) {
  return useCommandAvailable(command) ? <>{children}</> : null;
}
