import { useEffect, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, Needs, ViewHeader, useUnsavedGuard } from '../components/ui';
import { medicalKnowledgeDocumentsLoad, medicalKnowledgeDocumentsSave, showMainExperience } from '../lib/commands';
import type { KnowledgeAnswer, KnowledgeDocument } from '../lib/contract';
import { viewError } from '../lib/friendlyError';
import { QA_DOCUMENT_ID, parseQaPairs, serializeQaPairs, type QaPair } from '../lib/qaPairs';

const LIMIT = 5000;

// A document as the view edits it: the question-and-answer document as pairs while its body reads as such.
interface Editable {
  doc: KnowledgeDocument;
  pairs: QaPair[] | null;
}

function toEditable(doc: KnowledgeDocument): Editable {
  return { doc, pairs: doc.id === QA_DOCUMENT_ID ? parseQaPairs(doc.body) : null };
}

function bodyOf(e: Editable): string {
  return e.pairs ? serializeQaPairs(e.pairs) : e.doc.body;
}

export function KnowledgeView(_: ViewProps) {
  const [docs, setDocs] = useState<Editable[]>([]);
  const [dirty, setDirty] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  useUnsavedGuard(dirty);

  const applyAnswer = (answer: KnowledgeAnswer, saved: boolean) => {
    setDocs(answer.documents.map(toEditable));
    setError(null);
    if (answer.syncStatus === 'synced') setStatus(saved ? '已保存，已同步到账号' : '已同步到账号');
    else if (answer.syncStatus === 'sync_failed') {
      setStatus(saved ? '已保存到本机' : null);
      setError(`业务资料读取或保存失败：${answer.message}`);
    } else setStatus(saved ? `已保存。${answer.message}` : answer.message || null);
  };
  useEffect(() => {
    medicalKnowledgeDocumentsLoad()
      .then((a) => applyAnswer(a, false))
      .catch((err) => setError(`业务资料读取或保存失败：${viewError(err, true)}`));
  }, []);

  const change = (d: number, next: Partial<Editable>) => {
    setDirty(true);
    setStatus(null);
    setDocs((all) => all.map((e, i) => (i === d ? { ...e, ...next } : e)));
  };
  const updatePair = (d: number, p: number, patch: Partial<QaPair> | null) => {
    const pairs = [...(docs[d].pairs ?? [])];
    if (patch === null) pairs.splice(p, 1);
    else pairs[p] = { ...(pairs[p] ?? { question: '', answer: '' }), ...patch };
    change(d, { pairs });
  };

  const save = async () => {
    setError(null);
    const documents: KnowledgeDocument[] = [];
    for (const e of docs) {
      const body = bodyOf(e);
      if (Array.from(body).length > LIMIT) {
        return setError(e.pairs ? `标准问答库序列化后不能超过 ${LIMIT} 字。` : `${e.doc.title}超过 ${LIMIT} 字，请精简后再保存。`);
      }
      documents.push({ ...e.doc, body });
    }
    setSaving(true);
    try {
      applyAnswer(await medicalKnowledgeDocumentsSave({ documents }), true);
      setDirty(false);
    } catch (err) {
      setError(`业务资料读取或保存失败：${viewError(err, true)}`);
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="wl-view" data-view="knowledge">
      <ViewHeader
        title="业务资料填写"
        actions={
          <button className="wl-primary" disabled={saving} onClick={() => void save()}>
            {saving ? '正在保存…' : '保存业务资料'}
          </button>
        }
      />
      <p className="wl-muted" role="status" aria-live="polite">
        {dirty ? '有未保存修改' : status ?? ''}
      </p>
      <ErrorLine text={error} />
      {docs.map((e, d) => (
        <Card key={e.doc.id} title={e.doc.title}>
          {e.doc.description && <p className="wl-muted">{e.doc.description}</p>}
          {e.pairs ? (
            <>
              {e.pairs.map((pair, p) => (
                <div key={p} className="wl-form wl-qa-pair">
                  <input aria-label={`问题 ${p + 1}`} placeholder="问题" value={pair.question} onChange={(ev) => updatePair(d, p, { question: ev.target.value })} />
                  <textarea aria-label={`回答 ${p + 1}`} placeholder="回答" value={pair.answer} onChange={(ev) => updatePair(d, p, { answer: ev.target.value })} />
                  <button aria-label={`删除第 ${p + 1} 条问答`} onClick={() => updatePair(d, p, null)}>删除此问答</button>
                </div>
              ))}
              <button onClick={() => updatePair(d, e.pairs!.length, { question: '', answer: '' })}>添加问答</button>
            </>
          ) : (
            <textarea
              aria-label={e.doc.title}
              rows={5}
              value={e.doc.body}
              onChange={(ev) => change(d, { doc: { ...e.doc, body: ev.target.value } })}
            />
          )}
        </Card>
      ))}
      <Card title="案例库">
        <Needs command={showMainExperience}>
          <button onClick={() => showMainExperience({ target: 'cases' }).catch((err) => setError(viewError(err, true)))}>管理案例</button>
        </Needs>
      </Card>
    </div>
  );
}
