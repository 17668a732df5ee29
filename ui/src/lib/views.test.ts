import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { canRetranscribe, filterHistory } from './history';
import { capsuleStatusLine } from './capsuleText';
import type { CapsulePayload } from './capsuleState';
import { accountStateText, errorLogFileName, formatBytes, formatDuration, localTime, modeName, parseSelectionQuestion, splitPhrases } from './format';
import { matchCases } from './caseMatch';

describe('history rules', () => {
  it('offers retranscription only for a kept recording that failed or heard nothing', () => {
    const base = { id: '1', hasAudioRecording: true };
    expect(canRetranscribe({ ...base, errorCode: 'transcribeFailed' })).toBe(true);
    expect(canRetranscribe({ ...base, errorCode: 'emptyTranscript' })).toBe(true);
    expect(canRetranscribe({ ...base, errorCode: 'polishFailed' })).toBe(false);
    expect(canRetranscribe({ ...base, errorCode: null })).toBe(false);
    expect(canRetranscribe({ id: '1', hasAudioRecording: false, errorCode: 'transcribeFailed' })).toBe(false);
  });
  it('filters by text in either field, ignoring case, and by mode', () => {
    const entries = [
      { id: 'a', rawTranscript: 'Hello 张姐', finalText: '你好张姐', mode: 'raw' },
      { id: 'b', rawTranscript: '明天复诊', finalText: '明天复诊。', mode: 'light' },
    ];
    expect(filterHistory(entries, 'hello', 'all').map((e) => e.id)).toEqual(['a']);
    expect(filterHistory(entries, '复诊。', 'all').map((e) => e.id)).toEqual(['b']);
    expect(filterHistory(entries, '', 'light').map((e) => e.id)).toEqual(['b']);
  });
});

describe('text formats', () => {
  it('writes durations and sizes', () => {
    expect(formatDuration(42_900)).toBe('42s');
    expect(formatDuration(185_000)).toBe('3m05s');
    expect(formatBytes(512)).toBe('512 B');
    expect(formatBytes(1536)).toBe('1.5 KB');
    expect(formatBytes(5 * 1024 * 1024)).toBe('5.0 MB');
  });
  it('splits preset phrases at commas and line breaks, dropping blanks and repeats', () => {
    expect(splitPhrases(' 玻尿酸, 水光针\n\n玻尿酸，热玛吉 ')).toEqual(['玻尿酸', '水光针', '热玛吉']);
  });
  it('proposes the error-log file name from the time', () => {
    expect(errorLogFileName(new Date('2026-12-17T01:02:03.456Z'))).toBe('quillmate-2026-12-17T01-02-03.log');
  });
  it('reads a question asked about a selection', () => {
    expect(parseSelectionQuestion('# 选区原文\n一段文字\n\n# 我的问题\n什么意思？')).toEqual({ selection: '一段文字', question: '什么意思？' });
    expect(parseSelectionQuestion('普通问题')).toBeNull();
  });
});

describe('capsule status line', () => {
  const idle: CapsulePayload = { state: 'idle', level: 0, elapsedMs: 0, message: null, insertedChars: 0, translation: false, operating: false };
  const p = (over: Partial<CapsulePayload>): CapsulePayload => ({ ...idle, ...over });
  it.each([
    [p({}), 0, '选择一个功能'],
    [p({ state: 'transcribing' }), 5000, '正在识别'],
    [p({ state: 'transcribing' }), 13000, '还在识别 13s'],
    [p({ state: 'transcribing' }), 31000, '语音识别较慢 31s'],
    [p({ state: 'transcribing' }), 61000, '识别卡住 1m01s'],
    [p({ state: 'polishing' }), 1000, 'AI 处理中'],
    [p({ state: 'polishing' }), 12000, 'AI 处理中 12s'],
    [p({ state: 'polishing' }), 45000, 'AI 处理较慢 45s'],
    [p({ state: 'polishing' }), 60000, 'AI 处理卡住 1m00s'],
    [p({ state: 'polishing', message: '正在生成回复' }), 70000, '正在生成回复'],
    [p({ state: 'polishing', operating: true }), 21000, 'AI 操作较久 21s'],
    [p({ state: 'done', insertedChars: 12 }), 0, '已填入 12 字'],
    [p({ state: 'done' }), 0, '已完成'],
    [p({ state: 'cancelled' }), 0, '已取消'],
    [p({ state: 'error' }), 0, '处理失败，请重试'],
    [p({ state: 'error', message: 'asr timeout' }), 0, 'asr timeout'],
  ])('%#', (payload, elapsed, line) => {
    expect(capsuleStatusLine(payload, elapsed)).toBe(line);
  });
});

