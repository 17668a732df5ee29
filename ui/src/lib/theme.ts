// The light and dark themes of the pages and the interface zoom.
import { setWindowsCaptionTheme } from './commands';
import { FONT_ZOOM, STORAGE_KEYS, readFontScale, writeItem, type ThemeChoice } from './storage';

let media: MediaQueryList | null = null;
let current: ThemeChoice = 'system';

function systemDark(): boolean {
  return typeof window !== 'undefined' && !!window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
}

function resolve(choice: ThemeChoice): 'light' | 'dark' {
  return choice === 'system' ? (systemDark() ? 'dark' : 'light') : choice;
}

function paint(): void {
  const dark = resolve(current) === 'dark';
  const root = document.documentElement;
  if (dark) root.setAttribute('data-wl-theme', 'dark');
  else root.removeAttribute('data-wl-theme');
  root.style.colorScheme = dark ? 'dark' : 'light';
  if (root.getAttribute('data-wl-platform') === 'win' && root.getAttribute('data-wl-window') === 'main') {
    setWindowsCaptionTheme({ dark }).catch((err) => console.warn('[theme] caption theme failed', err));
  }
}

export function applyTheme(choice: ThemeChoice): void {
  current = choice;
  writeItem(STORAGE_KEYS.theme, choice);
  if (!media && typeof window !== 'undefined' && window.matchMedia) {
    media = window.matchMedia('(prefers-color-scheme: dark)');
    media.addEventListener?.('change', () => {
      if (current === 'system') paint();
    });
  }
  paint();
}

export function currentTheme(): ThemeChoice {
  return current;
}

export function applyFontScale(platform: string): void {
  const scale = readFontScale(platform);
  document.documentElement.style.setProperty('--wl-font-zoom', String(FONT_ZOOM[scale]));
  (document.documentElement.style as CSSStyleDeclaration & { zoom?: string }).zoom = String(FONT_ZOOM[scale]);
}
