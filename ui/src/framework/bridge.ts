// The framework's script bindings as the pages use them: commands, events and the current window, all carried by
// the bridge module. `invokeOrMock` is the one way a view calls a command.
import * as bridge from '../../bridge/qm-bridge.js';

export type Unlisten = () => void;
export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export const inFramework: boolean = bridge.isInFramework();

/** Calls the command inside the program; in a plain browser preview answers the fallback without calling. */
export async function invokeOrMock<T>(name: string, args: Record<string, unknown> = {}, fallback?: () => T): Promise<T> {
  if (!inFramework) return fallback ? fallback() : (undefined as T);
  try {
    return (await bridge.invoke(name, args)) as T;
  } catch (err) {
    const text = err instanceof Error ? err.message : String(err);
    if (text === `Command ${name} not found` && !missing.has(name)) {
      missing.add(name);
      if (typeof document !== 'undefined') document.dispatchEvent(new CustomEvent(MISSING_COMMAND_EVENT, { detail: name }));
    }
    throw err instanceof Error ? err : new Error(text);
  }
}

// Commands this build of the program turned out not to have: their controls are hidden.
const missing = new Set<string>();
export const MISSING_COMMAND_EVENT = 'quillmate:command-missing';
export function isCommandMissing(name: string): boolean {
  return missing.has(name);
}

/** Listens to a program event; a failed registration is logged and ignored. */
export async function listen<T>(name: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten> {
  if (!inFramework) return () => {};
  try {
    return await bridge.listen(name, handler as (e: BridgeEvent<unknown>) => void);
  } catch (err) {
    console.warn('[events] listen failed', name, err);
    return () => {};
  }
}

export const currentWindow = bridge.currentWindow;

/** Whether the page may ask for an address to be opened: https addresses only (the program checks it again). */
export function isOpenableUrl(url: unknown): url is string {
  if (typeof url !== 'string' || /[\u0000-\u0020\u007f]/.test(url)) return false;
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'https:' && Boolean(parsed.hostname) && /^https:\/\//i.test(url);
  } catch {
    return false;
  }
}

/** Opens an https address in the system browser; anything else is refused without asking the program. */
export function openUrl(url: string): Promise<void> {
  if (!isOpenableUrl(url)) return Promise.reject(new Error('只能打开以 https:// 开头的网址。'));
  return invokeOrMock('plugin:opener|open_url', { url });
}

/** The file dialogs of the program; null when the user cancelled. */
export function openFileDialog(filters: { name: string; extensions: string[] }[]): Promise<string | null> {
  return invokeOrMock<string | null>('plugin:dialog|open', { title: '', filters }, () => null);
}
export function saveFileDialog(defaultPath: string): Promise<string | null> {
  return invokeOrMock<string | null>('plugin:dialog|save', { title: '', defaultPath }, () => null);
}
