// Checks for an update 4 s after start and then every hour; offers to download, install and restart.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useDialog } from '../components/ui';
import { useSettings } from '../settings/HotkeySettingsProvider';
import {
  cancelUpdate,
  checkForUpdate,
  downloadAndInstall,
  listenUpdateProgress,
  progressPercent,
  progressText,
  reportUpdaterError,
  type UpdateInfo,
  type UpdateProgress,
  UPDATE_CANCELLED,
} from '../lib/updater';
import { restartApp } from '../lib/commands';
import { errorText, viewError } from '../lib/friendlyError';
import { t } from '../lib/i18n';

type Phase =
  | { kind: 'closed' }
  | { kind: 'offer'; update: UpdateInfo }
  | { kind: 'installing'; update: UpdateInfo; progress: UpdateProgress | null; cancelling: boolean }
  | { kind: 'cancelled'; text: string }
  | { kind: 'done' }
  | { kind: 'error'; text: string };

export default function UpdateGate() {
  const { prefs } = useSettings();
  const [phase, setPhase] = useState<Phase>({ kind: 'closed' });
  const checking = useRef(false);
  const open = useRef(false);
  open.current = phase.kind !== 'closed';
  const enabled = prefs ? prefs.autoUpdateCheck !== false : false;

  useEffect(() => {
    if (!enabled) return;
    const check = async () => {
      if (checking.current || open.current) return;
      checking.current = true;
      try {
        const update = await checkForUpdate();
        if (update) setPhase({ kind: 'offer', update });
      } catch (err) {
        reportUpdaterError(`[updater] check failed: ${errorText(err)}`);
      } finally {
        checking.current = false;
      }
    };
    const first = setTimeout(check, 4000);
    const hourly = setInterval(check, 3600_000);
    return () => {
      clearTimeout(first);
      clearInterval(hourly);
    };
  }, [enabled]);

  if (phase.kind === 'closed') return null;
  const close = () => setPhase({ kind: 'closed' });
  // 取消 and Escape while installing ask the program to end the download; its own call then answers the cancel.
  const cancel = () => {
    setPhase((now) => (now.kind === 'installing' ? { ...now, cancelling: true } : now));
    cancelUpdate().catch((err) => setPhase({ kind: 'error', text: errorText(err) }));
  };
  return (
    <UpdateDialog onClose={phase.kind === 'installing' ? (phase.cancelling ? undefined : cancel) : close}>
        {phase.kind === 'offer' && (
          <>
            <h3>{t('modal.updateTitle', { version: phase.update.version })}</h3>
            <p>{t('modal.updateBody', { version: phase.update.version })}</p>
            <div className="wl-card-actions">
              <button onClick={close}>{t('common.cancel')}</button>
              <button
                className="wl-primary"
                onClick={() => {
                  const update = phase.update;
                  setPhase({ kind: 'installing', update, progress: null, cancelling: false });
                  // The progress is followed from before the download starts until it has ended either way.
                  const following = listenUpdateProgress(update.rid, (progress) =>
                    setPhase((now) => (now.kind === 'installing' && now.update.rid === update.rid ? { ...now, progress } : now)),
                  );
                  following
                    .then(() => downloadAndInstall(update.rid))
                    .then(() => setPhase({ kind: 'done' }))
                    .catch((err) => {
                      const text = errorText(err);
                      if (text === UPDATE_CANCELLED) return setPhase({ kind: 'cancelled', text });
                      reportUpdaterError(`[updater] install failed (v${update.version}): ${text}`);
                      setPhase({ kind: 'error', text });
                    })
                    .finally(() => void following.then((stop) => stop()));
                }}
              >
                {t('modal.updateNow')}
              </button>
            </div>
          </>
        )}
        {phase.kind === 'installing' && (
          <>
            <InstallProgress progress={phase.progress} />
            <div className="wl-card-actions">
              <button onClick={cancel} disabled={phase.cancelling}>
                {phase.cancelling ? '正在取消…' : t('common.cancel')}
              </button>
            </div>
          </>
        )}
        {phase.kind === 'cancelled' && (
          <>
            <p>{phase.text}</p>
            <button onClick={close}>{t('common.close')}</button>
          </>
        )}
        {phase.kind === 'done' && (
          <>
            <p>{t('modal.installed')}</p>
            <div className="wl-card-actions">
              <button onClick={close}>{t('modal.later')}</button>
              <button className="wl-primary" onClick={() => restartApp().catch((err) => setPhase({ kind: 'error', text: errorText(err) }))}>
                {t('modal.restartNow')}
              </button>
            </div>
          </>
        )}
        {phase.kind === 'error' && (
          <>
            <h3>{t('modal.installError')}</h3>
            <p className="wl-error-text">{viewError(phase.text, true, '安装没有完成，请稍后再试。')}</p>
            <button onClick={close}>{t('common.close')}</button>
          </>
        )}
    </UpdateDialog>
  );
}

/** The download's share done and its amounts; only the amount downloaded when the size is unknown. */
export function InstallProgress({ progress }: { progress: UpdateProgress | null }) {
  const percent = progress ? progressPercent(progress.downloaded, progress.total) : null;
  return (
    <div className="wl-update-progress">
      <p>正在下载并安装新版本…</p>
      {percent !== null && <progress max={100} value={percent} aria-label="下载进度" />}
      {progress && (
        <p className="wl-update-figures" data-testid="update-figures">
          {percent !== null && (
            <>
              <span data-testid="update-percent">{t('modal.progress', { progress: percent })}</span>
              {' · '}
            </>
          )}
          <span data-testid="update-amount">{progressText(progress.downloaded, progress.total)}</span>
        </p>
      )}
    </div>
  );
}

function UpdateDialog({ onClose, children }: { onClose?: () => void; children: ReactNode }) {
  const dialog = useDialog<HTMLDivElement>(onClose);
  return (
    <div className="wl-modal-backdrop" role="dialog" aria-modal="true">
      <div className="wl-modal" ref={dialog}>
        {children}
      </div>
    </div>
  );
}
