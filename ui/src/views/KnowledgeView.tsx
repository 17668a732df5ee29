import { useEffect, useState } from 'react';
import type { ViewProps } from '../shell/MainShell';
import { Card, ErrorLine, ViewHeader } from '../components/ui';
import { medicalKnowledgeDocumentsLoad, medicalKnowledgeDocumentsSave, showMainExperience } from '../lib/commands';
import { viewError } from '../lib/friendlyError';

const LIMIT = 5000;

interface QaPair {
  question: string;
  answer: string;
}
interface KnowledgeDocument {
  id: string;
  title: string;
  content?: string;
  pairs?: QaPair[];
}
interface KnowledgeAnswer {
  documents?: KnowledgeDocument[];
  syncStatus?: 'synced' | 'local_only' | 'sync_failed';
  syncError?: string | null;
}

export function KnowledgeView(_: ViewProps) {
  const [docs, setDocs] = useState<KnowledgeDocument[]>([]);
  const [dirty, setDirty] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const applyAnswer = (answer: KnowledgeAnswer | null) => {
    setDocs(answer?.documents ?? []);
    if (answer?.syncStatus === 'synced') setStatus('已同步到账号');
    else if (answer?.syncStatus === 'sync_failed') setError(`业务资料读取或保存失败：${answer.syncError ?? ''}`);
    else setStatus(null);
  };
  useEffect(() => {
    medicalKnowledgeDocumentsLoad()
      .then((a) => applyAnswer(a as KnowledgeAnswer))
      .catch((err) => setError(`业务资料读取或保存失败：${viewError(err, false)}`));
  }, []);

  const updatePair = (d: number, p: number, change: Partial<QaPair> | null) => {
    setDirty(true);
    setDocs(docs.map((doc, i) => {
      if (i !== d) return doc;
      const pairs = [...(doc.pairs ?? [])];
      if (change === null) pairs.splice(p, 1);
      else pairs[p] = { ...pairs[p], ...change };
      return { ...doc, pairs };
    }));
  };

  const save = async () => {
    setError(null);
    for (const doc of docs) {
      if (doc.pairs) {
        if (JSON.stringify(doc.pairs).length > LIMIT) return setError(`标准问答库序列化后不能超过 ${LIMIT} 字。`);
      } else if (Array.from(doc.content ?? '').length > LIMIT) {
        return setError(`${doc.title}超过 ${LIMIT} 字，请精简后再保存。`);
      }
    }
    try {
      applyAnswer((await medicalKnowledgeDocumentsSave({ documents: docs })) as KnowledgeAnswer);
      setDirty(false);
    } catch (err) {
      setError(`业务资料读取或保存失败：${viewError(err, false)}`);
    }
  };

  return (
    <div className="wl-view" data-view="knowledge">
      <ViewHeader title="业务资料填写" actions={<button className="wl-primary" onClick={() => void save()}>保存业务资料</button>} />
      {dirty ? <p className="wl-muted">有未保存修改</p> : status && <p className="wl-notice">{status}</p>}
      <ErrorLine text={error} />
      {docs.map((doc, d) => (
        <Card key={doc.id} title={doc.title}>
          {doc.pairs ? (
            <>
              {doc.pairs.map((pair, p) => (
                <div key={p} className="wl-form">
                  <input aria-label="问题" placeholder="问题" value={pair.question} onChange={(e) => updatePair(d, p, { question: e.target.value })} />
                  <textarea aria-label="回答" placeholder="回答" value={pair.answer} onChange={(e) => updatePair(d, p, { answer: e.target.value })} />
                  <button onClick={() => updatePair(d, p, null)}>删除此问答</button>
                </div>
              ))}
              <button onClick={() => updatePair(d, doc.pairs!.length, { question: '', answer: '' })}>添加问答</button>
            </>
          ) : (
            <textarea
              aria-label={doc.title}
              value={doc.content ?? ''}
              onChange={(e) => {
                setDirty(true);
                setDocs(docs.map((x, i) => (i === d ? { ...x, content: e.target.value } : x)));
              }}
            />
          )}
        </Card>
      ))}
      <Card title="案例库">
        <button onClick={() => showMainExperience({ target: 'cases' }).catch((err) => setError(viewError(err, false)))}>管理案例</button>
      </Card>
    </div>
  );
}
