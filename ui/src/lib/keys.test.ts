import { describe, expect, it } from 'vitest';
import { bindingLabel, forwardedKey, forwardedMouseButton, recorderKeyDown, recorderKeyUp } from './keys';

const key = (code: string, key = code, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) => ({ code, key, ...mods });

describe('key recorder', () => {
  it('records a chord with its modifiers in a fixed order', () => {
    expect(recorderKeyDown(key('KeyS', 's', { ctrlKey: true }))).toEqual({ kind: 'chord', binding: { primary: 'S', modifiers: ['ctrl'] } });
    expect(recorderKeyDown(key('Semicolon', ':', { shiftKey: true, ctrlKey: true }))).toEqual({
      kind: 'chord',
      binding: { primary: ';', modifiers: ['ctrl', 'shift'] },
    });
    expect(recorderKeyDown(key('F9', 'F9', { metaKey: true, altKey: true }))).toEqual({
      kind: 'chord',
      binding: { primary: 'F9', modifiers: ['alt', 'meta'] },
    });
    expect(recorderKeyDown(key('Digit7', '7'))).toEqual({ kind: 'chord', binding: { primary: '7', modifiers: [] } });
  });

  it('waits while only modifiers are down, and Escape cancels', () => {
    expect(recorderKeyDown(key('ControlLeft', 'Control', { ctrlKey: true }))).toEqual({ kind: 'wait' });
    expect(recorderKeyDown(key('Escape'))).toEqual({ kind: 'cancel' });
    expect(recorderKeyDown(key('IntlRo', 'ろ'))).toEqual({ kind: 'wait' });
  });

  it('records a lone side-specific modifier when it is released first', () => {
    expect(recorderKeyUp(key('ControlRight', 'Control'), false)).toEqual({ kind: 'chord', binding: { primary: 'RightControl', modifiers: [] } });
    expect(recorderKeyUp(key('ShiftLeft', 'Shift'), true)).toEqual({ kind: 'wait' });
    expect(recorderKeyUp(key('KeyA', 'a'), false)).toEqual({ kind: 'wait' });
  });

  it('labels chords for people', () => {
    expect(bindingLabel({ primary: ';', modifiers: ['ctrl', 'shift'] })).toBe('Ctrl + Shift + ;');
    expect(bindingLabel(null)).toBe('未设置');
    expect(bindingLabel({ primary: 'RightControl', modifiers: [] })).toBe('右 Ctrl');
    expect(bindingLabel({ primary: 'CapsLock', modifiers: [] })).toBe('大写锁定');
    expect(bindingLabel({ primary: 'Space', modifiers: ['alt'] })).toBe('Alt + 空格');
  });
});

describe('key forwarding', () => {
  it.each(['Escape', 'KeyQ', 'Digit0', 'F1', 'F24', 'Numpad5', 'ControlRight', 'Space', 'NumpadEnter', 'Backquote', 'Fn', 'FnLock'])(
    'passes %s',
    (code) => {
      expect(forwardedKey('keydown', { code, key: 'x', repeat: true })).toEqual({ eventType: 'keydown', key: 'x', code, repeat: true });
    },
  );
  it.each(['F25', 'IntlBackslash', 'MediaPlayPause', 'AudioVolumeUp', ''])('passes nothing for %j', (code) => {
    expect(forwardedKey('keyup', { code, key: 'x' })).toBeNull();
  });
  it('sends mouse buttons 4 and 5 as keys', () => {
    expect(forwardedMouseButton('mousedown', 3)).toEqual({ eventType: 'keydown', key: 'Mouse4', code: 'Mouse4', repeat: false });
    expect(forwardedMouseButton('mouseup', 4)).toEqual({ eventType: 'keyup', key: 'Mouse5', code: 'Mouse5', repeat: false });
    expect(forwardedMouseButton('mousedown', 0)).toBeNull();
  });
});
