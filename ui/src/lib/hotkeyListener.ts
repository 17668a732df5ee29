// The 权限 view's hotkey row: what the platform offers (get_hotkey_capability) and whether the listener runs
// (get_hotkey_status), with the reason when it could not start.

export interface HotkeyCapability {
  adapter?: string;
  statusHint?: string;
}

export interface HotkeyListenerStatus {
  adapter?: string;
  state?: 'starting' | 'installed' | 'failed' | string;
  message?: string | null;
  lastError?: { code?: string; message?: string } | null;
}

export interface HotkeyRowText {
  text: string;
  error: boolean;
}

export function describeHotkeyListener(capability: unknown, status: unknown): HotkeyRowText {
  const cap = (capability ?? {}) as HotkeyCapability;
  const s = (status ?? {}) as HotkeyListenerStatus;
  const offered = cap.statusHint || cap.adapter || '可用';
  switch (s.state) {
    case 'installed':
      return { text: `已启用 · ${offered}`, error: false };
    case 'starting':
      return { text: `正在启动 · ${s.message || offered}`, error: false };
    case 'failed': {
      const reason = s.lastError?.message || s.message || '原因未知';
      return { text: `未能启用：${reason}`, error: true };
    }
    default:
      return { text: offered, error: false };
  }
}
