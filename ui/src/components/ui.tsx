// Small building blocks shared by the views.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { viewError } from '../lib/friendlyError';

export function Card({ title, actions, children, className }: { title?: ReactNode; actions?: ReactNode; children?: ReactNode; className?: string }) {
  return (
    <section className={`wl-card ${className ?? ''}`}>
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

export function Switch({ checked, onChange, label, disabled }: { checked: boolean; onChange: (next: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <label className="wl-switch">
      <input type="checkbox" role="switch" aria-label={label} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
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
