/// <reference types="vite/client" />
import { describe, expect, it } from 'vitest';
import { HOLD_MODE_REFUSAL, announced, dictationSingleKeys, holdModeRefusal } from './HotkeySettingsProvider';
import { withChoice } from '../views/SettingsView';
import { switchedHotkey } from '../views/ShortcutsView';
import { followReply, type ReplyProgress } from '../views/ReplySettingsView';
import { EVENTS, mismatches } from '../lib/contract';

// The pages' own sources, as text.
const SOURCES = import.meta.glob(['../**/*.ts', '../**/*.tsx', '!../**/*.test.ts'], { query: '?raw', import: 'default', eager: true }) as Record<string, string>;

describe('hold mode', () => {
  // The chords the program resets at start when hold mode is on, and chords it keeps.
  const cases: Array<[string, { primary: string; modifiers: string[] }, boolean]> = [
    ['Ctrl+S, the program default', { primary: 'S', modifiers: ['ctrl'] }, false],
    ['right Ctrl alone', { primary: 'RightControl', modifiers: [] }, false],
    ['left Alt alone', { primary: 'LeftAlt', modifiers: [] }, false],
    ['right Win alone', { primary: 'RightMeta', modifiers: [] }, false],
    ['a spelled trigger key', { primary: ' right-ctrl ', modifiers: [] }, false],
    ['Fn alone', { primary: 'Fn', modifiers: [] }, false],
    ['Ctrl+Alt+D', { primary: 'D', modifiers: ['ctrl', 'alt'] }, true],
    ['Ctrl+Shift+S', { primary: 'S', modifiers: ['ctrl', 'shift'] }, true],
    ['F8 alone', { primary: 'F8', modifiers: [] }, true],
    ['CapsLock alone', { primary: 'CapsLock', modifiers: [] }, true],
    ['Shift+S', { primary: 'S', modifiers: ['shift'] }, true],
  ];
  it.each(cases)('%s', (_, binding, kept) => {
    expect(holdModeRefusal(binding)).toBe(kept ? null : HOLD_MODE_REFUSAL);
  });
  it('says in Chinese what hold mode refuses and what it takes, a lone F8 among them', () => {
    expect(HOLD_MODE_REFUSAL).toMatch(/不能用 Ctrl\+S 或单独的修饰键/);
    expect(HOLD_MODE_REFUSAL).toMatch(/F8/);
    expect(HOLD_MODE_REFUSAL).not.toMatch(/需要组合键/);
  });
  it('offers in hold mode only the single keys it keeps', () => {
    expect(dictationSingleKeys('hold')).toEqual(['F8', 'F9', 'F10']);
    expect(dictationSingleKeys('toggle')).toEqual(['RightControl', 'RightAlt', 'RightShift', 'F8', 'F9', 'F10']);
  });
});

describe('the settings page record', () => {
  const base = { windowsInsertionMode: 'sendInput', windowsSendInputInsertionOnly: true, windowsSendInputNewlineMode: 'enter' };
  it('sends the insertion mode with its keystroke-only flag', () => {
    expect(withChoice(base, 'windowsInsertionMode', 'tsf')).toMatchObject({ windowsInsertionMode: 'tsf', windowsSendInputInsertionOnly: false });
    expect(withChoice(base, 'windowsInsertionMode', 'paste')).toMatchObject({ windowsInsertionMode: 'paste', windowsSendInputInsertionOnly: false });
    expect(withChoice({ ...base, windowsInsertionMode: 'paste', windowsSendInputInsertionOnly: false }, 'windowsInsertionMode', 'sendInput'))
      .toMatchObject({ windowsSendInputInsertionOnly: true });
  });
  it('writes the line-break key by its own name only', () => {
    const next = withChoice(base, 'windowsSendInputNewlineMode', 'shiftEnter');
    expect(next.windowsSendInputNewlineMode).toBe('shiftEnter');
    expect(Object.keys(next).filter((k) => k.toLowerCase() === 'windowssendinputnewlinemode')).toEqual(['windowsSendInputNewlineMode']);
  });
  it('names no alias key in any settings view', () => {
    const views = ['SettingsView.tsx', 'ShortcutsView.tsx', 'ReplySettingsView.tsx', 'LogsView.tsx'];
    for (const file of views) {
      const text = SOURCES[`../views/${file}`];
      expect(text, file).toBeTypeOf('string');
      expect(text, file).not.toMatch(/windowsSendinput/);
    }
  });
});

