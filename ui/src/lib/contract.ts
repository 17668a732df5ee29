// The one definition of what the pages send to the program's commands and what they read from the answers.
// Each field is written as its kind: "string", "boolean", "number", "string[]", "json", with "|null" when the
// value may be null and a trailing "?" when the key may be missing. A list of records is written as a one-element
// array holding the record. The views get their argument and answer types from here (the type check fails when
// a view sends or reads anything else), and the contract test runs every command below against the real program
// and checks that it reads every argument key and sends every answer field named here.

export const knowledgeDocument = {
  id: 'string',
  title: 'string',
  description: 'string',
  body: 'string',
  revision: 'number|null?',
  updatedAt: 'string|null?',
} as const;

const knowledgeAnswer = {
  documents: [knowledgeDocument],
  syncStatus: 'string',
  message: 'string',
} as const;

export const todo = {
  id: 'string',
  title: 'string',
  dueDate: 'string|null',
  dueLabel: 'string|null',
  lastNotifiedDate: 'string|null?',
  completed: 'boolean',
  createdAt: 'string',
} as const;

export const memo = { id: 'string', content: 'string', createdAt: 'string' } as const;

export const actionKeyword = {
  id: 'string',
  action: 'string',
  name: 'string',
  description: 'string',
  keywords: 'string[]',
  enabled: 'boolean',
} as const;

export const medicalCase = {
  id: 'string',
  title: 'string',
  description: 'string',
  imagePath: 'string',
  enabled: 'boolean',
  sortOrder: 'number',
} as const;

export const faceProject = { id: 'string', name: 'string', enabled: 'boolean', sortOrder: 'number' } as const;
export const faceTemplate = { id: 'string', name: 'string', body: 'string' } as const;

export const vocabEntry = { id: 'string', phrase: 'string', note: 'string|null', enabled: 'boolean', hits: 'number' } as const;
export const correctionRule = { id: 'string', pattern: 'string', replacement: 'string', enabled: 'boolean' } as const;
const vocabPreset = { id: 'string', name: 'string', phrases: 'string[]' } as const;
export const vocabPresetStore = {
  custom: [vocabPreset],
  overrides: [vocabPreset],
  disabledBuiltinPresetIds: 'string[]',
} as const;

export const historyEntry = {
  id: 'string',
  createdAt: 'string',
  rawTranscript: 'string',
  finalText: 'string',
  mode: 'string',
  insertStatus: 'string',
  errorCode: 'string|null',
  hasAudioRecording: 'boolean|null',
} as const;

export const sherpaModel = {
  alias: 'string',
  displayName: 'string',
  family: 'string',
  mode: 'string',
  languages: 'string[]',
  cached: 'boolean',
  downloadedBytes: 'number',
  fileSizeMb: 'number|null',
  // The latest report of a running download of the model (a modelDownloadProgress record), null while none runs.
  download: 'json|null',
} as const;

export const modelsStorage = { modelsBaseDir: 'string|null', modelsRootDir: 'string', isDefault: 'boolean' } as const;

/** The payload of "sherpa-onnx-asr-download-progress" and "local-asr-download-progress". */
export const modelDownloadProgress = {
  modelId: 'string',
  file: 'string',
  fileIndex: 'number',
  fileCount: 'number',
  bytesDownloaded: 'number',
  bytesTotal: 'number',
  phase: 'string',
  error: 'string|null',
} as const;

export const remoteInputStatus = { running: 'boolean', port: 'number', pin: 'string', urls: 'string[]' } as const;

/** Which speech service and language model are in use, and whether each has what it needs (no secret). */
export const credentialsStatus = {
  activeAsrProvider: 'string',
  activeLlmProvider: 'string',
  asrConfigured: 'boolean',
  llmConfigured: 'boolean',
} as const;

/** The local engine: the model the dictation uses, whether it is loaded, and its last failure. */
export const sherpaStatus = {
  activeModel: 'string',
  runtimeReady: 'boolean',
  loadedModelId: 'string|null',
  lastError: 'string|null',
} as const;

/** A setting the program changed on its own at a start, until the user took note of it. */
export const settingsNotice = { kind: 'string', before: 'json' } as const;

