// Key chords for the hotkey fields (the key recorder) and the keys the main window forwards to the hotkey handling.

export interface ShortcutBinding {
  primary: string;
  modifiers: string[];
}

export interface KeyLike {
  key: string;
  code: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}

const MODIFIER_CODES: Record<string, string> = {
  ControlLeft: 'LeftControl',
  ControlRight: 'RightControl',
  ShiftLeft: 'LeftShift',
  ShiftRight: 'RightShift',
  AltLeft: 'LeftAlt',
  AltRight: 'RightAlt',
  MetaLeft: 'LeftMeta',
  MetaRight: 'RightMeta',
};

const PUNCTUATION: Record<string, string> = {
  Backquote: '`',
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Semicolon: ';',
  Quote: "'",
  Comma: ',',
  Period: '.',
  Slash: '/',
};

const NAMED = new Set([
  'CapsLock', 'ScrollLock', 'Pause', 'PrintScreen', 'Backspace', 'Tab', 'Enter', 'Space', 'Insert', 'Delete', 'Home',
  'End', 'PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'ContextMenu',
]);

/**
 * The single keys a recorder offers as buttons, only keys the program takes alone there: the dictation hotkey takes a
 * lone side modifier as its trigger key, the other hotkeys need a main key. Lock and pause keys are never taken.
 */
export const DICTATION_SINGLE_KEYS = ['RightControl', 'RightAlt', 'RightShift', 'F8', 'F9', 'F10'];
export const ACTION_SINGLE_KEYS = ['F8', 'F9', 'F10'];

/** The name of the main key of a key event, or null for a modifier or an unknown key. */
export function primaryKeyName(code: string): string | null {
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (/^Numpad[0-9]$/.test(code)) return code;
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
  if (code in PUNCTUATION) return PUNCTUATION[code];
  if (NAMED.has(code)) return code;
  return null;
}

export function isModifierCode(code: string): boolean {
  return code in MODIFIER_CODES;
}

export type RecorderStep =
  | { kind: 'cancel' }
  | { kind: 'wait' }
  | { kind: 'chord'; binding: ShortcutBinding };

/**
 * One keydown of the recorder: Escape cancels, a modifier alone keeps waiting, a main key ends the chord with the
 * modifiers held (in the order ctrl, alt, shift, meta).
 */
export function recorderKeyDown(event: KeyLike): RecorderStep {
  if (event.code === 'Escape' || event.key === 'Escape') return { kind: 'cancel' };
  if (isModifierCode(event.code)) return { kind: 'wait' };
  const primary = primaryKeyName(event.code);
  if (!primary) return { kind: 'wait' };
  const modifiers: string[] = [];
  if (event.ctrlKey) modifiers.push('ctrl');
  if (event.altKey) modifiers.push('alt');
  if (event.shiftKey) modifiers.push('shift');
  if (event.metaKey) modifiers.push('meta');
  return { kind: 'chord', binding: { primary, modifiers } };
}

/**
 * One keyup of the recorder: releasing a lone modifier (nothing else pressed since the recording began) records
 * that side-specific modifier as a single key.
 */
export function recorderKeyUp(event: KeyLike, sawMainKey: boolean): RecorderStep {
  if (sawMainKey) return { kind: 'wait' };
  const single = MODIFIER_CODES[event.code];
  return single ? { kind: 'chord', binding: { primary: single, modifiers: [] } } : { kind: 'wait' };
}

const MODIFIER_LABELS: Record<string, string> = { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', meta: 'Win', cmd: 'Ctrl' };

// The names a user reads on a key cap.
const KEY_NAMES: Record<string, string> = {
  RightControl: '右 Ctrl', LeftControl: '左 Ctrl', RightAlt: '右 Alt', LeftAlt: '左 Alt', RightShift: '右 Shift',
  LeftShift: '左 Shift', RightMeta: '右 Win', LeftMeta: '左 Win', CapsLock: '大写锁定', ScrollLock: '滚动锁定',
  Space: '空格', Enter: '回车', Backspace: '退格', Escape: 'Esc', Tab: 'Tab', PrintScreen: '截屏', Pause: 'Pause',
  Insert: 'Insert', Delete: 'Delete', ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→',
  ContextMenu: '菜单键', Mouse4: '鼠标侧键 4', Mouse5: '鼠标侧键 5',
};

/** The name of one key as printed on its cap ("右 Ctrl", "大写锁定"); other keys as they are. */
export function keyName(key: string): string {
  return KEY_NAMES[key] ?? key;
}

/** "Ctrl + Shift + ;" for a chord, "右 Ctrl" for a single key; "未设置" for none. */
export function bindingLabel(binding: ShortcutBinding | null | undefined): string {
  if (!binding || !binding.primary) return '未设置';
  const parts = binding.modifiers.map((m) => MODIFIER_LABELS[m.toLowerCase()] ?? m);
  return [...parts, keyName(binding.primary)].join(' + ');
}

const FORWARDED_NAMED = new Set([
  'Escape', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'ShiftLeft', 'ShiftRight', 'MetaLeft', 'MetaRight',
  'CapsLock', 'ScrollLock', 'Pause', 'PrintScreen', 'Backspace', 'Tab', 'Enter', 'Space', 'Insert', 'Delete', 'Home',
  'End', 'PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'ContextMenu', 'NumpadAdd',
  'NumpadSubtract', 'NumpadMultiply', 'NumpadDivide', 'NumpadDecimal', 'NumpadEnter', 'Backquote', 'Minus', 'Equal',
  'BracketLeft', 'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Comma', 'Period', 'Slash', 'Fn', 'FnLock',
]);

/** True for the key codes the main window passes on to the hotkey handling. */
export function isForwardedKey(code: string): boolean {
  return (
    FORWARDED_NAMED.has(code) ||
    /^Key[A-Z]$/.test(code) ||
    /^Digit[0-9]$/.test(code) ||
    /^Numpad[0-9]$/.test(code) ||
    /^F([1-9]|1[0-9]|2[0-4])$/.test(code)
  );
}

export interface ForwardedKey {
  eventType: 'keydown' | 'keyup';
  key: string;
  code: string;
  repeat: boolean;
}

/** The arguments of a forwarded key event, or null when the key is not forwarded. */
export function forwardedKey(type: string, event: KeyLike & { repeat?: boolean }): ForwardedKey | null {
  if (type !== 'keydown' && type !== 'keyup') return null;
  if (!isForwardedKey(event.code)) return null;
  return { eventType: type, key: event.key, code: event.code, repeat: Boolean(event.repeat) };
}

/** Mouse buttons 4 and 5 (button numbers 3 and 4) as forwarded key events. */
export function forwardedMouseButton(type: 'mousedown' | 'mouseup', button: number): ForwardedKey | null {
  const name = button === 3 ? 'Mouse4' : button === 4 ? 'Mouse5' : null;
  if (!name) return null;
  return { eventType: type === 'mousedown' ? 'keydown' : 'keyup', key: name, code: name, repeat: false };
}
