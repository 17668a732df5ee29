// The update check and install of the auto-update gate.
import { invokeOrMock } from '../framework/bridge';
import { appCheckUpdateWithChannel, logClientError } from './commands';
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

export function progressText(downloaded: number, total: number | null): string {
  if (!total) return formatBytes(downloaded);
  return `${formatBytes(downloaded)} / ${formatBytes(total)}`;
}

export async function downloadAndInstall(rid: number): Promise<void> {
  await invokeOrMock('plugin:updater|download_and_install', { rid });
}

export function reportUpdaterError(message: string): void {
  logClientError({ message }).catch(() => undefined);
}
