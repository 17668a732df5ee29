// The contract between the pages and the program, checked against the real program: every command named in
// ui/src/lib/contract.ts is called through the pages' own command layer (ui/src/lib/commands.ts, bundled into a
// page the program serves), and
//   - the answer has every field the pages read, of the kind they expect (each field seen at least once);
//   - every argument key the pages send, and every field of a record they send, is read by the command: the
//     same call with that one value of a wrong kind must be refused;
//   - the command layer has a function for the command.
//   node contract.e2e.mjs <quillmate>
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { CHROMIUM, checks, startQuillmate } from './program.mjs';

const [program] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const { check, fail, summary } = checks();

// ----- data the program finds at start: to-dos, memos and one history entry -----
function seed(env) {
  const workspace = path.join(env.APPDATA, 'com.tarnwick.quillmate', '工作后台');
  fs.mkdirSync(workspace, { recursive: true });
  const stamp = '2026-12-17T01:00:00Z';
  fs.writeFileSync(path.join(workspace, '每日待办.json'), JSON.stringify([
    { id: 'todo-1', title: '联系张姐', dueDate: '2026-12-18', dueLabel: '明天', lastNotifiedDate: '2026-12-17', sourceText: '提醒我明天联系张姐', completed: false, createdAt: stamp, updatedAt: stamp },
    { id: 'todo-2', title: '回访李女士', dueDate: null, dueLabel: null, sourceText: '提醒我回访李女士', completed: false, createdAt: stamp, updatedAt: stamp },
  ]));
  fs.writeFileSync(path.join(workspace, '备忘录.json'), JSON.stringify([
    { id: 'memo-1', content: '客户怕疼', sourceText: '帮我记录客户怕疼', createdAt: stamp, updatedAt: stamp },
  ]));
  const settings = path.join(env.APPDATA, 'Quillmate');
  fs.mkdirSync(settings, { recursive: true });
  // Hold mode with right Ctrl alone, which the program resets at start and tells as a notice.
  fs.writeFileSync(path.join(settings, 'preferences.json'), JSON.stringify({
    hotkey: { trigger: 'rightControl', mode: 'hold' }, streamingInsertDefaultMigrated: true, windowsNoKeyboardProfileMigrated: true,
  }));
  fs.writeFileSync(path.join(settings, 'history.json'), JSON.stringify([
    { id: 'hist-1', createdAt: stamp, rawTranscript: '原始文字', finalText: '整理后的文字', mode: 'light', stylePackId: 'builtin.light', translationActive: false, polishSource: null, appBundleId: null, appName: '微信', insertStatus: 'inserted', errorCode: null, durationMs: 1200, dictionaryEntryCount: 0, hasAudioRecording: false },
    { id: 'hist-2', createdAt: stamp, rawTranscript: '第二条', finalText: '', mode: 'raw', stylePackId: 'builtin.raw', translationActive: false, polishSource: null, appBundleId: null, appName: null, insertStatus: 'failed', errorCode: 'insertFailed', durationMs: 900, dictionaryEntryCount: 0, hasAudioRecording: false },
  ]));
}

// A value of another kind than the definition asks for.
function wrongKind(spec) {
  if (typeof spec !== 'string') return 7;
  const kind = spec.replace(/\?$/, '').replace(/\|null$/, '');
  return { string: 12345, boolean: 'yes', number: 'many', 'string[]': 7 }[kind] ?? 7;
}

const bundle = await build({
  entryPoints: [path.join(here, 'contract-entry.ts')],
  bundle: true,
  write: false,
  format: 'esm',
  platform: 'browser',
  target: 'es2022',
  logLevel: 'silent',
});
const script = bundle.outputFiles[0].text;

// The credential commands need a key store: the test runs under a private Secret Service
// (tests/platform/run_with_secret_service.sh), whose bus the program is given.
const bus = process.env.DBUS_SESSION_BUS_ADDRESS ? { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS } : {};
const quillmate = await startQuillmate(program, bus, ['main'], seed);
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'] });
const context = await browser.newContext({ bypassCSP: true });
const page = await context.newPage();
const logFile = path.join(quillmate.env.LOCALAPPDATA, 'Quillmate', 'Logs', 'quillmate.log');
const contractLog = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8').split('\n').filter((l) => l.includes('[contract]')) : []);

