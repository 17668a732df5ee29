// The AI services the dictation uses: which speech service and which language model, and their keys. Keys are kept
// in the program's credential store on this computer; a saved key is never shown again, only that it is there.
// The speech service may also be the local engine, with one of the models downloaded in 本地模型.
import { useEffect, useState } from 'react';
import { Card, ErrorLine, Notice, useAction, useUnsavedGuard } from '../components/ui';
import { listen } from '../framework/bridge';
import {
  getCredentials, readCredential, setActiveAsrProvider, setActiveLlmProvider, setCredential, sherpaOnnxAsrCatalog,
  sherpaOnnxAsrSetModel, sherpaOnnxAsrStatus,
} from '../lib/commands';
import type { CredentialsStatus, SherpaModel, SherpaStatus } from '../lib/contract';
import { viewError } from '../lib/friendlyError';
import { useSettings } from './HotkeySettingsProvider';

/** The card's element id: the way from 概览 to the AI services brings it into view. */
export const AI_SERVICE_CARD_ID = 'settings-ai-service';

interface Field {
  account: string;
  label: string;
  secret?: boolean;
}

/** The local engine's provider id. */
export const LOCAL_ENGINE = 'sherpa-onnx-local';

const SPEECH: Array<{ id: string; name: string; fields: Field[] }> = [
  {
    id: 'volcengine',
    name: '火山引擎语音识别',
    fields: [
      { account: 'volcengine.app_key', label: 'App Key' },
      { account: 'volcengine.access_key', label: 'Access Key', secret: true },
      { account: 'volcengine.resource_id', label: 'Resource ID' },
    ],
  },
  { id: 'bailian', name: '阿里云百炼', fields: [{ account: 'asr.api_key', label: 'API Key', secret: true }] },
  {
    id: 'xiaomi-mimo-asr',
    name: '小米 MiMo',
    fields: [
      { account: 'asr.api_key', label: 'API Key', secret: true },
      { account: 'asr.endpoint', label: '接口地址' },
      { account: 'asr.model', label: '模型' },
    ],
  },
  // The local engine keeps its chosen model in its entry, which makes it the one in use (an entry holding nothing
  // is passed over for the default service).
  { id: LOCAL_ENGINE, name: '本机识别（本地模型，不上传录音）', fields: [] },
];

const MODELS: Array<{ id: string; name: string }> = [
  { id: 'ark', name: '火山方舟' },
  { id: 'deepseek', name: 'DeepSeek' },
  { id: 'siliconflow', name: '硅基流动' },
  { id: 'openai', name: 'OpenAI' },
  { id: 'gemini', name: 'Gemini' },
];
const MODEL_FIELDS: Field[] = [
  { account: 'ark.api_key', label: 'API Key', secret: true },
  { account: 'ark.model_id', label: '模型' },
  { account: 'ark.endpoint', label: '接口地址' },
];

export const NO_LOCAL_MODEL = '还没有下载本地模型：请先在下方“本地模型”里下载一个，再回到这里选它。';

/** The local engine's state in the user's words: the model in use, loaded or not, and its last failure. */
export function localEngineText(status: SherpaStatus | null, models: SherpaModel[]): string {
  if (!status) return '';
  const name = models.find((m) => m.alias === status.activeModel)?.displayName ?? status.activeModel;
  const state = status.runtimeReady ? '已加载，可以直接识别' : '未加载，第一次识别时会自动加载';
  const failed = status.lastError ? `；上次加载或识别失败：${viewError(status.lastError, true, '请重新选择或重新下载这个模型。')}` : '';
  return `本地引擎：${name}，${state}${failed}`;
}

