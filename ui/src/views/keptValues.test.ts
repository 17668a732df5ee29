import { describe, expect, it } from 'vitest';
import { keptRecordingCount } from './LogsView';
import { keptEmojiPool } from './ReplySettingsView';
import { overviewModes } from './OverviewView';
import { settingsNoticeText } from '../settings/SettingsNotices';

describe('what a typed value keeps, and what is said of it', () => {
  it.each([
    ['30', 30, null],
    [' 7 ', 7, null],
    ['', null, '最多保留：不限（留空表示不限条数），已保存'],
    ['  ', null, '最多保留：不限（留空表示不限条数），已保存'],
    ['999', 200, '最多保留 200 条，已保存'],
    ['0', 1, '最多保留 1 条，已保存'],
    ['12.6', 13, '最多保留 13 条，已保存'],
  ])('最多保留 %j', (typed, value, note) => {
    expect(keptRecordingCount(typed)).toEqual({ value, note });
  });
  it('最多保留 ignores a text that is no number', () => {
    expect(keptRecordingCount('abc')).toBeUndefined();
  });
  it('可用表情: the pieces between spaces and commas, the default list for none, at most 24', () => {
    expect(keptEmojiPool(' 😊， 👍  🌸,')).toEqual({ pool: '😊,👍,🌸', note: null });
    expect(keptEmojiPool(' , ，')).toEqual({ pool: '😊,😄,✨,💗,👍,🙌,🌸,😉,🤝,💪,❤️,🥰', note: '可用表情不能为空，已恢复默认表情' });
    const many = Array.from({ length: 30 }, (_, i) => `e${i}`);
    expect(keptEmojiPool(many.join(','))).toEqual({ pool: many.slice(0, 24).join(','), note: '最多保留 24 个表情' });
  });
});

describe('概览 modes', () => {
  it('offers 填入 and 优化, and the active pack when it is neither', () => {
    expect(overviewModes('builtin.light', []).map((m) => m.label)).toEqual(['填入', '优化']);
    expect(overviewModes('builtin.formal', []).map((m) => [m.label, m.pack])).toEqual([
      ['填入', 'builtin.raw'], ['优化', 'builtin.light'], ['正式', 'builtin.formal'],
    ]);
    expect(overviewModes('pack-9', [{ id: 'pack-9', name: ' 术后关怀 ' }]).at(-1)?.label).toBe('术后关怀');
    expect(overviewModes('pack-9', []).at(-1)?.label).toBe('当前风格');
  });
});

describe('settings the program changed at start', () => {
  it('says what was changed, from which key, and why', () => {
    const text = settingsNoticeText({ kind: 'holdHotkeyReset', before: { primary: 'RightControl', modifiers: [] } });
    expect(text).toContain('“右 Ctrl”');
    expect(text).toContain('按一下开始，再按一下结束');
    const clash = settingsNoticeText({ kind: 'clipboardReplyHotkeyReset', before: { primary: 'V', modifiers: ['ctrl'] } });
    expect(clash).toContain('和粘贴快捷键相同');
    expect(settingsNoticeText({ kind: 'other' })).toBeNull();
  });
});
