// The main window: start-up work at mount, then the main shell with the version gate and the update gate.
import { lazy, Suspense, useEffect, useState } from 'react';
import { currentWindow, inFramework, listen } from './framework/bridge';
import { getHotkeyStatus, getPlatformCapabilities, getSettings, handleWindowHotkeyEvent } from './lib/commands';
import { forwardedKey, forwardedMouseButton, type ForwardedKey } from './lib/keys';
import { readAuth } from './lib/storage';
import { PROGRAM_SESSION_ENDED_EVENT, endSessionRefusedByProgram, joinProgramSession } from './lib/account';
import { HotkeySettingsProvider } from './settings/HotkeySettingsProvider';
import MainShell from './shell/MainShell';
import type { Platform } from './lib/view';

const VersionGate = lazy(() => import('./gates/VersionGate'));
const UpdateGate = lazy(() => import('./gates/UpdateGate'));

interface Capabilities {
  supportsAutoUpdate?: boolean;
  [key: string]: unknown;
}

function forward(args: ForwardedKey) {
  handleWindowHotkeyEvent({ ...args }).catch((err) => console.warn('[window-hotkey] forward failed', err));
}

export default function MainApp({ platform }: { platform: Platform }) {
  const [capabilities, setCapabilities] = useState<Capabilities | null>(null);
  // The views that need the account read the sign-in when they open: they wait until the page has joined the
  // program's session (a page whose own sign-in is there is ready at once).
  const [sessionJoined, setSessionJoined] = useState(() => readAuth() !== null);
  const initialView = new URLSearchParams(window.location.search).get('view') === 'settings' ? 'settings' : 'overview';

  useEffect(() => {
    getPlatformCapabilities()
      .then((caps) => setCapabilities((caps as Capabilities) ?? {}))
      .catch((err) => console.warn('[main] platform capabilities unavailable', err));

    joinProgramSession()
      .catch((err) => console.warn('[commercial] joining the program\'s session failed', err))
      .finally(() => setSessionJoined(true));

    const frame = requestAnimationFrame(() => {
      getSettings()
        .then(async (prefs) => {
          if ((prefs as { startMinimized?: boolean } | null)?.startMinimized === true || !inFramework) return;
          const visible = await currentWindow.isVisible();
          if (!visible) await currentWindow.show();
        })
        .catch((err) => console.warn('[main] settings unavailable; the window stays hidden', err));
    });

    let cancelled = false;
    const cleanups: Array<() => void> = [() => cancelAnimationFrame(frame), () => (cancelled = true)];
    // The program's own account request was refused: its session is gone, and the page's ends with it.
    void listen(PROGRAM_SESSION_ENDED_EVENT, () => endSessionRefusedByProgram()).then((stop) =>
      cancelled ? stop() : cleanups.push(stop),
    );
    if (platform === 'win') {
      void (async () => {
        for (let i = 0; i < 50 && !cancelled; i++) {
          try {
            const status = (await getHotkeyStatus()) as { state?: string } | null;
            if (status?.state !== 'starting') return;
          } catch {
            /* keep polling */
          }
          await new Promise((r) => setTimeout(r, 200));
        }
        if (!cancelled) console.warn('[hotkey] status still starting after start-up');
      })();
      const onKey = (e: KeyboardEvent) => {
        const args = forwardedKey(e.type, e);
        if (args) forward(args);
      };
      const onMouse = (e: MouseEvent) => {
        const args = forwardedMouseButton(e.type as 'mousedown' | 'mouseup', e.button);
        if (args) forward(args);
      };
      window.addEventListener('keydown', onKey, true);
      window.addEventListener('keyup', onKey, true);
      window.addEventListener('mousedown', onMouse, true);
      window.addEventListener('mouseup', onMouse, true);
      cleanups.push(() => {
        window.removeEventListener('keydown', onKey, true);
        window.removeEventListener('keyup', onKey, true);
        window.removeEventListener('mousedown', onMouse, true);
        window.removeEventListener('mouseup', onMouse, true);
      });
    }
    return () => cleanups.forEach((c) => c());
  }, [platform]);

  return (
    <HotkeySettingsProvider>
      {sessionJoined && <MainShell initialView={initialView} platform={platform} />}
      <Suspense fallback={null}>
        <VersionGate />
        {capabilities?.supportsAutoUpdate && <UpdateGate />}
      </Suspense>
    </HotkeySettingsProvider>
  );
}
