// The 权限 view's hotkey row: whether the listener runs (get_hotkey_status), with the reason when it could not
// start, in plain words; what the platform offers (get_hotkey_capability) when the status is not known.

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

// A reason the program gave in its own words: a text with English in it (a system's or a library's) is kept in the
// log and shown as one plain sentence.
const ENGLISH_WORD = /[A-Za-z]{3,}/;
const REASON_NOT_SHOWN = '全局快捷键监听没能启动，请重启软件后再试；原因已记在错误日志里。';

export function describeHotkeyListener(capability: unknown, status: unknown): HotkeyRowText {
  const cap = (capability ?? {}) as HotkeyCapability;
  const s = (status ?? {}) as HotkeyListenerStatus;
  switch (s.state) {
    case 'installed':
      return { text: '已启用', error: false };
    case 'starting':
      return { text: '正在启动', error: false };
    case 'failed': {
      const reason = s.lastError?.message || s.message || '原因未知';
      return { text: `未能启用：${ENGLISH_WORD.test(reason) ? REASON_NOT_SHOWN : reason}`, error: true };
    }
    default:
      return { text: cap.adapter === 'unavailable' ? '此系统不支持全局快捷键' : '未知', error: false };
  }
}
