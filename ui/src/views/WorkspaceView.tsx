import { useEffect, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Notice, SaveState, Switch, ViewHeader, useAction } from '../components/ui';
import { listen } from '../framework/bridge';
import {
  medicalActionKeywordsLoad, medicalActionKeywordsSave, medicalMemoDelete, medicalMemosList, medicalTodoDelete,
  medicalTodoToggle, medicalTodosList, medicalWorkspaceReveal,
} from '../lib/commands';
import { viewError } from '../lib/friendlyError';
import type { ActionKeyword, Memo, Todo } from '../lib/contract';
import { confirmAction } from '../lib/confirm';

function todayLocal(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

/** The due line of a to-do: its date, else its label; "today reminded" and "due today" from the dates it carries. */
export function dueText(todo: Todo, today: string = todayLocal()): string {
  const base = todo.dueDate ? `时间：${todo.dueDate}` : todo.dueLabel ? `时间：${todo.dueLabel}` : '未指定时间';
  if (todo.completed) return base;
  if (todo.lastNotifiedDate === today) return `${base} · 今天已提醒`;
  if (todo.dueDate && todo.dueDate.slice(0, 10) === today) return `${base} · 今天到期`;
  return base;
}

/** Keywords as typed: split at commas (either width), enumeration commas and line breaks; trimmed, repeats dropped. */
export function splitKeywords(text: string): string[] {
  const seen = new Set<string>();
  return text
    .split(/[,，、\n]/)
    .map((w) => w.trim())
    .filter((w) => w && !seen.has(w) && seen.add(w));
}

/**
 * Why a behaviour's keywords cannot be saved as typed: an empty list would not switch the behaviour off, the
 * program gives such an entry its built-in phrases back on the next load.
 */
export function keywordsProblem(words: string[], name: string): string | null {
  if (words.length > 0) return null;
  return `“${name}”至少要保留一个关键词；不想用这个行为，请关掉右边的“启用”。`;
}

export function WorkspaceView(_: ViewProps) {
  const [todos, setTodos] = useState<Todo[]>([]);
  const [memos, setMemos] = useState<Memo[]>([]);
  const [keywords, setKeywords] = useState<ActionKeyword[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const action = useAction();
  // A delete cannot be undone: it asks first, naming what goes.
  const removeAfterAsking = (what: string, remove: () => Promise<void>) => {
    if (confirmAction(`确定删除${what}吗？删除后不能找回。`)) void action.run(remove, { friendly: true });
  };

  const reload = async () => {
    const results = await Promise.allSettled([medicalTodosList(), medicalMemosList(), medicalActionKeywordsLoad()]);
    const failure = results.find((r) => r.status === 'rejected') as PromiseRejectedResult | undefined;
    setLoadError(failure ? viewError(failure.reason, true) : null);
    if (results[0].status === 'fulfilled') setTodos(results[0].value);
    if (results[1].status === 'fulfilled') setMemos(results[1].value);
    if (results[2].status === 'fulfilled') setKeywords(results[2].value);
  };
  useEffect(() => {
    void reload();
    let stop: (() => void) | undefined;
    void listen('medical-workspace:changed', () => void reload()).then((u) => (stop = u));
    return () => stop?.();
  }, []);

  const open = todos.filter((t) => !t.completed);
  const finished = todos.filter((t) => t.completed);
  // The outcome of a keyword change is shown beside the behaviour that was changed.
  const [saved, setSaved] = useState<{ id: string; ok: boolean; text: string } | null>(null);
  const saveKeywords = async (next: ActionKeyword[], success: string, id: string) => {
    setSaved(null);
    try {
      setKeywords(await medicalActionKeywordsSave({ items: next }));
      setSaved({ id, ok: true, text: success });
    } catch (err) {
      setSaved({ id, ok: false, text: `保存失败：${viewError(err, true)}` });
    }
  };

  return (
    <div className="wl-view" data-view="workspace">
      <ViewHeader
        title="每日待办与备忘"
        description="说“提醒我…”会进入待办；说“帮我记录…”会进入备忘；说“帮我看脸 / 帮我回复…”会走固定 AI 行为。"
        actions={
          <>
            <button onClick={() => void reload()}>刷新</button>
            <button onClick={() => action.run(() => medicalWorkspaceReveal(), { friendly: true })}>打开文件夹</button>
          </>
        }
      />
      <ErrorLine text={action.error ?? loadError} />
      <Notice text={action.notice} />
      <Card title="每日待办">
        {todos.length === 0 && <p className="wl-muted">还没有待办。按快捷键说：提醒我明天联系张姐。</p>}
        <ul className="wl-list">
          {[...open, ...finished].map((todo) => (
            <li key={todo.id} className="wl-list-item">
              <label>
                <input
                  type="checkbox"
                  checked={todo.completed}
                  aria-label={`${todo.completed ? '标为未完成' : '标为完成'}：${todo.title}`}
                  onChange={(e) => action.run(async () => {
                    setTodos(await medicalTodoToggle({ id: todo.id, completed: e.target.checked }));
                  }, { friendly: true })}
                />
                <span className={todo.completed ? 'wl-disabled' : ''}>{todo.title}</span>
              </label>
              <span className="wl-muted">{dueText(todo)}</span>
              <button
                aria-label={`删除待办：${todo.title}`}
                onClick={() =>
                  removeAfterAsking(`待办“${todo.title}”`, async () => setTodos(await medicalTodoDelete({ id: todo.id })))
                }
              >
                删除待办
              </button>
            </li>
          ))}
        </ul>
      </Card>
      <Card title="备忘录">
        {memos.length === 0 && <p className="wl-muted">还没有备忘。适合记录客户顾虑、跟进重点和咨询师临时想法。</p>}
        <ul className="wl-list">
          {memos.map((memo) => (
            <li key={memo.id} className="wl-list-item">
              <span>{memo.content}</span>
              <button
                aria-label={`删除备忘：${memo.content}`}
                onClick={() =>
                  removeAfterAsking(`备忘“${memo.content}”`, async () => setMemos(await medicalMemoDelete({ id: memo.id })))
                }
              >
                删除备忘
              </button>
            </li>
          ))}
        </ul>
      </Card>
      <Card title="行为关键词">
        <ul className="wl-list">
          {keywords.map((k, i) => (
            <li key={k.id} className="wl-list-item wl-keyword">
              <div>
                <strong>{k.name}</strong>
                <p className="wl-muted">{k.description}</p>
              </div>
              <input
                key={k.keywords.join('，')}
                aria-label={`${k.name} 关键词`}
                defaultValue={k.keywords.join('，')}
                onBlur={(e) => {
                  const words = splitKeywords(e.target.value);
                  if (words.join('，') === k.keywords.join('，')) return;
                  const problem = keywordsProblem(words, k.name);
                  if (problem) {
                    e.target.value = k.keywords.join('，');
                    return setSaved({ id: k.id, ok: false, text: problem });
                  }
                  const next = keywords.map((x, j) => (j === i ? { ...x, keywords: words } : x));
                  void saveKeywords(next, '行为关键词已保存', k.id);
                }}
              />
              <Switch
                label="启用"
                item={k.name}
                checked={k.enabled}
                onChange={(enabled) => void saveKeywords(keywords.map((x, j) => (j === i ? { ...x, enabled } : x)), enabled ? '已启用行为' : '已停用行为', k.id)}
              />
              <SaveState state={saved?.id === k.id ? saved : null} />
            </li>
          ))}
        </ul>
      </Card>
    </div>
  );
}