export const CONTRACT = {
  medical_knowledge_documents_load: { args: {}, result: knowledgeAnswer },
  medical_knowledge_documents_save: { args: { documents: [knowledgeDocument] }, result: knowledgeAnswer },
  medical_todos_list: { args: {}, result: [todo] },
  medical_todo_toggle: { args: { id: 'string', completed: 'boolean' }, result: [todo] },
  medical_todo_delete: { args: { id: 'string' }, result: [todo] },
  medical_memos_list: { args: {}, result: [memo] },
  medical_memo_delete: { args: { id: 'string' }, result: [memo] },
  medical_action_keywords_load: { args: {}, result: [actionKeyword] },
  medical_action_keywords_save: { args: { items: [actionKeyword] }, result: [actionKeyword] },
  medical_cases_list: { args: {}, result: [medicalCase] },
  medical_case_create: { args: { path: 'string', title: 'string', description: 'string' }, result: [medicalCase] },
  medical_case_update: { args: { id: 'string', title: 'string', description: 'string' }, result: [medicalCase] },
  medical_case_set_enabled: { args: { id: 'string', enabled: 'boolean' }, result: [medicalCase] },
  medical_case_move: { args: { id: 'string', direction: 'number' }, result: [medicalCase] },
  medical_case_delete: { args: { id: 'string' }, result: [medicalCase] },
  medical_face_projects_load: { args: {}, result: [faceProject] },
  medical_face_projects_save: { args: { projects: [faceProject] }, result: [faceProject] },
  medical_face_templates_load: { args: {}, result: [faceTemplate] },
  medical_face_templates_save: { args: { templates: [faceTemplate] }, result: [faceTemplate] },
  list_vocab: { args: {}, result: [vocabEntry] },
  add_vocab: { args: { phrase: 'string', note: 'string|null' }, result: vocabEntry },
  add_vocab_batch: { args: { phrases: 'string[]', enableIds: 'string[]' }, result: { added: 'number', enabled: 'number', failed: 'number' } },
  set_vocab_enabled: { args: { id: 'string', enabled: 'boolean' }, result: 'null' },
  remove_vocab: { args: { id: 'string' }, result: 'null' },
  list_correction_rules: { args: {}, result: [correctionRule] },
  add_correction_rule: { args: { pattern: 'string', replacement: 'string' }, result: correctionRule },
  set_correction_rule_enabled: { args: { id: 'string', enabled: 'boolean' }, result: 'null' },
  remove_correction_rule: { args: { id: 'string' }, result: 'null' },
  list_vocab_presets: { args: {}, result: vocabPresetStore },
  save_vocab_presets: { args: { store: vocabPresetStore }, result: 'null' },
  list_history: { args: {}, result: [historyEntry] },
  delete_history_entry: { args: { id: 'string' }, result: 'null' },
  clear_history: { args: {}, result: 'null' },
  sherpa_onnx_asr_catalog: { args: {}, result: [sherpaModel] },
  sherpa_onnx_asr_download_model: { args: { modelAlias: 'string', mirror: 'string|null?' }, result: 'null' },
  sherpa_onnx_asr_cancel_download: { args: { modelAlias: 'string' }, result: 'null' },
  sherpa_onnx_asr_delete_model: { args: { modelAlias: 'string' }, result: 'null' },
  sherpa_onnx_asr_set_model: { args: { modelAlias: 'string' }, result: 'null' },
  sherpa_onnx_asr_status: { args: {}, result: sherpaStatus },
  get_credentials: { args: {}, result: credentialsStatus },
  read_credential: { args: { account: 'string' }, result: 'string|null' },
  set_credential: { args: { account: 'string', value: 'string' }, result: 'null' },
  set_active_asr_provider: { args: { provider: 'string' }, result: 'null' },
  set_active_llm_provider: { args: { provider: 'string' }, result: 'null' },
  get_settings_notices: { args: {}, result: [settingsNotice] },
  dismiss_settings_notices: { args: {}, result: 'null' },
  local_asr_storage_settings: { args: {}, result: modelsStorage },
  local_asr_set_models_base_dir: { args: { modelsBaseDir: 'string|null' }, result: modelsStorage },
  get_remote_input_status: { args: {}, result: remoteInputStatus },
  regenerate_remote_pin: { args: {}, result: 'string' },
  set_remote_locale: { args: { locale: 'string' }, result: 'null' },
  list_local_ips: { args: {}, result: 'string[]' },
  cancel_update_download: { args: {}, result: 'null' },
  describe_account_error: { args: { message: 'string' }, result: 'string' },
} as const;