describe('找回胶囊 switch', () => {
  const chord = { primary: 'K', modifiers: ['ctrl', 'alt'] };
  it('keeps the chord in the settings while off and gives it back when on', () => {
    const off = switchedHotkey({ openAppHotkey: chord, openAppHotkeyKept: null }, 'openAppHotkey', false);
    expect(off).toEqual({ openAppHotkey: null, openAppHotkeyKept: chord });
    expect(switchedHotkey(off, 'openAppHotkey', true)).toEqual({ openAppHotkey: chord, openAppHotkeyKept: null });
  });
  it('gives the program default Ctrl+Shift+O when there was none', () => {
    expect(switchedHotkey({ openAppHotkey: null }, 'openAppHotkey', true).openAppHotkey).toEqual({ primary: 'O', modifiers: ['ctrl', 'shift'] });
    expect(switchedHotkey({ clipboardReplyHotkey: null }, 'clipboardReplyHotkey', true).clipboardReplyHotkey).toEqual({ primary: 'Y', modifiers: ['ctrl', 'shift'] });
  });
});

describe('saved toast', () => {
  it('announces 已保存 after a save and the reason after a failure', async () => {
    // The page's document, as far as the announcement uses it.
    const g = globalThis as { document?: unknown };
    const had = g.document;
    g.document = new EventTarget();
    const seen: unknown[] = [];
    const listener = (e: Event) => seen.push((e as CustomEvent).detail);
    document.addEventListener('quillmate:saved-toast', listener);
    await announced(async () => null);
    await expect(announced(async () => { throw new Error('剪贴板聊天回复快捷键不能和听写快捷键相同'); })).rejects.toThrow();
    document.removeEventListener('quillmate:saved-toast', listener);
    g.document = had;
    expect(seen).toEqual([
      { state: 'success', message: '已保存' },
      { state: 'error', message: '剪贴板聊天回复快捷键不能和听写快捷键相同' },
    ]);
    for (const toast of seen) expect(mismatches(EVENTS['quillmate:saved-toast'].payload, toast)).toEqual([]);
  });
});

describe('a started reply', () => {
  const payload = (state: string, message: string | null) => ({ state, level: 0, elapsedMs: 0, message, insertedChars: null, translation: false, operating: false });
  const run = (states: Array<[string, string | null]>) => {
    let p: ReplyProgress = { phase: 'running', text: '正在读取剪贴板…' };
    for (const [state, message] of states) p = followReply(p, payload(state, message)) ?? p;
    return p;
  };
  it('ends with the failure the program reports', () => {
    expect(run([['polishing', '正在读取剪贴板…'], ['error', '剪贴板里没有文字或图片，请先复制聊天记录。'], ['idle', null]]))
      .toEqual({ phase: 'failed', text: '剪贴板里没有文字或图片，请先复制聊天记录。' });
  });
  it('ends with the result', () => {
    expect(run([['polishing', '正在根据复制文字生成回复…'], ['done', '已填入 12 字']])).toEqual({ phase: 'done', text: '已填入 12 字' });
  });
  it('is still running while the program works, and an earlier task’s return to idle does not end it', () => {
    expect(run([['idle', null]])).toMatchObject({ phase: 'running' });
    expect(run([['idle', null], ['polishing', '正在根据复制文字生成回复…']])).toMatchObject({ phase: 'running', text: '正在根据复制文字生成回复…' });
  });
});

describe('events', () => {
  // Every event name a page listens to is in the contract.
  it('the contract names every event the pages listen to', () => {
    const names = new Set<string>();
    for (const text of Object.values(SOURCES))
      for (const m of text.matchAll(/(?:\blisten(?:<[^>]*>)?|onEvent|addEventListener)\(\s*'([^']+)'/g)) names.add(m[1]);
    names.delete('keydown');
    names.delete('keyup');
    for (const dom of [...names]) if (!dom.includes(':') && !dom.includes('-')) names.delete(dom);
    expect(names.size).toBeGreaterThan(10);
    expect([...names].filter((n) => !(n in EVENTS))).toEqual([]);
  });
});
