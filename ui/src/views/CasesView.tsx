import { useEffect, useMemo, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, ViewHeader, useAction, useLoad, useUnsavedGuard } from '../components/ui';
import { medicalCaseCreate, medicalCaseDelete, medicalCaseMove, medicalCaseSetEnabled, medicalCaseUpdate, medicalCasesList } from '../lib/commands';
import { openFileDialog } from '../framework/bridge';
import type { MedicalCase } from '../lib/contract';
import { viewError } from '../lib/friendlyError';
import { matchCases } from '../lib/caseMatch';
import { confirmAction } from '../lib/confirm';

function CaseForm({ initial, onDone }: { initial: MedicalCase | null; onDone: (saved: boolean) => void }) {
  const [title, setTitle] = useState(initial?.title ?? '');
  const [description, setDescription] = useState(initial?.description ?? '');
  const [imagePath, setImagePath] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useUnsavedGuard(title !== (initial?.title ?? '') || description !== (initial?.description ?? '') || imagePath !== null);
  const save = async () => {
    const t = title.trim();
    const d = description.trim();
    if (!t || Array.from(t).length > 100) return setError('请填写案例标题。');
    if (!d || Array.from(d).length > 1000) return setError('请填写案例描述，方便按客户诉求准确匹配。');
    if (!initial && !imagePath) return setError('新增案例必须选择一张图片。');
    try {
      if (initial) await medicalCaseUpdate({ id: initial.id, title: t, description: d });
      else await medicalCaseCreate({ path: imagePath!, title: t, description: d });
      onDone(true);
    } catch (err) {
      setError(`保存失败：${viewError(err, true)}`);
    }
  };
  return (
    <Card title={initial ? '编辑案例' : '新增案例'}>
      <div className="wl-form">
        <input aria-label="案例标题" placeholder="案例标题" maxLength={100} value={title} onChange={(e) => setTitle(e.target.value)} />
        <textarea aria-label="案例描述" placeholder="案例描述" maxLength={1000} value={description} onChange={(e) => setDescription(e.target.value)} />
        {!initial && <div className="wl-row">
          <button
            onClick={() =>
              openFileDialog([{ name: '图片', extensions: ['jpg', 'jpeg', 'png', 'webp'] }])
                .then((p) => {
                  if (!p) return;
                  setImagePath(p);
                  setError(null);
                })
                .catch((err) => setError(viewError(err, true)))
            }
          >
            案例图片
          </button>
          <span className="wl-muted">{imagePath ?? 'JPG/PNG/WebP，最大20 MB、4000万像素'}</span>
        </div>}
        <ErrorLine text={error} />
        <div className="wl-row">
          <button className="wl-primary" onClick={() => void save()}>保存</button>
          <button onClick={() => onDone(false)}>取消</button>
        </div>
      </div>
    </Card>
  );
}

export function CasesView(_: ViewProps) {
  const cases = useLoad(async () => await medicalCasesList(), { friendly: true });
  const action = useAction();
  const [query, setQuery] = useState('');
  const [editing, setEditing] = useState<MedicalCase | null | 'new'>(null);
  const all = cases.data ?? [];
  // The same matcher as the capsule's case picker: a customer's sentence finds the cases the picker would offer.
  const shown: Array<MedicalCase & { reason?: string }> = useMemo(() => (query.trim() ? matchCases(all, query) : all), [all, query]);

  useEffect(() => {
    const onMatch = (e: Event) => {
      const text = (e as CustomEvent<string>).detail;
      if (typeof text === 'string') setQuery(text);
    };
    document.addEventListener('medical:match-case', onMatch);
    return () => document.removeEventListener('medical:match-case', onMatch);
  }, []);

  const pasteAndFind = async () => {
    try {
      const text = (await navigator.clipboard.readText()).trim();
      if (!text) return action.setError('剪贴板里没有可用于查找的文字。');
      setQuery(text);
    } catch {
      action.setError('无法读取剪贴板，请在搜索框中按 Ctrl+V 粘贴。');
    }
  };
  const act = (body: () => Promise<unknown>) =>
    action.run(async () => {
      await body();
      await cases.reload();
    }, { friendly: true });

  return (
    <div className="wl-view" data-view="cases">
      <ViewHeader title="案例库" actions={<button onClick={() => setEditing('new')}>新增</button>} />
      <div className="wl-row">
        <input aria-label="查找案例" placeholder="客户原话、部位、诉求或项目名" value={query} onChange={(e) => setQuery(e.target.value)} />
        <button onClick={() => void pasteAndFind()}>粘贴并查找</button>
      </div>
      <ErrorLine text={action.error ?? cases.error} />
      {editing && (
        <CaseForm
          initial={editing === 'new' ? null : editing}
          onDone={(saved) => {
            setEditing(null);
            if (saved) void cases.reload();
          }}
        />
      )}
      <p className="wl-muted">{query.trim() ? `匹配案例（${shown.length}/${all.length}）` : `已有案例（${all.length}）`}</p>
      <ul className="wl-list">
        {shown.map((c) => (
          <li key={c.id} className="wl-list-item">
            <span className={c.enabled ? '' : 'wl-disabled'}>
              <strong>{c.title}</strong> <span className="wl-muted">{c.description}</span>
              {c.reason && <span className="wl-badge">{c.reason}</span>}
            </span>
            <button aria-label={`上移：${c.title}`} onClick={() => void act(() => medicalCaseMove({ id: c.id, direction: -1 }))}>上移</button>
            <button aria-label={`下移：${c.title}`} onClick={() => void act(() => medicalCaseMove({ id: c.id, direction: 1 }))}>下移</button>
            <button aria-label={`${c.enabled ? '停用' : '启用'}：${c.title}`} onClick={() => void act(() => medicalCaseSetEnabled({ id: c.id, enabled: !c.enabled }))}>{c.enabled ? '停用' : '启用'}</button>
            <button aria-label={`编辑：${c.title}`} onClick={() => setEditing(c)}>编辑</button>
            <button
              aria-label={`删除：${c.title}`}
              onClick={() => {
                if (confirmAction(`确定删除案例“${c.title}”吗？`)) void act(() => medicalCaseDelete({ id: c.id }));
              }}
            >
              删除
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