export type ContractCommand = keyof typeof CONTRACT;

// ----- events -----
// The events the pages listen to, each with the payload they read, written as the command answers are. Program
// events come over the bridge; the pages' own events are document events of the main window.

/** The payload of "capsule:state". */
export const capsuleState = {
  state: 'string',
  level: 'number|null',
  elapsedMs: 'number',
  message: 'string|null',
  insertedChars: 'number|null',
  translation: 'boolean',
  operating: 'boolean',
} as const;

/** The payload of "quillmate:saved-toast": state "success" or "error", and the sentence shown. */
export const savedToast = { state: 'string', message: 'string' } as const;

const wechatBridgeStatus = {
  config: { enabled: 'boolean', jsonlPath: 'string' },
  running: 'boolean',
  receivedCount: 'number',
  lastError: 'string|null?',
} as const;
const wechatBridgeMessage = {
  id: 'string',
  senderName: 'string|null',
  content: 'string',
  timestamp: 'number',
  isSelf: 'boolean',
} as const;

export const EVENTS = {
  'capsule:state': { from: 'program', payload: capsuleState },
  'prefs:changed': { from: 'program', payload: 'json' },
  'qa:state': { from: 'program', payload: 'json' },
  'qa:level': { from: 'program', payload: { level: 'number|null' } },
  'qa:dismiss': { from: 'program', payload: 'json' },
  'lark-computer:event': { from: 'program', payload: 'json' },
  'microphone:level': { from: 'program', payload: { level: 'number|null' } },
  'microphone:devices-changed': { from: 'program', payload: 'json' },
  'remote-input:running': { from: 'program', payload: 'json' },
  'remote-input:error': { from: 'program', payload: { port: 'number', reason: 'string' } },
  'remote-input:pairing-stopped': { from: 'program', payload: { message: 'string' } },
  'sherpa-onnx-asr-download-progress': { from: 'program', payload: modelDownloadProgress },
  'medical:open-face-picker': { from: 'program', payload: 'null' },
  'medical:open-case-picker': { from: 'program', payload: 'null' },
  'medical:open-experience': { from: 'program', payload: { target: 'string', clipboardText: 'string|null?' } },
  'medical-workspace:changed': { from: 'program', payload: 'null' },
  'wechat-bridge:status': { from: 'program', payload: wechatBridgeStatus },
  'wechat-bridge:message': { from: 'program', payload: wechatBridgeMessage },
  'account:session-ended': { from: 'program', payload: 'null' },
  'updater:progress': { from: 'program', payload: { rid: 'number', downloaded: 'number', total: 'number|null' } },
  'medical:match-case': { from: 'page', payload: 'string' },
  'quillmate:saved-toast': { from: 'page', payload: savedToast },
} as const;

export type EventName = keyof typeof EVENTS;
export type EventPayload<E extends EventName> = Value<(typeof EVENTS)[E]['payload']>;
export type SavedToast = Value<typeof savedToast>;
export const SAVED_TOAST_EVENT = 'quillmate:saved-toast' satisfies EventName;


// ----- types derived from the definitions above -----

type Kind<S> = S extends 'string'
  ? string
  : S extends 'boolean'
    ? boolean
    : S extends 'number'
      ? number
      : S extends 'string[]'
        ? string[]
        : S extends 'null'
          ? null
          : S extends 'json'
            ? unknown
            : S extends `${infer K}|null`
              ? Kind<K> | null
              : never;
type Strip<S> = S extends `${infer K}?` ? K : S;
type OptionalKeys<T> = { [K in keyof T]: T[K] extends `${string}?` ? K : never }[keyof T];
type Flat<T> = { [K in keyof T]: T[K] };