// The choice of a downloaded model for the local engine, and what the engine tells of itself.
function LocalEngineChoice({ models, model, setModel, status }: {
  models: SherpaModel[] | null;
  model: string;
  setModel: (alias: string) => void;
  status: SherpaStatus | null;
}) {
  if (!models) return <p className="wl-muted">正在读取本地模型…</p>;
  const downloaded = models.filter((m) => m.cached);
  if (downloaded.length === 0) return <p className="wl-notice" role="status" data-testid="no-local-model">{NO_LOCAL_MODEL}</p>;
  return (
    <>
      <label className="wl-row">
        本地模型
        <select aria-label="语音识别服务 本地模型" value={model} onChange={(e) => setModel(e.target.value)}>
          {downloaded.map((m) => (
            <option key={m.alias} value={m.alias}>{m.displayName}</option>
          ))}
        </select>
      </label>
      <p className="wl-muted" data-testid="local-engine-state">{localEngineText(status, models)}</p>
    </>
  );
}

// One service: its choice, its fields (a saved secret shows as kept, the others as they are) and 保存, which makes
// the chosen service the one in use and stores its fields (a service without any field stored is not used).
function ServiceForm({ title, choices, chosen, fieldsOf, configured, choose, saved, local }: {
  title: string;
  choices: Array<{ id: string; name: string }>;
  chosen: string;
  fieldsOf: (id: string) => Field[];
  configured: boolean;
  choose: (id: string) => Promise<unknown>;
  saved: () => Promise<unknown>;
  // The local engine's models and state, for the speech service.
  local?: { models: SherpaModel[] | null; status: SherpaStatus | null; reload: () => Promise<unknown> };
}) {
  const action = useAction();
  const [picked, setPicked] = useState(chosen);
  const [values, setValues] = useState<Record<string, string>>({});
  // The values as read: what differs from them is typed and not saved yet.
  const [read, setRead] = useState<Record<string, string>>({});
  const [kept, setKept] = useState<Record<string, boolean>>({});
  const [model, setModel] = useState('');
  const fields = fieldsOf(picked);
  const isLocal = picked === LOCAL_ENGINE;
  const downloaded = (local?.models ?? []).filter((m) => m.cached);
  const activeModel = local?.status?.activeModel ?? '';
  // The model shown: the one picked, else the one in use when it is downloaded, else the first downloaded.
  const shownModel = downloaded.some((m) => m.alias === model)
    ? model
    : downloaded.find((m) => m.alias === activeModel)?.alias ?? downloaded[0]?.alias ?? '';
  // The stored fields are those of the service in use; another one starts empty.
  const load = async (id: string) => {
    const found: Record<string, string> = {};
    const present: Record<string, boolean> = {};
    if (id === chosen) {
      for (const f of fieldsOf(id)) {
        const value = await readCredential({ account: f.account }).catch(() => null);
        present[f.account] = typeof value === 'string' && value !== '';
        found[f.account] = f.secret || typeof value !== 'string' ? '' : value;
      }
    }
    setValues(found);
    setRead(found);
    setKept(present);
  };
  useEffect(() => setPicked(chosen), [chosen]);
  useEffect(() => {
    void load(picked);
  }, [picked, chosen]);
  useEffect(() => setModel(''), [activeModel]);
  const typed = fields.some((f) => (values[f.account] ?? '') !== (read[f.account] ?? ''));
  const modelChanged = isLocal && chosen === LOCAL_ENGINE && model !== '' && model !== activeModel;
  useUnsavedGuard(picked !== chosen || typed || modelChanged);
  const saveLocal = async () => {
    if (!shownModel) throw new Error(NO_LOCAL_MODEL);
    // The dictation takes the model of the settings; the entry holding it makes the engine the one in use.
    await sherpaOnnxAsrSetModel({ modelAlias: shownModel });
    if (picked !== chosen) await choose(picked);
    await setCredential({ account: 'asr.model', value: shownModel });
    setModel('');
    await local?.reload();
  };
  return (
    <div className="wl-form" data-service={title}>
      <label className="wl-row">
        {title}
        <select
          aria-label={title}
          value={picked}
          onChange={(e) => {
            setPicked(e.target.value);
            if (e.target.value === LOCAL_ENGINE) void local?.reload();
          }}
        >
          {choices.map((c) => (
            <option key={c.id} value={c.id}>{c.name}</option>
          ))}
        </select>
        <span className="wl-muted" data-testid="service-state">{picked !== chosen ? '保存后使用' : configured ? '已就绪' : '未设置'}</span>
      </label>
      {isLocal && local && <LocalEngineChoice models={local.models} model={shownModel} setModel={setModel} status={local.status} />}
      {fields.map((f) => (
        <label key={f.account} className="wl-row">
          {f.label}
          <input
            aria-label={`${title} ${f.label}`}
            type={f.secret ? 'password' : 'text'}
            placeholder={f.secret && kept[f.account] ? '已保存，留空不改' : ''}
            value={values[f.account] ?? ''}
            onChange={(e) => setValues({ ...values, [f.account]: e.target.value })}
          />
        </label>
      ))}
      <button
        disabled={action.busy || (isLocal && !shownModel)}
        onClick={() =>
          void action.run(async () => {
            if (isLocal) await saveLocal();
            else {
              // The fields are stored into the service in use: it is chosen first.
              if (picked !== chosen) await choose(picked);
              for (const f of fields) {
                const value = (values[f.account] ?? '').trim();
                // A secret left empty keeps the saved one.
                if (f.secret && !value) continue;
                await setCredential({ account: f.account, value });
              }
            }
            await saved();
            await load(picked);
          }, { friendly: true, success: `${title}已保存` })
        }
      >
        保存
      </button>
      <ErrorLine text={action.error} />
      <Notice text={action.notice} />
    </div>
  );
}

