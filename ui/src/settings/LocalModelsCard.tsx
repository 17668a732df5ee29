// 本地模型 in 基础设置: the on-device speech models with their download state, a download with a progress bar and a
// cancel button, deleting a model, and where the models are kept (with moving them elsewhere).
import { useEffect, useState } from 'react';
import { Card, ErrorLine, Notice, useAction, useLoad } from '../components/ui';
import { listen } from '../framework/bridge';
import {
  localAsrSetModelsBaseDir,
  localAsrStorageSettings,
  sherpaOnnxAsrCancelDownload,
  sherpaOnnxAsrCatalog,
  sherpaOnnxAsrDeleteModel,
  sherpaOnnxAsrDownloadModel,
} from '../lib/commands';
import type { ModelDownloadProgress, ModelsStorage, SherpaModel } from '../lib/contract';
import { formatBytes } from '../lib/format';

const PHASE_TEXT: Record<string, string> = {
  started: '准备下载',
  progress: '下载中',
  finished: '下载完成',
  cancelled: '已取消，下次下载会接着上次的进度',
  failed: '下载失败',
};

function percentOf(p: ModelDownloadProgress): number {
  if (!p.bytesTotal) return 0;
  return Math.min(100, Math.floor((p.bytesDownloaded / p.bytesTotal) * 100));
}

function ModelRow({ model, progress, onChanged }: { model: SherpaModel; progress?: ModelDownloadProgress; onChanged: () => void }) {
  const action = useAction();
  const running = progress && (progress.phase === 'started' || progress.phase === 'progress');
  const status = model.cached ? '已下载' : model.downloadedBytes > 0 ? `已下载 ${formatBytes(model.downloadedBytes)}` : '未下载';
  return (
    <div className="wl-row wl-model" data-model={model.alias}>
      <div className="wl-model-name">
        <strong>{model.displayName}</strong>
        <span className="wl-muted"> {model.mode === 'online' ? '流式' : '整段'} · {status}</span>
      </div>
      {progress && (
        <div className="wl-model-progress" aria-live="polite">
          <progress max={100} value={percentOf(progress)} aria-label={`${model.displayName} 下载进度`} />
          <span>
            {PHASE_TEXT[progress.phase] ?? progress.phase} {formatBytes(progress.bytesDownloaded)} / {formatBytes(progress.bytesTotal)}（{percentOf(progress)}%）
          </span>
          {progress.phase === 'failed' && <ErrorLine text={progress.error} />}
        </div>
      )}
      {running ? (
        <button onClick={() => void action.run(() => sherpaOnnxAsrCancelDownload({ modelAlias: model.alias }), { friendly: true })}>取消下载</button>
      ) : (
        !model.cached && (
          <button className="wl-primary" disabled={action.busy} onClick={() => void action.run(() => sherpaOnnxAsrDownloadModel({ modelAlias: model.alias, mirror: null }), { friendly: true })}>
            {model.downloadedBytes > 0 ? '继续下载' : '下载'}
          </button>
        )
      )}
      {!running && (model.cached || model.downloadedBytes > 0) && (
        <button
          disabled={action.busy}
          onClick={() => {
            if (!window.confirm(`删除 ${model.displayName} 的模型文件？`)) return;
            void action.run(() => sherpaOnnxAsrDeleteModel({ modelAlias: model.alias }), { friendly: true }).then(onChanged);
          }}
        >
          删除
        </button>
      )}
      <ErrorLine text={action.error} />
    </div>
  );
}

function ModelsFolder() {
  const storage = useLoad<ModelsStorage>(() => localAsrStorageSettings(), { friendly: true });
  const [base, setBase] = useState('');
  const action = useAction();
  useEffect(() => {
    setBase(storage.data?.modelsBaseDir ?? '');
  }, [storage.data?.modelsBaseDir]);
  const move = (next: string | null) =>
    void action
      .run(() => localAsrSetModelsBaseDir({ modelsBaseDir: next }), { friendly: true, success: '模型已移到新的位置' })
      .then((answer) => answer && storage.setData(answer));
  return (
    <div className="wl-models-folder">
      <p>
        模型位置：<code>{storage.data?.modelsRootDir ?? '…'}</code>
        {storage.data?.isDefault ? '（默认位置）' : ''}
      </p>
      <label className="wl-row">
        存放文件夹
        <input aria-label="模型存放文件夹" value={base} placeholder="留空使用默认位置" onChange={(e) => setBase(e.target.value)} />
      </label>
      <div className="wl-row">
        <button disabled={action.busy} onClick={() => move(base.trim() ? base : null)}>
          {action.busy ? '正在移动…' : '移动到这里'}
        </button>
        {!storage.data?.isDefault && (
          <button disabled={action.busy} onClick={() => move(null)}>
            恢复默认位置
          </button>
        )}
      </div>
      <p className="wl-muted">移动前会停止正在进行的下载并卸载已加载的模型。</p>
      <ErrorLine text={storage.error ?? action.error} />
      <Notice text={action.notice} />
    </div>
  );
}

export function LocalModelsCard() {
  const catalog = useLoad<SherpaModel[]>(() => sherpaOnnxAsrCatalog(), { friendly: true });
  const [progress, setProgress] = useState<Record<string, ModelDownloadProgress>>({});
  const reload = catalog.reload;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void listen<ModelDownloadProgress>('sherpa-onnx-asr-download-progress', (e) => {
      const p = e.payload;
      if (!p || typeof p.modelId !== 'string') return;
      setProgress((old) => ({ ...old, [p.modelId]: p }));
      if (p.phase === 'finished' || p.phase === 'cancelled' || p.phase === 'failed') void reload();
    }).then((u) => (gone ? u() : (stop = u)));
    return () => {
      gone = true;
      stop?.();
    };
  }, [reload]);
  return (
    <Card title="本地模型">
      <p className="wl-muted">在本机识别语音，不上传录音。模型较大，下载中断后会从断点继续。</p>
      {(catalog.data ?? []).map((m) => (
        <ModelRow key={m.alias} model={m} progress={progress[m.alias]} onChanged={() => void reload()} />
      ))}
      <ErrorLine text={catalog.error} />
      <ModelsFolder />
    </Card>
  );
}
