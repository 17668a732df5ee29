// Asks the account service whether this version may still be used, and says so when it may not.
import { useEffect, useState, type ReactElement, type ReactNode } from 'react';
import { useDialog } from '../components/ui';
import { createPortal } from 'react-dom';
import { accountRequest, CLIENT_VERSION } from '../lib/account';
import { isOpenableUrl, openUrl } from '../framework/bridge';
import { BANNER_SLOT_ID, clientPlatform } from '../lib/view';

interface VersionPolicy {
  updateRequired?: boolean;
  required?: boolean;
  updateRecommended?: boolean;
  recommended?: boolean;
  downloadUrl?: string;
}

type GateState = { kind: 'ok' } | { kind: 'required'; url?: string } | { kind: 'recommended'; url?: string } | { kind: 'failed' };

export default function VersionGate() {
  const [state, setState] = useState<GateState>({ kind: 'ok' });
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    accountRequest<{ client?: VersionPolicy }>('/v1/client/version', {
      query: { platform: clientPlatform(navigator.userAgent), appVersion: CLIENT_VERSION },
    })
      .then((answer) => {
        const client = answer?.client ?? {};
        // Only an https address is ever offered for download.
        const url = isOpenableUrl(client.downloadUrl) ? client.downloadUrl : undefined;
        if (client.updateRequired || client.required) setState({ kind: 'required', url });
        else if (client.updateRecommended || client.recommended) setState({ kind: 'recommended', url });
      })
      .catch(() => setState({ kind: 'failed' }));
  }, []);

  const download = (url?: string) => {
    if (url) openUrl(url).catch((err) => console.warn('[version] open download failed', err));
  };

  if (state.kind === 'required')
    return (
      <RequiredDialog>
          <h3>需要更新后才能继续使用</h3>
          <p>当前版本太旧，请安装新版后继续使用。</p>
          {state.url ? (
            <button className="wl-primary" onClick={() => download(state.url)}>下载新版</button>
          ) : (
            <p className="wl-muted">请联系管理员获取新版安装包。</p>
          )}
      </RequiredDialog>
    );
  if (dismissed) return null;
  if (state.kind === 'recommended')
    return inFlow(
      <div className="wl-banner" role="status">
        有新版本可用，建议更新。
        {state.url && <button onClick={() => download(state.url)}>更新</button>}
        <button aria-label="关闭" onClick={() => setDismissed(true)}>×</button>
      </div>
    );
  if (state.kind === 'failed')
    return inFlow(
      <div className="wl-banner wl-banner-quiet" role="status" data-testid="version-gate-failed">
        暂时没连上版本检查，不影响当前使用。
        <button aria-label="关闭" onClick={() => setDismissed(true)}>×</button>
      </div>
    );
  return null;
}

// A banner is placed at the top of the content area, in the page flow, so it never covers a view's buttons.
function inFlow(banner: ReactElement) {
  const slot = document.getElementById(BANNER_SLOT_ID);
  return slot ? createPortal(banner, slot) : banner;
}

// The required-update dialog takes the focus; it cannot be closed.
function RequiredDialog({ children }: { children: ReactNode }) {
  const dialog = useDialog<HTMLDivElement>();
  return (
    <div className="wl-modal-backdrop" role="dialog" aria-modal="true" aria-label="需要更新">
      <div className="wl-modal" ref={dialog}>
        {children}
      </div>
    </div>
  );
}
