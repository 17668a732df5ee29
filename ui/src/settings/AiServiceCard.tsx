// The AI services the dictation uses: which speech service and which language model, and their keys. Keys are kept
// in the program's credential store on this computer; a saved key is never shown again, only that it is there.
import { useEffect, useState } from 'react';
import { Card, ErrorLine, Notice, useAction } from '../components/ui';
import {
  getCredentials, readCredential, setActiveAsrProvider, setActiveLlmProvider, setCredential,
} from '../lib/commands';

interface Field {
  account: string;
  label: string;
  secret?: boolean;
}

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

interface Status {
  activeAsrProvider?: string;
  activeLlmProvider?: string;
  asrConfigured?: boolean;
  llmConfigured?: boolean;
}

// One service: its choice, its fields (a saved secret shows as kept, the others as they are) and 保存, which makes
// the chosen service the one in use and stores its fields (a service without any field stored is not used).
function ServiceForm({ title, choices, chosen, fieldsOf, configured, choose, saved }: {
  title: string;
  choices: Array<{ id: string; name: string }>;
  chosen: string;
  fieldsOf: (id: string) => Field[];
  configured: boolean;
  choose: (id: string) => Promise<unknown>;
  saved: () => Promise<unknown>;
}) {
  const action = useAction();
  const [picked, setPicked] = useState(chosen);
  const [values, setValues] = useState<Record<string, string>>({});
  const [kept, setKept] = useState<Record<string, boolean>>({});
  const fields = fieldsOf(picked);
  // The stored fields are those of the service in use; another one starts empty.
  const load = async (id: string) => {
    const read: Record<string, string> = {};
    const present: Record<string, boolean> = {};
    if (id === chosen) {
      for (const f of fieldsOf(id)) {
        const value = await readCredential({ account: f.account }).catch(() => null);
        present[f.account] = typeof value === 'string' && value !== '';
        read[f.account] = f.secret || typeof value !== 'string' ? '' : value;
      }
    }
    setValues(read);
    setKept(present);
  };
  useEffect(() => setPicked(chosen), [chosen]);
  useEffect(() => {
    void load(picked);
  }, [picked, chosen]);
  return (
    <div className="wl-form" data-service={title}>
      <label className="wl-row">
        {title}
        <select aria-label={title} value={picked} onChange={(e) => setPicked(e.target.value)}>
          {choices.map((c) => (
            <option key={c.id} value={c.id}>{c.name}</option>
          ))}
        </select>
        <span className="wl-muted">{picked !== chosen ? '保存后使用' : configured ? '已就绪' : '未设置'}</span>
      </label>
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
        disabled={action.busy}
        onClick={() =>
          void action.run(async () => {
            // The fields are stored into the service in use: it is chosen first.
            if (picked !== chosen) await choose(picked);
            for (const f of fields) {
              const value = (values[f.account] ?? '').trim();
              // A secret left empty keeps the saved one.
              if (f.secret && !value) continue;
              await setCredential({ account: f.account, value });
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
  const [status, setStatus] = useState<Status | null>(null);
  const load = () =>
    getCredentials()
      .then((s) => setStatus((s as Status) ?? {}))
      .catch(() => setStatus({}));
  useEffect(() => {
    void load();
  }, []);
  const speechId = status?.activeAsrProvider ?? 'volcengine';
  const speechChoices = SPEECH.some((s) => s.id === speechId)
    ? SPEECH
    : [...SPEECH, { id: speechId, name: speechId, fields: [] }];
  const modelId = status?.activeLlmProvider ?? 'ark';
  const modelChoices = MODELS.some((m) => m.id === modelId) ? MODELS : [...MODELS, { id: modelId, name: modelId }];
  return (
    <Card title="AI 服务">
      <p className="wl-muted">语音识别把说的话变成文字；“优化”等 AI 处理还要用语言模型。密钥只保存在这台电脑上。</p>
      <ServiceForm
        title="语音识别服务"
        choices={speechChoices}
        chosen={speechId}
        fieldsOf={(id) => SPEECH.find((s) => s.id === id)?.fields ?? []}
        configured={Boolean(status?.asrConfigured)}
        choose={(id) => setActiveAsrProvider({ provider: id })}
        saved={load}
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
