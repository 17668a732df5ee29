// The main window: a sidebar with the navigation and the selected view.
import { useEffect, useState, type ComponentType } from 'react';
import { listen } from '../framework/bridge';
import { APP_NAME, t } from '../lib/i18n';
import { BANNER_SLOT_ID, type Platform } from '../lib/view';
import { OverviewView } from '../views/OverviewView';
import { AccountView } from '../views/AccountView';
import { WorkspaceView } from '../views/WorkspaceView';
import { CustomersView } from '../views/CustomersView';
import { KnowledgeView } from '../views/KnowledgeView';
import { HotwordsView } from '../views/HotwordsView';
import { FaceTemplatesView } from '../views/FaceTemplatesView';
import { ReplySettingsView } from '../views/ReplySettingsView';
import { CasesView } from '../views/CasesView';
import { ShortcutsView } from '../views/ShortcutsView';
import { SettingsView } from '../views/SettingsView';
import { PermissionsView } from '../views/PermissionsView';
import { LogsView } from '../views/LogsView';
import { HistoryView } from '../views/HistoryView';
import { AboutView } from '../views/AboutView';
import { ViewBoundary, mayDropUnsavedEdits } from '../components/ui';
import { SAVED_TOAST_EVENT, type SavedToast } from '../lib/contract';

export const VIEW_IDS = [
  'overview', 'account', 'workspace', 'customers', 'knowledge', 'hotwords', 'face', 'reply', 'cases', 'shortcuts',
  'settings', 'permissions', 'logs', 'history', 'about',
] as const;
export type ViewId = (typeof VIEW_IDS)[number];

/** A part of a view that a way into it brings into view. */
export type ViewSection = 'ai-service';

export interface ViewProps {
  navigate: (view: ViewId, section?: ViewSection) => void;
  // The part the way into the view asked for; none: the view opens at its top.
  section?: ViewSection;
}

const VIEWS: Record<ViewId, ComponentType<ViewProps>> = {
  overview: OverviewView, account: AccountView, workspace: WorkspaceView, customers: CustomersView,
  knowledge: KnowledgeView, hotwords: HotwordsView, face: FaceTemplatesView, reply: ReplySettingsView, cases: CasesView,
  shortcuts: ShortcutsView, settings: SettingsView, permissions: PermissionsView, logs: LogsView, history: HistoryView,
  about: AboutView,
};

type Toast = SavedToast & { seq: number };
let toastSeq = 0;

export default function MainShell({ initialView }: { initialView: ViewId; platform: Platform }) {
  const [view, setView] = useState<ViewId>(initialView);
  const [section, setSection] = useState<ViewSection | undefined>(undefined);
  const [fading, setFading] = useState(false);
  const [toast, setToast] = useState<Toast | null>(null);

  const navigate = (next: ViewId, to?: ViewSection) => {
    if (next === view) return;
    if (!mayDropUnsavedEdits()) return;
    setFading(true);
    setTimeout(() => {
      setView(next);
      setSection(to);
      setFading(false);
    }, 180);
  };

  useEffect(() => {
    // The moment the main window can be used: measured by the page-load benchmark.
    performance.mark('wl-interactive');
  }, []);

  useEffect(() => {
    let stop: (() => void) | undefined;
    void listen<{ target?: string; clipboardText?: string | null }>('medical:open-experience', (event) => {
      if (event.payload?.target !== 'cases') return;
      setView('cases');
      setSection(undefined);
      const text = event.payload.clipboardText;
      if (text) setTimeout(() => document.dispatchEvent(new CustomEvent('medical:match-case', { detail: text })), 220);
    }).then((u) => (stop = u));
    // Each save's toast stays 2.4 s from its own arrival; a newer one replaces it and restarts the time.
    let hide: ReturnType<typeof setTimeout> | undefined;
    const onToast = (e: Event) => {
      const detail = (e as CustomEvent<SavedToast>).detail;
      if (!detail || typeof detail.message !== 'string') return;
      setToast({ ...detail, seq: (toastSeq += 1) });
      clearTimeout(hide);
      hide = setTimeout(() => setToast(null), 2400);
    };
    document.addEventListener(SAVED_TOAST_EVENT, onToast);
    return () => {
      stop?.();
      clearTimeout(hide);
      document.removeEventListener(SAVED_TOAST_EVENT, onToast);
    };
  }, []);

  const View = VIEWS[view];
  return (
    <div className="wl-shell">
      <nav className="wl-sidebar" aria-label="导航">
        <div className="wl-brand">
          <img src="/AppIcon.png" alt="" width={28} height={28} />
          <span>{APP_NAME}</span>
        </div>
        {VIEW_IDS.map((id) => (
          <button
            key={id}
            className={`wl-nav-item${id === view ? ' wl-nav-active' : ''}`}
            aria-current={id === view ? 'page' : undefined}
            data-view={id}
            onClick={() => navigate(id)}
          >
            {t(`nav.${id}`)}
          </button>
        ))}
      </nav>
      <main className={`wl-content${fading ? ' wl-fading' : ''}`} data-current-view={view}>
        <div id={BANNER_SLOT_ID} className="wl-banner-slot" />
        <ViewBoundary key={view} name={view}>
          <View navigate={navigate} section={section} />
        </ViewBoundary>
      </main>
      {toast && (
        <div key={toast.seq} className={`wl-toast wl-toast-${toast.state}`} role="status" data-toast-state={toast.state}>
          {toast.message}
        </div>
      )}
    </div>
  );
}
