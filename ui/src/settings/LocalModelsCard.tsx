// 本地模型 in 基础设置: the on-device speech models with their download state, a download with a progress bar and a
// cancel button, deleting a model, and where the models are kept (with moving them elsewhere).
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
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
import { mismatches, modelDownloadProgress, type ModelDownloadProgress, type ModelsStorage, type SherpaModel } from '../lib/contract';
import { formatBytes } from '../lib/format';
import { downloadFailureText, reportRawError } from '../lib/friendlyError';
import { confirmAction } from '../lib/confirm';

const PHASE_TEXT: Record<string, string> = {
  started: '准备下载',
  progress: '下载中',
  finished: '下载完成',
  cancelled: '已取消',
  failed: '下载失败',
};

function percentOf(p: ModelDownloadProgress): number {
  if (!p.bytesTotal) return 0;
  return Math.min(100, Math.floor((p.bytesDownloaded / p.bytesTotal) * 100));
}

const running = (p: ModelDownloadProgress | undefined) => Boolean(p && (p.phase === 'started' || p.phase === 'progress'));

/**
 * The state beside a model's name. While a download runs its amount is shown once, in the progress line; after
 * it stopped, the amount is the one its last report gave (the progress line shows the same), since the catalog's
 * count of the files on disk may have been read before the download wrote its last chunks.
 */
export function modelStatus(model: Pick<SherpaModel, 'cached' | 'downloadedBytes'>, progress?: ModelDownloadProgress): string {
  if (model.cached) return '已下载';
  if (running(progress)) return '下载中';
  const bytes = heldBytes(model, progress);
  return bytes > 0 ? `已下载 ${formatBytes(bytes)}` : '未下载';
}

// What a model holds on disk: a report that ended the download names it, unless it came before the file list was
// known.
function heldBytes(model: Pick<SherpaModel, 'downloadedBytes'>, progress?: ModelDownloadProgress): number {
  const own = progress && progress.phase !== 'finished' && progress.bytesTotal > 0;
  return own ? progress.bytesDownloaded : model.downloadedBytes;
}

/** The button that starts a model's download: it goes on from what the model already holds. */
export function downloadButtonLabel(
  model: Pick<SherpaModel, 'downloadedBytes'>,
  progress?: ModelDownloadProgress,
): string {
  return heldBytes(model, progress) > 0 ? '继续下载' : '下载';
}

/**
 * The progress line of a download: its phase and amounts (a start before the file list is known has none); a
 * failure as a sentence of its own that names the download button as `retry`.
 */
export function progressLine(p: ModelDownloadProgress, retry: string): string {
  if (p.phase === 'failed') return downloadFailureText(p.error, retry);
  if (p.phase === 'started' && p.bytesTotal === 0) return PHASE_TEXT.started;
  const phase = PHASE_TEXT[p.phase] ?? '下载中';
  const amount = p.bytesTotal > 0
    ? `${formatBytes(p.bytesDownloaded)} / ${formatBytes(p.bytesTotal)}（${percentOf(p)}%）`
    : formatBytes(p.bytesDownloaded);
  // A cancel keeps the pieces that were complete; a piece still under way (up to 8 MB) starts again next time.
  if (p.phase === 'cancelled') return `${phase}，已保留 ${amount}；没下完的那一段（最多 8 MB）下次会从头再下`;
  return `${phase} ${amount}`;
}

/** A models folder the program can keep its models in: a full path (a drive or share on Windows, "/" elsewhere). */
export function modelsFolderProblem(text: string): string | null {
  const folder = text.trim();
  if (!folder) return null;
  if (/^[A-Za-z]:[\\/]/.test(folder) || /^\\\\[^\\]/.test(folder) || folder.startsWith('/')) return null;
  return '模型存放文件夹要填完整路径（例如 D:\\青禾模型 或 /home/你的用户名/青禾模型），不能填相对路径。';
}

// The downloads the page has heard of, kept for as long as the page lives: a view that is opened again in the
// middle of a download shows where it stands at once, not only from its next report.
const downloads = {
  latest: {} as Record<string, ModelDownloadProgress>,
  subscribers: new Set<() => void>(),
  following: false,
};

function followDownloads() {
  if (downloads.following) return;
  downloads.following = true;
  void listen<ModelDownloadProgress>('sherpa-onnx-asr-download-progress', (e) => {
    const p = e.payload;
    if (!p || typeof p.modelId !== 'string') return;
    if (p.phase === 'failed' && p.error) reportRawError(`本地模型 ${p.modelId} 下载失败：${p.error}`);
    downloads.latest = { ...downloads.latest, [p.modelId]: p };
    downloads.subscribers.forEach((notify) => notify());
  });
}

// One subscription per mounted card: the same function on every render, so the store is not left and joined
// again with each download report.
function subscribeToDownloads(notify: () => void): () => void {
  followDownloads();
  downloads.subscribers.add(notify);
  return () => {
    downloads.subscribers.delete(notify);
  };
}

const latestDownloads = () => downloads.latest;

