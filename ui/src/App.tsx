// The application root: the capsule, the QA panel, the coding agent's window or the main window, by the window's
// address.
import { Component, type ComponentType, type ReactNode } from 'react';
import { CapsuleView } from './capsule/CapsuleView';
import { t } from './lib/i18n';
import type { Platform } from './lib/view';

export interface AppProps {
  capsule: boolean;
  qa: boolean;
  platform: Platform;
  // The view module of this window, loaded by the entry before the first render (the capsule's is built in).
  QaPanel?: ComponentType;
  CodingAgent?: ComponentType;
  MainApp?: ComponentType<{ platform: Platform }>;
}

export function LoadingCard() {
  return (
    <div className="wl-loading-card">
      <div className="wl-boot-title">{t('shell.loading')}</div>
      <div className="wl-boot-detail">{t('shell.loadingHint')}</div>
    </div>
  );
}

class ErrorBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  componentDidCatch(error: Error) {
    console.error('[main] view crashed', error);
  }
  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="wl-loading-card" role="alert">
        <div className="wl-boot-title wl-error-text">界面加载失败</div>
        <div className="wl-boot-detail">请完全退出后重新打开。如果仍出现，请把日志和这行错误发给开发者。</div>
        <pre className="wl-error-detail">{String(this.state.error.message || this.state.error)}</pre>
      </div>
    );
  }
}

export function App({ capsule, qa, platform, QaPanel, CodingAgent, MainApp }: AppProps) {
  if (capsule) return <CapsuleView />;
  if (CodingAgent) return <CodingAgent />;
  if (qa) return QaPanel ? <QaPanel /> : <LoadingCard />;
  return <ErrorBoundary>{MainApp ? <MainApp platform={platform} /> : <LoadingCard />}</ErrorBoundary>;
}
