// The update check and install of the auto-update gate.
import { invokeOrMock, listen, type Unlisten } from '../framework/bridge';
import { appCheckUpdateWithChannel, cancelUpdateDownload, logClientError } from './commands';
import { formatBytes } from './format';

export interface UpdateInfo {
  // The found update's identifier in the calling window; the download-and-install call names it.
  rid: number;
  version: string;
  currentVersion?: string;
  body?: string;
}

export async function checkForUpdate(): Promise<UpdateInfo | null> {
  const answer = await appCheckUpdateWithChannel({ timeoutMs: 15000, channel: null });
  return (answer as UpdateInfo | null) ?? null;
}

/** What the program tells about a running download ("updater:progress"); total is null when the size is unknown. */
export interface UpdateProgress {
  rid: number;
  downloaded: number;
  total: number | null;
}

export function progressText(downloaded: number, total: number | null): string {
  if (!total) return formatBytes(downloaded);
  return `${formatBytes(downloaded)} / ${formatBytes(total)}`;
}

/** The whole percent done (0–100), or null when the size is unknown. */
export function progressPercent(downloaded: number, total: number | null): number | null {
  if (!total || total <= 0) return null;
  return Math.min(100, Math.floor((downloaded / total) * 100));
}

/** Follows the download of one found update; the returned function stops listening. */
export function listenUpdateProgress(rid: number, onProgress: (progress: UpdateProgress) => void): Promise<Unlisten> {
  return listen<UpdateProgress>('updater:progress', (event) => {
    const p = event.payload;
    if (!p || p.rid !== rid || typeof p.downloaded !== 'number') return;
    onProgress({ rid: p.rid, downloaded: p.downloaded, total: typeof p.total === 'number' ? p.total : null });
  });
}

export async function downloadAndInstall(rid: number): Promise<void> {
  await invokeOrMock('plugin:updater|download_and_install', { rid });
}

/** The program's sentence when a download ends by the user's cancel. */
export const UPDATE_CANCELLED = '下载更新已取消。';

/** Asks the program to end the running update download; the download's own call then answers UPDATE_CANCELLED. */
export async function cancelUpdate(): Promise<void> {
  await cancelUpdateDownload();
}

export function reportUpdaterError(message: string): void {
  logClientError({ message }).catch(() => undefined);
}
