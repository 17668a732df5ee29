// The entry module: style sheets and texts first, then the application; every stage is visible in the boot
// fallback so that a page that cannot start says where it stopped.
// The two style sheets are linked from the page itself, so the browser fetches them while it reads the page.
import './styles/tokens.css';
import './styles/global.css';
import { viewFromSearch, platformFromAddress } from './lib/view';
import { applyFontScale, applyTheme } from './lib/theme';
import { readThemeChoice } from './lib/storage';

type BootWindow = Window & {
  __medicalBootStage?: string;
  __medicalBootRendered?: boolean;
  __medicalBootShow?: (title: string, detail?: string, isError?: boolean) => void;
};
const w = window as BootWindow;
let fatalShown = false;

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

function stage(name: string) {
  w.__medicalBootStage = name;
  console.info(`[startup] ${name}`);
  w.__medicalBootShow?.('正在打开青禾智语输入法', name, false);
}

function fatal(detail: string) {
  console.error('[startup] frontend fatal', detail);
  if (fatalShown) return;
  fatalShown = true;
  let host = document.getElementById('boot-fallback');
  if (!host) {
    host = document.createElement('div');
    host.id = 'boot-fallback';
    host.className = 'wl-boot-fallback';
    document.body.appendChild(host);
  }
  host.style.opacity = '1';
  host.innerHTML =
    '<div class="wl-boot-card" data-boot-error="1"><div class="wl-boot-title" style="color:#c62828">界面加载失败</div>' +
    `<div class="wl-boot-detail">请完全退出后重新打开。如果仍失败，把这行错误发给开发者：${escapeHtml(detail)}</div></div>`;
}

function describe(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return `Error: ${String(error)}`;
}

window.addEventListener(
  'error',
  (event) => {
    const target = event.target as (HTMLElement & { src?: string; href?: string }) | null;
    if (target && (target.tagName === 'SCRIPT' || target.tagName === 'LINK')) {
      fatal(`资源加载失败：${target.src || target.href || ''}`);
    } else if (event.error || event.message) {
      fatal(describe(event.error ?? event.message));
    }
  },
  true,
);
window.addEventListener('unhandledrejection', (event) => fatal(describe(event.reason)));

async function boot() {
  const view = viewFromSearch(window.location.search);
  // Every module this window needs is requested at once; the stages then wait for them in order. Only the module
  // of this window's view is loaded: the QA panel or the main shell (the capsule is built in).
  const styles = import('./lib/i18n');
  const components = Promise.all([
    import('react'),
    import('react-dom/client'),
    import('./App'),
    view === 'qa'
      ? import('./qa/QaPanel')
      : view === 'lark-computer'
        ? import('./codingAgent/CodingAgentView')
        : view === 'main'
          ? import('./MainApp')
          : Promise.resolve(null),
  ]);
  components.catch(() => undefined); // reported when its stage awaits it

  stage('正在加载样式和语言包');
  await styles;

  performance.mark('wl-styles-ready');
  stage('正在加载界面组件');
  const [{ createElement }, { createRoot }, { App }, viewModule] = await components;

  stage('正在渲染主界面');
  const platform = platformFromAddress(window.location.search, navigator.userAgent);
  document.documentElement.setAttribute('data-wl-platform', platform);
  document.documentElement.setAttribute('data-wl-window', view);
  applyTheme(readThemeChoice());
  applyFontScale(platform);

  const container = document.getElementById('root');
  if (!container) throw new Error('找不到 root 容器');
  const props = {
    capsule: view === 'capsule',
    qa: view === 'qa',
    platform,
    QaPanel: view === 'qa' ? (viewModule as typeof import('./qa/QaPanel')).default : undefined,
    CodingAgent:
      view === 'lark-computer' ? (viewModule as typeof import('./codingAgent/CodingAgentView')).default : undefined,
    MainApp: view === 'main' ? (viewModule as typeof import('./MainApp')).default : undefined,
  };
  performance.mark('wl-render-start');
  createRoot(container).render(createElement(App, props));
  import('./lib/phoneLocale')
    .then((m) => m.carryOverPagePhoneLocale())
    .catch((err) => console.warn('[remote] carrying over the phone page language failed', err));

  requestAnimationFrame(() => {
    w.__medicalBootRendered = true;
    const fallback = document.getElementById('boot-fallback');
    if (!fallback || fatalShown) return;
    fallback.style.transition = 'opacity 160ms ease';
    fallback.style.opacity = '0';
    setTimeout(() => fallback.remove(), 180);
  });
}

boot().catch((err) => fatal(describe(err)));