/**
 * The downloads the catalog says are running, for the models the page has heard nothing of: a page loaded during a
 * download shows it as the page before it did, not from the files on disk. A report heard since is newer and stays.
 */
export function adoptRunningDownloads(
  known: Record<string, ModelDownloadProgress>,
  models: Pick<SherpaModel, 'alias' | 'download'>[],
): Record<string, ModelDownloadProgress> {
  let next = known;
  for (const m of models) {
    if (!m.download || known[m.alias] || mismatches(modelDownloadProgress, m.download).length) continue;
    next = { ...next, [m.alias]: m.download as ModelDownloadProgress };
  }
  return next;
}

function learnRunningDownloads(models: SherpaModel[]) {
  const next = adoptRunningDownloads(downloads.latest, models);
  if (next === downloads.latest) return;
  downloads.latest = next;
  downloads.subscribers.forEach((notify) => notify());
}

function useDownloads(): Record<string, ModelDownloadProgress> {
  return useSyncExternalStore(subscribeToDownloads, latestDownloads);
}

function ModelRow({ model, progress, onChanged }: { model: SherpaModel; progress?: ModelDownloadProgress; onChanged: () => void }) {
  const action = useAction();
  const active = running(progress);
  const status = modelStatus(model, progress);
  const retry = downloadButtonLabel(model, progress);
  return (
    <div className="wl-row wl-model" data-model={model.alias}>
      <div className="wl-model-name">
        <strong>{model.displayName}</strong>
        <span className="wl-muted"> {model.mode === 'online' ? '流式' : '整段'} · <span data-testid="model-status">{status}</span></span>
      </div>
      {progress && (
        <div className="wl-model-progress" aria-live="polite">
          <progress max={100} value={percentOf(progress)} aria-label={`${model.displayName} 下载进度`} />
          {progress.phase === 'failed'
            ? <ErrorLine text={progressLine(progress, retry)} />
            : <span data-testid="model-progress-text">{progressLine(progress, retry)}</span>}
        </div>
      )}
      {active ? (
        <button onClick={() => void action.run(() => sherpaOnnxAsrCancelDownload({ modelAlias: model.alias }), { friendly: true })}>取消下载</button>
      ) : (
        !model.cached && (
          <button className="wl-primary" disabled={action.busy} onClick={() => void action.run(() => sherpaOnnxAsrDownloadModel({ modelAlias: model.alias, mirror: null }), { friendly: true })}>
            {retry}
          </button>
        )
      )}
      {!active && (model.cached || model.downloadedBytes > 0) && (
        <button
          disabled={action.busy}
          onClick={() => {
            if (!confirmAction(`删除 ${model.displayName} 的模型文件？`)) return;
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
  const move = (next: string | null) => {
    const problem = next === null ? null : modelsFolderProblem(next);
    if (problem) {
      action.setNotice(null);
      return action.setError(problem);
    }
    void action
      .run(() => localAsrSetModelsBaseDir({ modelsBaseDir: next }), { friendly: true, success: '模型已移到新的位置' })
      .then((answer) => answer && storage.setData(answer));
  };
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
        <button disabled={action.busy} onClick={() => move(base.trim() ? base.trim() : null)}>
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

/**
 * A load whose calls may overlap (the view's first read of the catalog and the one after a download ended): an
 * answer that comes after the answer of a later call is replaced by that one, so that a row never goes back to
 * what the disk held before.
 */
export function newestAnswer<T>(load: () => Promise<T>): () => Promise<T> {
  let calls = 0;
  let newest: { call: number; value: T } | null = null;
  return async () => {
    const call = ++calls;
    const value = await load();
    if (newest && newest.call > call) return newest.value;
    newest = { call, value };
    return value;
  };
}

const readCatalog = newestAnswer(() => sherpaOnnxAsrCatalog());

export function LocalModelsCard() {
  const catalog = useLoad<SherpaModel[]>(readCatalog, { friendly: true });
  // What the catalog reported of running downloads counts from its first drawing; the store learns it after.
  const progress = adoptRunningDownloads(useDownloads(), catalog.data ?? []);
  const reload = catalog.reload;
  useEffect(() => {
    if (catalog.data) learnRunningDownloads(catalog.data);
  }, [catalog.data]);
  // A download that ended changes what is on disk: the catalog is read again.
  const ended = Object.values(progress).filter((p) => !running(p)).map((p) => `${p.modelId}:${p.phase}:${p.bytesDownloaded}`).join();
  const seen = useRef(ended);
  useEffect(() => {
    if (ended === seen.current) return;
    seen.current = ended;
    void reload();
  }, [ended, reload]);
  return (
    <Card title="本地模型">
      <p className="wl-muted">在本机识别语音，不上传录音。模型较大，下载中断后已下完的部分不用重下，没下完的那一段（最多 8 MB）会从头再下。</p>
      {(catalog.data ?? []).map((m) => (
        <ModelRow key={m.alias} model={m} progress={progress[m.alias]} onChanged={() => void reload()} />
      ))}
      <ErrorLine text={catalog.error} />
      <ModelsFolder />
    </Card>
  );
}
