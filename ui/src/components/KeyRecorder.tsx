// A hotkey field: shows the chord and records a new one from the page's key events.
import { useEffect, useRef, useState } from 'react';
import { setShortcutRecordingActive, validateShortcutBinding } from '../lib/commands';
import { ACTION_SINGLE_KEYS, bindingLabel, keyName, recorderKeyDown, recorderKeyUp, type ShortcutBinding } from '../lib/keys';
import { viewError } from '../lib/friendlyError';
import { t } from '../lib/i18n';

export function KeyRecorder({
  label,
  value,
  onSave,
  singleKeys = ACTION_SINGLE_KEYS,
}: {
  label: string;
  value: ShortcutBinding | null | undefined;
  onSave: (binding: ShortcutBinding) => Promise<unknown>;
  // The single keys offered as buttons while recording: keys this field's command takes alone.
  singleKeys?: readonly string[];
}) {
  const [recording, setRecording] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const sawMainKey = useRef(false);

  const finish = async (binding: ShortcutBinding | null) => {
    try {
      if (binding) {
        await validateShortcutBinding({ binding });
        await onSave(binding);
      }
      setError(null);
    } catch (err) {
      setError(viewError(err, false));
    } finally {
      setRecording(false);
      setShortcutRecordingActive({ active: false }).catch((err) => console.warn('[hotkey] resume failed', err));
    }
  };

  useEffect(() => {
    if (!recording) return;
    sawMainKey.current = false;
    const down = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const step = recorderKeyDown(e);
      if (step.kind === 'cancel') void finish(null);
      else if (step.kind === 'chord') {
        sawMainKey.current = true;
        void finish(step.binding);
      }
    };
    const up = (e: KeyboardEvent) => {
      const step = recorderKeyUp(e, sawMainKey.current);
      if (step.kind === 'chord') void finish(step.binding);
    };
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    return () => {
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
    };
  }, [recording]);

  const start = async () => {
    setError(null);
    try {
      await setShortcutRecordingActive({ active: true });
    } catch (err) {
      setError(viewError(err, false));
      setShortcutRecordingActive({ active: false }).catch(() => undefined);
      return;
    }
    setRecording(true);
  };

  return (
    <div className="wl-key-recorder">
      <span className="wl-key-label">{label}</span>
      <kbd>{recording ? t('hotkey.recording') : bindingLabel(value)}</kbd>
      {!recording && <button onClick={() => void start()}>{t('hotkey.record')}</button>}
      {recording && (
        <div className="wl-muted">
          {t('hotkey.common')}
          {singleKeys.map((k) => (
            <button key={k} onClick={() => void finish({ primary: k, modifiers: [] })}><kbd>{keyName(k)}</kbd></button>
          ))}
          <span> {t('hotkey.cancelHint')}</span>
        </div>
      )}
      {error && <p className="wl-error-text" role="alert">{error}</p>}
    </div>
  );
}