describe('case matching', () => {
  const cases = [
    { id: '1', title: '下颌线提升', description: '客户嫌下颌缘松弛，做了线雕提升' },
    { id: '2', title: '苹果肌填充', description: '面中凹陷，玻尿酸填充苹果肌' },
  ];
  it('prefers a direct hit and explains the match', () => {
    expect(matchCases(cases, '下颌线提升')[0]).toMatchObject({ id: '1', reason: '客户原话直接命中' });
    const [first] = matchCases(cases, '我的苹果肌有点凹陷');
    expect(first.id).toBe('2');
    expect(first.reason.startsWith('命中：')).toBe(true);
    expect(matchCases(cases, '完全无关的话')).toEqual([]);
  });
  it('finds a case from a customer’s whole sentence, as the case library searches too', () => {
    const library = [
      { id: 'jaw', title: '下颌线提升', description: '术后三个月，下颌线更清晰，客户很满意', enabled: true },
      { id: 'eyes', title: '双眼皮修复', description: '二次修复，疤痕淡化', enabled: false },
    ];
    const found = matchCases(library, '下颌线不清晰怎么办');
    expect(found.map((c) => c.id)).toEqual(['jaw']);
    expect(found[0].reason).toBe('命中：下颌线、下颌');
    // The cases keep their own fields (the library's list shows and changes them).
    expect(found[0].enabled).toBe(true);
    expect(matchCases(library, '眼皮 疤痕').map((c) => c.id)).toEqual(['eyes']);
  });
});

describe('times, modes and states in the user’s terms', () => {
  // Node reads the time zone again whenever TZ changes.
  const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
  const zone = env.TZ;
  beforeAll(() => {
    env.TZ = 'Asia/Shanghai';
  });
  afterAll(() => {
    if (zone === undefined) delete env.TZ;
    else env.TZ = zone;
  });
  it.each([
    ['2026-12-17T01:02:03Z', '2026-12-17 09:02'],
    ['2026-12-17T01:05:00+00:00', '2026-12-17 09:05'],
    ['2026-12-31T20:00:00-08:00', '2027-01-01 12:00'],
    ['明天下午', '明天下午'],
    ['', ''],
    [null, ''],
  ])('shows %j as %j', (stamp, shown) => {
    expect(localTime(stamp)).toBe(shown);
  });
  it.each([
    ['light', '优化'],
    ['raw', '填入'],
    ['structured', '结构化'],
    ['formal', '正式'],
    ['translate', '其他模式'],
    [undefined, ''],
  ])('names the mode %j %j', (mode, name) => {
    expect(modeName(mode)).toBe(name);
  });
  it.each([
    ['active', '账号状态：正常'],
    [' Disabled ', '账号状态：已停用'],
    ['expired', '账号状态：已到期'],
    ['on_hold', '账号状态：未知'],
    [null, ''],
    [42, ''],
  ])('tells the account state %j as %j', (state, shown) => {
    expect(accountStateText(state)).toBe(shown);
  });
});

describe('built-in hot-word preset', () => {
  it('carries the program’s 1006 seeded phrases, in order and without repeats', async () => {
    const { default: phrases } = await import('virtual:builtin-hotwords');
    expect(phrases).toHaveLength(1006);
    expect(phrases[0]).toBe('面部提升');
    expect(new Set(phrases.map((p: string) => p.toLowerCase())).size).toBe(1006);
    expect(phrases.every((p: string) => p === p.trim() && p.length > 0)).toBe(true);
  });
});
