import { useEffect, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Notice, Switch, ViewHeader, asList, useAction } from '../components/ui';
import { listen } from '../framework/bridge';
import {
  medicalActionKeywordsLoad, medicalActionKeywordsSave, medicalMemoDelete, medicalMemosList, medicalTodoDelete,
  medicalTodoToggle, medicalTodosList, medicalWorkspaceReveal,
} from '../lib/commands';
import { viewError } from '../lib/friendlyError';

interface Todo {
  id: string;
  text: string;
  done: boolean;
  dueAt?: string | null;
  dueLabel?: string | null;
  remindedToday?: boolean;
  dueToday?: boolean;
}
interface Memo {
  id: string;
  text: string;
  createdAt?: string;
}
interface ActionKeyword {
  id: string;
  label?: string;
  keywords: string[];
  enabled: boolean;
}

function dueText(todo: Todo): string {
  const base = todo.dueAt ? `时间：${todo.dueAt}` : todo.dueLabel ? `时间：${todo.dueLabel}` : '未指定时间';
  if (todo.remindedToday) return `${base} · 今天已提醒`;
  if (todo.dueToday) return `${base} · 今天到期`;
  return base;
}

export function WorkspaceView(_: ViewProps) {
  const [todos, setTodos] = useState<Todo[]>([]);
  const [memos, setMemos] = useState<Memo[]>([]);
  const [keywords, setKeywords] = useState<ActionKeyword[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const action = useAction();

  const reload = async () => {
    const results = await Promise.allSettled([medicalTodosList(), medicalMemosList(), medicalActionKeywordsLoad()]);
    const failure = results.find((r) => r.status === 'rejected') as PromiseRejectedResult | undefined;
    setLoadError(failure ? viewError(failure.reason, true) : null);
    if (results[0].status === 'fulfilled') setTodos(asList<Todo>(results[0].value, 'todos'));
    if (results[1].status === 'fulfilled') setMemos(asList<Memo>(results[1].value, 'memos'));
    if (results[2].status === 'fulfilled') setKeywords(asList<ActionKeyword>(results[2].value, 'actions'));
  };
  useEffect(() => {
    void reload();
    let stop: (() => void) | undefined;
    void listen('medical-workspace:changed', () => void reload()).then((u) => (stop = u));
    return () => stop?.();
  }, []);

  const open = todos.filter((t) => !t.done);
  const finished = todos.filter((t) => t.done);
  const saveKeywords = (next: ActionKeyword[], success: string) =>
    action.run(async () => {
      await medicalActionKeywordsSave({ actions: next });
      setKeywords(next);
    }, { prefix: '保存失败：', success });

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
                  checked={todo.done}
                  onChange={() => action.run(async () => {
                    await medicalTodoToggle({ id: todo.id });
                    await reload();
                  }, { friendly: true })}
                />
                <span className={todo.done ? 'wl-disabled' : ''}>{todo.text}</span>
              </label>
              <span className="wl-muted">{dueText(todo)}</span>
              <button onClick={() => action.run(async () => {
                await medicalTodoDelete({ id: todo.id });
                await reload();
              }, { friendly: true })}>删除待办</button>
            </li>
          ))}
        </ul>
      </Card>
      <Card title="备忘录">
        {memos.length === 0 && <p className="wl-muted">还没有备忘。适合记录客户顾虑、跟进重点和咨询师临时想法。</p>}
        <ul className="wl-list">
          {memos.map((memo) => (
            <li key={memo.id} className="wl-list-item">
              <span>{memo.text}</span>
              <button onClick={() => action.run(async () => {
                await medicalMemoDelete({ id: memo.id });
                await reload();
              }, { friendly: true })}>删除备忘</button>
            </li>
          ))}
        </ul>
      </Card>
      <Card title="行为关键词">
        <ul className="wl-list">
          {keywords.map((k, i) => (
            <li key={k.id} className="wl-list-item">
              <span>{k.label ?? k.id}</span>
              <input
                aria-label={`${k.label ?? k.id} 关键词`}
                defaultValue={k.keywords.join('，')}
                onBlur={(e) => {
                  const next = keywords.map((x, j) => (j === i ? { ...x, keywords: e.target.value.split(/[,，]/).map((w) => w.trim()).filter(Boolean) } : x));
                  void saveKeywords(next, '行为关键词已保存');
                }}
              />
              <Switch
                label="启用"
                checked={k.enabled}
                onChange={(enabled) => void saveKeywords(keywords.map((x, j) => (j === i ? { ...x, enabled } : x)), enabled ? '已启用行为' : '已停用行为')}
              />
            </li>
          ))}
        </ul>
      </Card>
    </div>
  );
}