try {
  await page.goto(quillmate.pages.main);
  await page.waitForFunction(() => window.__medicalBootRendered === true, null, { timeout: 15000 });
  await page.addScriptTag({ content: script, type: 'module' });
  await page.waitForFunction(() => Boolean(window.__contract), null, { timeout: 15000 });
  const contract = await page.evaluate(() => ({ names: Object.keys(window.__contract.CONTRACT), layer: Object.keys(window.__contract.commands), spec: window.__contract.CONTRACT }));

  for (const name of contract.names) check(`the command layer has a function for ${name}`, contract.layer.includes(name));

  // Calls a command through the layer: {ok, value} or {ok: false, error}.
  const call = (name, args) =>
    page.evaluate(async ([n, a]) => {
      try {
        return { ok: true, value: (await window.__contract.commands[n](a)) ?? null };
      } catch (err) {
        return { ok: false, error: err instanceof Error ? err.message : String(err) };
      }
    }, [name, args]);
  // Fields met, per record definition: a list answer and a single-record answer of the same record share theirs.
  const recordKey = (name) => {
    const result = contract.spec[name].result;
    return JSON.stringify(Array.isArray(result) ? result[0] : result);
  };
  const seen = {};
  const lastAnswer = {};
  const normal = (p) => p.replace(/^\$\[\]/, '$');
  const shapeOf = (name, value) =>
    page.evaluate(([n, v]) => {
      const s = new Set();
      const wrong = window.__contract.mismatches(window.__contract.CONTRACT[n].result, v, '$', s);
      return { wrong, seen: [...s] };
    }, [name, value]);

  // Calls with the arguments the pages send: the answer must have the form the pages read; then each argument
  // (and each field of a record argument) is sent once with a value of the wrong kind, which must be refused.
  async function exercise(name, args, { probe = true } = {}) {
    const spec = contract.spec[name];
    const answer = await call(name, args);
    if (!answer.ok) {
      fail(`${name} with the pages' arguments: ${answer.error} ${contractLog().slice(-2).join(' | ')}`);
      return null;
    }
    const shape = await shapeOf(name, answer.value);
    check(`${name} answers the fields the pages read`, shape.wrong.length === 0, shape.wrong.slice(0, 6));
    seen[recordKey(name)] ??= new Set();
    shape.seen.forEach((p) => seen[recordKey(name)].add(normal(p)));
    lastAnswer[name] = answer.value;
    if (!probe) return answer.value;
    for (const [key, kind] of Object.entries(spec.args)) {
      const refused = await call(name, { ...args, [key]: wrongKind(kind) });
      check(`${name} reads the argument \`${key}\``, !refused.ok, refused);
      const record = Array.isArray(kind) && typeof kind[0] === 'object' ? kind[0] : !Array.isArray(kind) && typeof kind === 'object' ? kind : null;
      const sample = Array.isArray(kind) ? args[key]?.[0] : args[key];
      if (!record || !sample) continue;
      for (const [field, fieldKind] of Object.entries(record)) {
        const changed = { ...sample, [field]: wrongKind(fieldKind) };
        const value = Array.isArray(kind) ? [changed, ...args[key].slice(1)] : changed;
        const refusedField = await call(name, { ...args, [key]: value });
        check(`${name} reads \`${key}${Array.isArray(kind) ? '[]' : ''}.${field}\``, !refusedField.ok, refusedField);
      }
    }
    return answer.value;
  }

  // 业务资料填写
  const loaded = await exercise('medical_knowledge_documents_load', {});
  const documents = (loaded?.documents ?? []).map((d, i) => (i === 0 ? { ...d, body: '价格表：玻尿酸 3000 元', revision: 3, updatedAt: '2026-12-17T02:00:00Z' } : d));
  await exercise('medical_knowledge_documents_save', { documents });

  // 工作后台
  const todos = await exercise('medical_todos_list', {});
  await exercise('medical_todo_toggle', { id: todos?.[0]?.id ?? 'todo-1', completed: true });
  await exercise('medical_todo_delete', { id: 'todo-2' });
  await exercise('medical_memos_list', {});
  await exercise('medical_memo_delete', { id: 'memo-1' });
  const keywords = await exercise('medical_action_keywords_load', {});
  await exercise('medical_action_keywords_save', { items: keywords ?? [] });

  // 案例库: a real PNG made by ImageMagick.
  const image = path.join(quillmate.env.HOME, 'case.png');
  await new Promise((resolve, reject) => {
    import('node:child_process').then(({ execFile }) =>
      execFile('convert', ['-size', '40x30', 'xc:#d9a0a0', image], (err) => (err ? reject(err) : resolve())));
  });
  const created = await exercise('medical_case_create', { path: image, title: '下颌线提升', description: '术后三个月，轮廓更清晰' });
  const second = await exercise('medical_case_create', { path: image, title: '苹果肌填充', description: '面中更饱满' }, { probe: false });
  const caseId = created?.[0]?.id ?? '';
  await exercise('medical_cases_list', {});
  await exercise('medical_case_update', { id: caseId, title: '下颌线提升（更新）', description: '术后半年' });
  await exercise('medical_case_set_enabled', { id: caseId, enabled: false });
  await exercise('medical_case_move', { id: second?.[1]?.id ?? caseId, direction: -1 });
  await exercise('medical_case_delete', { id: caseId });

  // 看脸模板
  const projects = await exercise('medical_face_projects_load', {});
  await exercise('medical_face_projects_save', { projects: projects?.length ? projects : [{ id: '', name: '热玛吉', enabled: true, sortOrder: 0 }] });
  const templates = await exercise('medical_face_templates_load', {});
  await exercise('medical_face_templates_save', { templates: templates ?? [] });

  // 热词
  await exercise('list_vocab', {});
  const entry = await exercise('add_vocab', { phrase: '水光针', note: '项目' });
  await exercise('set_vocab_enabled', { id: entry?.id ?? '', enabled: false });
  await exercise('add_vocab_batch', { phrases: ['热玛吉', '超声炮'], enableIds: [entry?.id ?? ''] });
  await exercise('remove_vocab', { id: entry?.id ?? '' });
  await exercise('list_correction_rules', {});
  const rule = await exercise('add_correction_rule', { pattern: '玻尿算', replacement: '玻尿酸' });
  await exercise('set_correction_rule_enabled', { id: rule?.id ?? '', enabled: false });
  await exercise('list_correction_rules', {}, { probe: false });
  await exercise('remove_correction_rule', { id: rule?.id ?? '' });
  const presets = await exercise('list_vocab_presets', {});
  await exercise('save_vocab_presets', { store: { ...(presets ?? {}), custom: [{ id: 'user-1', name: '我的词', phrases: ['热玛吉'] }], overrides: [{ id: 'builtin-medical', name: '医美热词', phrases: ['超声炮'] }] } });
  await exercise('list_vocab_presets', {}, { probe: false });

  // 手机远程输入
  await exercise('set_remote_locale', { locale: 'ja' });
  await exercise('get_remote_input_status', {});
  await exercise('list_local_ips', {});
  await exercise('regenerate_remote_pin', {});
  await exercise('get_remote_input_status', {}, { probe: false });

  // 账号: the account service's own text of a failure, as the pages show it
  await exercise('describe_account_error', { message: 'invalid credentials' });

  // 历史
  await exercise('list_history', {});
  await exercise('delete_history_entry', { id: 'hist-2' });
  await exercise('clear_history', {});

  // 本地模型 (the model hub is a closed loopback port here: a started download fails at once)
  await exercise('sherpa_onnx_asr_catalog', {});
  await exercise('local_asr_storage_settings', {});
  await exercise('sherpa_onnx_asr_download_model', { modelAlias: 'paraformer-zh', mirror: null });
  await exercise('sherpa_onnx_asr_cancel_download', { modelAlias: 'paraformer-zh' });
  await exercise('sherpa_onnx_asr_delete_model', { modelAlias: 'paraformer-zh' });
  await exercise('local_asr_set_models_base_dir', { modelsBaseDir: path.join(quillmate.env.HOME, 'models-base') });

  // AI 服务: the speech service and the language model, their values, the local engine's model and state
  await exercise('get_credentials', {});
  await exercise('set_active_asr_provider', { provider: 'sherpa-onnx-local' });
  await exercise('sherpa_onnx_asr_set_model', { modelAlias: 'paraformer-zh' });
  await exercise('set_credential', { account: 'asr.model', value: 'paraformer-zh' });
  await exercise('read_credential', { account: 'asr.model' });
  await exercise('sherpa_onnx_asr_status', {});
  await exercise('set_active_llm_provider', { provider: 'deepseek' });
  await exercise('get_credentials', {}, { probe: false });
  check('the local engine with its model is the speech service in use',
    lastAnswer.get_credentials?.activeAsrProvider === 'sherpa-onnx-local' && lastAnswer.read_credential === 'paraformer-zh' &&
      lastAnswer.sherpa_onnx_asr_status?.activeModel === 'paraformer-zh', [lastAnswer.get_credentials, lastAnswer.read_credential]);

  // 概览 and 基础设置: the notice of the setting reset at start, until it is dismissed
  await exercise('get_settings_notices', {});
  check('the reset at start is told', lastAnswer.get_settings_notices?.[0]?.kind === 'holdHotkeyReset', lastAnswer.get_settings_notices);
  await exercise('dismiss_settings_notices', {});
  await exercise('get_settings_notices', {}, { probe: false });
  check('a dismissed notice is not told again', lastAnswer.get_settings_notices?.length === 0, lastAnswer.get_settings_notices);

  // Every field the pages may read was in some answer (optional ones included).
  for (const name of contract.names) {
    const paths = await page.evaluate((n) => window.__contract.fieldPaths(window.__contract.CONTRACT[n].result), name);
    const never = paths.filter((p) => !seen[recordKey(name)]?.has(normal(p)));
    check(`every field of ${name} that the pages read is sent`, never.length === 0, { never, last: JSON.stringify(lastAnswer[name])?.slice(0, 300) });
  }
} catch (err) {
  fail(`unexpected failure: ${err?.stack ?? err}`);
} finally {
  await browser.close().catch(() => {});
  quillmate.stop();
}
process.exit(summary());