export function AiServiceCard() {
  const { update } = useSettings();
  const [status, setStatus] = useState<CredentialsStatus | null>(null);
  const [models, setModels] = useState<SherpaModel[] | null>(null);
  const [engine, setEngine] = useState<SherpaStatus | null>(null);
  const load = () =>
    getCredentials()
      .then((s) => setStatus(s))
      .catch(() => setStatus(null));
  const loadLocal = () =>
    Promise.all([
      sherpaOnnxAsrCatalog().then(setModels).catch(() => setModels([])),
      sherpaOnnxAsrStatus().then(setEngine).catch(() => setEngine(null)),
    ]);
  useEffect(() => {
    void load();
    void loadLocal();
    // A finished download adds a model to choose from.
    let stop: (() => void) | undefined;
    void listen<{ phase?: string }>('sherpa-onnx-asr-download-progress', (e) => {
      if (e.payload?.phase === 'finished') void loadLocal();
    }).then((u) => (stop = u));
    return () => stop?.();
  }, []);
  const speechId = status?.activeAsrProvider ?? 'volcengine';
  const speechChoices = SPEECH.some((s) => s.id === speechId)
    ? SPEECH
    : [...SPEECH, { id: speechId, name: speechId, fields: [] }];
  const modelId = status?.activeLlmProvider ?? 'ark';
  const modelChoices = MODELS.some((m) => m.id === modelId) ? MODELS : [...MODELS, { id: modelId, name: modelId }];
  return (
    <Card title="AI 服务" id={AI_SERVICE_CARD_ID}>
      <p className="wl-muted">语音识别把说的话变成文字；“优化”等 AI 处理还要用语言模型。密钥只保存在这台电脑上。</p>
      <ServiceForm
        title="语音识别服务"
        choices={speechChoices}
        chosen={speechId}
        fieldsOf={(id) => SPEECH.find((s) => s.id === id)?.fields ?? []}
        configured={Boolean(status?.asrConfigured)}
        choose={async (id) => {
          // The settings name the speech service too, and each start makes the key store's choice follow them:
          // the settings take the choice first (which also writes it into the key store), then the switch runs.
          await update((p) => ({ ...p, activeAsrProvider: id }));
          await setActiveAsrProvider({ provider: id });
        }}
        saved={load}
        local={{ models, status: engine, reload: loadLocal }}
      />
      <ServiceForm
        title="语言模型"
        choices={modelChoices}
        chosen={modelId}
        fieldsOf={() => MODEL_FIELDS}
        configured={Boolean(status?.llmConfigured)}
        choose={(id) => setActiveLlmProvider({ provider: id })}
        saved={load}
      />
    </Card>
  );
}
