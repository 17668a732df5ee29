import { describe, expect, it } from 'vitest';
import { CONTRACT, fieldPaths, mismatches } from './contract';
import { parseQaPairs, serializeQaPairs } from './qaPairs';
import { dueText, splitKeywords } from '../views/WorkspaceView';

describe('contract definitions', () => {
  it('accept an answer of the program and name each departure', () => {
    const spec = CONTRACT.medical_todos_list.result;
    const good = [{ id: 'a', title: '联系张姐', dueDate: null, dueLabel: '明天', completed: false, createdAt: 't', sourceText: 'x' }];
    expect(mismatches(spec, good)).toEqual([]);
    const renamed = [{ id: 'a', text: '联系张姐', dueDate: null, dueLabel: null, completed: 'no', createdAt: 't' }];
    expect(mismatches(spec, renamed)).toEqual(['$[].title: missing', '$[].completed: expected boolean, got "no"']);
    expect(mismatches(spec, { todos: good })).toEqual(['$: expected a list']);
  });
  it('list every field path, optional ones included', () => {
    expect(fieldPaths(CONTRACT.medical_knowledge_documents_load.result)).toContain('$.documents[].updatedAt');
    const seen = new Set<string>();
    mismatches(CONTRACT.medical_todos_list.result, [{ id: 'a', title: 't', dueDate: null, dueLabel: null, lastNotifiedDate: '2026-01-01', completed: true, createdAt: '' }], '$', seen);
    expect(seen.has('$[].lastNotifiedDate')).toBe(true);
  });
});

describe('question-and-answer document', () => {
  it('reads the program body and writes it back in the same form', () => {
    const body = '[{"question":"多久恢复？","answer":"一般 7 天。"}]';
    const pairs = parseQaPairs(body)!;
    expect(pairs).toEqual([{ question: '多久恢复？', answer: '一般 7 天。' }]);
    expect(JSON.parse(serializeQaPairs([...pairs, { question: ' ', answer: '' }]))).toEqual(JSON.parse(body));
    expect(parseQaPairs('')).toEqual([]);
  });
  it('leaves a body that is not such a list to be edited as text', () => {
    expect(parseQaPairs('问：多久恢复？答：7 天')).toBeNull();
    expect(parseQaPairs('[{"question": 5}]')).toBeNull();
  });
});

describe('workspace', () => {
  const base = { id: 'a', title: 't', dueLabel: null, completed: false, createdAt: '' };
  it('works out "today reminded" and "due today" from the dates', () => {
    expect(dueText({ ...base, dueDate: '2026-12-17', lastNotifiedDate: '2026-12-17' }, '2026-12-17')).toBe('时间：2026-12-17 · 今天已提醒');
    expect(dueText({ ...base, dueDate: '2026-12-17' }, '2026-12-17')).toBe('时间：2026-12-17 · 今天到期');
    expect(dueText({ ...base, dueDate: null, dueLabel: '下周' }, '2026-12-17')).toBe('时间：下周');
    expect(dueText({ ...base, dueDate: null }, '2026-12-17')).toBe('未指定时间');
  });
  it('splits typed keywords', () => {
    expect(splitKeywords('提醒我， 记得,提醒我、\n别忘了')).toEqual(['提醒我', '记得', '别忘了']);
  });
});

describe('overview status', async () => {
  const { statusText } = await import('../views/OverviewView');
  const base = { state: 'polishing', level: 0, elapsedMs: 0, message: null, insertedChars: 0, translation: false, operating: false } as never;
  it('says "正在填入" in 填入 mode and "正在优化文字" in 优化 mode', () => {
    expect(statusText(base, 1000, 'F8', '', true)[0]).toBe('正在填入');
    expect(statusText(base, 1000, 'F8', '', false)[0]).toBe('正在优化文字');
  });
});