export type Value<S> = S extends string
  ? Kind<S>
  : S extends readonly [infer R]
    ? Value<R>[]
    : S extends object
      ? Flat<{ -readonly [K in Exclude<keyof S, OptionalKeys<S>>]: Value<S[K]> } & { -readonly [K in OptionalKeys<S>]?: Value<Strip<S[K]>> }>
      : never;

export type ArgsOf<C extends ContractCommand> = Value<(typeof CONTRACT)[C]['args']>;
export type ResultOf<C extends ContractCommand> = Value<(typeof CONTRACT)[C]['result']>;

export type KnowledgeDocument = Value<typeof knowledgeDocument>;
export type KnowledgeAnswer = ResultOf<'medical_knowledge_documents_load'>;
export type Todo = Value<typeof todo>;
export type Memo = Value<typeof memo>;
export type ActionKeyword = Value<typeof actionKeyword>;
export type MedicalCase = Value<typeof medicalCase>;
export type FaceProject = Value<typeof faceProject>;
export type FaceTemplate = Value<typeof faceTemplate>;
export type VocabEntry = Value<typeof vocabEntry>;
export type CorrectionRule = Value<typeof correctionRule>;
export type VocabPresetStore = Value<typeof vocabPresetStore>;
export type HistoryRecord = Value<typeof historyEntry>;
export type SherpaModel = Value<typeof sherpaModel>;
export type ModelsStorage = Value<typeof modelsStorage>;
export type ModelDownloadProgress = Value<typeof modelDownloadProgress>;
export type CredentialsStatus = Value<typeof credentialsStatus>;
export type SherpaStatus = Value<typeof sherpaStatus>;

// ----- checking a value against a definition (used by the command layer and the contract test) -----

function kindMatches(kind: string, value: unknown): boolean {
  if (kind.endsWith('|null')) return value === null || kindMatches(kind.slice(0, -5), value);
  switch (kind) {
    case 'string':
      return typeof value === 'string';
    case 'boolean':
      return typeof value === 'boolean';
    case 'number':
      return typeof value === 'number' && Number.isFinite(value);
    case 'string[]':
      return Array.isArray(value) && value.every((v) => typeof v === 'string');
    case 'null':
      return value === null || value === undefined;
    case 'json':
      return true;
    default:
      return false;
  }
}

/**
 * The places where `value` departs from `spec`: each a path and what was expected there. `seen` collects the
 * paths of every field met (optional ones included), so a caller can tell which fields never appeared.
 */
export function mismatches(spec: unknown, value: unknown, path = '$', seen?: Set<string>): string[] {
  if (typeof spec === 'string') {
    const kind = spec.endsWith('?') ? spec.slice(0, -1) : spec;
    return kindMatches(kind, value) ? [] : [`${path}: expected ${kind}, got ${JSON.stringify(value)?.slice(0, 60)}`];
  }
  if (Array.isArray(spec)) {
    if (!Array.isArray(value)) return [`${path}: expected a list`];
    return value.flatMap((item, i) => mismatches(spec[0], item, `${path}[${i}]`, seen).map((m) => m.replace(`${path}[${i}]`, `${path}[]`)));
  }
  if (spec && typeof spec === 'object') {
    if (!value || typeof value !== 'object' || Array.isArray(value)) return [`${path}: expected a record`];
    const record = value as Record<string, unknown>;
    const out: string[] = [];
    for (const [key, field] of Object.entries(spec)) {
      const optional = typeof field === 'string' && field.endsWith('?');
      if (!(key in record) || record[key] === undefined) {
        if (!optional) out.push(`${path}.${key}: missing`);
        continue;
      }
      seen?.add(`${path}.${key}`.replace(/\[\d+\]/g, '[]'));
      out.push(...mismatches(field, record[key], `${path}.${key}`, seen));
    }
    return out;
  }
  return [`${path}: no definition`];
}

/** Every field path a definition names (for telling which ones an answer never carried). */
export function fieldPaths(spec: unknown, path = '$'): string[] {
  if (Array.isArray(spec)) return fieldPaths(spec[0], `${path}[]`);
  if (spec && typeof spec === 'object')
    return Object.entries(spec).flatMap(([key, field]) => [`${path}.${key}`, ...fieldPaths(field, `${path}.${key}`)]);
  return [];
}
