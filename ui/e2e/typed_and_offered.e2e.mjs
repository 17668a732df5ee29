// Nothing a user typed or kept is dropped, what the pages offer can be used, and what they say is true, as a
// clinic user meets it on the real program (headless, private folders, a real Secret Service on a private bus):
//   - a setting the program reset at a start with no page shown is told at the next start, until 知道了;
//   - 热词 and 纠错规则 deletes ask first, and a declined question keeps the word on disk;
//   - typed customer fields, AI 服务 choices, words and cases are guarded: leaving the view or opening another
//     customer asks;
//   - 去设置 AI 服务 brings the AI 服务 card into view at 1366×768;
//   - a model downloaded from the local fake hub is offered as the speech service; choosing it is read back by
//     get_credentials and the engine's status, outlives a restart, and the dictation transcribes with it;
//   - a model server's refusal is not called a network failure; a refused 修改资料 and an emptied 最多保留 say what
//     is so; without a key store both 保存 of AI 服务 name it, and 权限 says what "denied" means for a microphone.
// Screenshots go to the screenshot folder as offered-*.png.
//   run_with_secret_service.sh node typed_and_offered.e2e.mjs <quillmate> <fake_model_hub> <screenshot folder>
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM, checks, fileAppears, launchQuillmate, privateFolders, writeToneWav } from './program.mjs';
import { collectToasts, openMain, pollUntil, settled, showView, startAccountService } from './fixtures.mjs';

const [program, hubProgram, shotDir] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const { check, fail, summary } = checks();
fs.mkdirSync(shotDir, { recursive: true });
if (!process.env.DBUS_SESSION_BUS_ADDRESS) throw new Error('run me under tests/platform/run_with_secret_service.sh');

const TRANSCRIPT = '本地识别成功';
const ACCOUNT = { id: 'acc-offered', email: 'offered@example.test', login: '13500000000', status: 'active' };
const account = await startAccountService({ account: ACCOUNT, token: 'tok-offered', noteTime: '2026-12-17T01:05:00Z' });
account.customers.push(
  { id: 'cus-a', customerNo: '1', displayName: '张姐', stage: '刚咨询' },
  { id: 'cus-b', customerNo: '2', displayName: '李女士', stage: '跟进中' },
);

// ----- the fake model hub: a tiny paraformer model made here that always reads TRANSCRIPT, and a repository whose
// listing the server refuses with a 500 -----
const folders = privateFolders({ FERNCAST_API_BASE: account.base, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS });
const repoDir = path.join(folders.tmp, 'hub', 'paraformer');
fs.mkdirSync(repoDir, { recursive: true });
execFileSync('/usr/bin/python3', [path.join(here, '..', '..', 'tests', 'support', 'make_sherpa_models.py'), 'paraformer', repoDir, TRANSCRIPT]);
const refusedRepo = 'csukuangfj/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17';
const refusedDir = path.join(folders.tmp, 'hub', 'sense-voice');
fs.mkdirSync(refusedDir, { recursive: true });
fs.writeFileSync(path.join(refusedDir, 'tokens.txt'), 'a 0\n');
const portFile = path.join(folders.tmp, 'hub.port');
const hub = spawn(hubProgram, ['--port-file', portFile,
  '--repo', `csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09=${repoDir}`,
  '--repo', `${refusedRepo}=${refusedDir}`, '--tree-status', `${refusedRepo}=500`],
{ stdio: ['ignore', 'ignore', 'inherit'] });
if (!(await fileAppears(portFile))) throw new Error('the model hub wrote no port file');
const { env } = folders;
env.QUILLMATE_MODEL_HUB = `http://127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}`;
const micWav = path.join(env.TMPDIR, 'mic.wav');
writeToneWav(micWav);
env.QUILLMATE_AUDIO_WAV = micWav;

const roaming = (...p) => path.join(env.APPDATA, 'Quillmate', ...p);
const readJson = (file, otherwise = null) => {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return otherwise;
  }
};
const prefsFile = roaming('preferences.json');
const noticesFile = roaming('settings-notices.json');
const readPrefs = () => readJson(prefsFile, {});
// An earlier run left hold mode with right Ctrl alone, which the program cannot keep.
fs.mkdirSync(roaming(), { recursive: true });
fs.writeFileSync(prefsFile, JSON.stringify({
  hotkey: { trigger: 'rightControl', mode: 'hold' },
  streamingInsertDefaultMigrated: true,
  windowsNoKeyboardProfileMigrated: true,
}));

const browser = await chromium.launch({
  executablePath: CHROMIUM, args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'],
});
const context = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'zh-CN' });
await collectToasts(context);
const pageErrors = [];
let run = null;
let page = null;
// Every question is agreed to unless a step answers it itself; `asked` keeps the questions in order.
const asked = [];
let onDialog = (d) => d.accept();
const shot = (name) => page.screenshot({ path: path.join(shotDir, `offered-${name}.png`), fullPage: true });
const main = () => page.locator('main');
const view = (id) => showView(page, id);
const until = (done, ms) => pollUntil(page, done, ms);
const appears = (locator, options) => locator.waitFor(options).then(() => true, () => false);
// The answer of a command, called as the pages call it.
const invoke = (name, args = {}) =>
  page.evaluate(async ([n, a]) => (await import('/bridge/qm-bridge.js')).invoke(n, a), [name, args]);

async function start(extraEnv = {}) {
  run = await launchQuillmate(program, { ...env, ...extraEnv }, ['main']);
  page = await context.newPage();
  page.on('dialog', (d) => {
    asked.push(d.message());
    return onDialog(d);
  });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await openMain(page, run.pages.main);
}
async function end() {
  if (page) await page.close().catch(() => {});
  page = null;
  if (run) await run.end();
  run = null;
}
// One part of the walk: a step that throws fails that part only.
async function part(name, steps) {
  try {
    await steps();
  } catch (err) {
    fail(`${name}: ${err?.stack ?? err}`);
    if (page) await shot(`failure-${name}`).catch(() => {});
  }
}
// Answers the next question with `answer` (true: 确定) and gives its text; null when none came.
async function answerNext(answer, act) {
  let text = null;
  const answered = new Promise((resolve) => {
    onDialog = async (d) => {
      text = d.message();
      await (answer ? d.accept() : d.dismiss());
      resolve();
    };
  });
  await act();
  await Promise.race([answered, new Promise((r) => setTimeout(r, 10000).unref())]);
  onDialog = (d) => d.accept();
  // What the declined question could have sent is answered before anything is read.
  await settled(page);
  return text;
}
const settingsReady = () =>
  page.waitForFunction(() => !document.querySelector('main input[name="hotkey-mode"]')?.disabled, null, { timeout: 15000 });

try {
  await part('a reset told after a start with no page', async () => {
    // The first start resets the chord, and nobody opens a page before the program ends.
    run = await launchQuillmate(program, env, ['main']);
    const kept = await fileAppears(noticesFile, 15000);
    await run.end();
    run = null;
    check('the reset is on disk', readPrefs().hotkey?.mode === 'toggle', readPrefs().hotkey);
    check('the notice of the reset is kept beside the settings, outside them',
      kept && readJson(noticesFile)?.[0]?.kind === 'holdHotkeyReset' && !JSON.stringify(readPrefs()).includes('holdHotkeyReset'),
      readJson(noticesFile));
  });

  await start();

  await part('the notice at the next start', async () => {
    await view('overview');
    const notice = main().getByTestId('settings-notices');
    const shown = await appears(notice, { timeout: 15000 });
    const text = shown ? await notice.innerText() : await main().innerText();
    await shot('notice-next-start');
    check('the next start tells the reset of the start before, with the key it was', shown && text.includes('右 Ctrl'), text.slice(0, 300));
    if (!shown) return;
    await notice.getByRole('button', { name: '知道了' }).click();
    check('知道了 removes the kept notice', await until(() => !fs.existsSync(noticesFile)));
    check('… and the notice goes', await appears(notice, { state: 'detached', timeout: 10000 }));
  });

  await part('热词 deletes ask first', async () => {
    await view('hotwords');
    const dictionary = () => readJson(roaming('dictionary.json'), []);
    const rules = () => readJson(roaming('correction-rules.json'), []);
    await main().getByLabel('热词', { exact: true }).fill('青禾测试词');
    await main().getByRole('button', { name: '添加', exact: true }).click();
    await main().locator('li[data-phrase="青禾测试词"]').waitFor({ timeout: 15000 });
    await main().getByLabel('识别成', { exact: true }).fill('玻尿算');
    await main().getByLabel('改为', { exact: true }).fill('玻尿酸');
    await main().getByRole('button', { name: '添加规则' }).click();
    const ruleDelete = main().locator('li', { hasText: '玻尿算 → 玻尿酸' }).getByRole('button', { name: /删除/ });
    await ruleDelete.waitFor({ timeout: 15000 });
    const cases = [
      ['热词', main().getByRole('button', { name: '删除：青禾测试词' }), () => dictionary().some((e) => e.phrase === '青禾测试词'), '青禾测试词'],
      ['纠错规则', ruleDelete, () => JSON.stringify(rules()).includes('玻尿算'), '玻尿算'],
    ];
    for (const [what, button, onDisk, named] of cases) {
      const question = await answerNext(false, () => button.click());
      check(`${what} 删除 asks first, naming what goes`, question?.includes(named), question);
      check(`${what}: kept on disk and on the page when the question is declined`, onDisk() && (await button.count()) === 1);
      const again = await answerNext(true, () => button.click());
      check(`${what}: removed when agreed`, again !== null && (await until(() => !onDisk())));
    }
  });

  await part('typed words and cases are guarded', async () => {
    // A word typed and not added yet, and a case typed and not saved: leaving the view asks first.
    const typedIn = [
      ['hotwords', '热词', async () => main().getByLabel('热词', { exact: true }).fill('还没添加的词'),
        async () => (await main().getByLabel('热词', { exact: true }).inputValue()) === '还没添加的词',
        async () => main().getByLabel('热词', { exact: true }).fill('')],
      ['cases', '案例', async () => {
        await main().getByRole('button', { name: '新增', exact: true }).click();
        await main().getByLabel('案例标题', { exact: true }).fill('下颌线提升');
      }, async () => (await main().getByLabel('案例标题', { exact: true }).inputValue()) === '下颌线提升',
      async () => main().getByRole('button', { name: '取消', exact: true }).click()],
    ];
    for (const [id, what, type, stillTyped, clear] of typedIn) {
      await view(id);
      await type();
      const question = await answerNext(false, () => page.locator('nav button[data-view="overview"]').click());
      check(`leaving a ${what} typed and not saved asks first`, question?.includes('未保存'), question);
      check(`… and keeps the ${what} when declined`, await stillTyped());
      await clear();
    }
  });

  await part('去设置 AI 服务 shows the card', async () => {
    await view('overview');
    const way = main().getByTestId('service-missing').getByRole('button', { name: '去设置 AI 服务' });
    await way.waitFor({ timeout: 15000 });
    await way.click();
    await main().locator('.wl-view[data-view="settings"]').waitFor({ timeout: 15000 });
    const card = main().locator('.wl-card', { has: page.locator('h3', { hasText: /^AI 服务$/ }) });
    const inView = async () => {
      const box = await card.boundingBox();
      return Boolean(box) && box.y >= -2 && box.y < 768 - 100;
    };
    const shownAtOnce = await until(inView, 10000);
    // The cards above fill in as their answers come; the card stays where it was brought.
    await settingsReady();
    await settled(page);
    await shot('ai-service-in-view');
    check('去设置 AI 服务 brings the AI 服务 card into view at 1366×768', shownAtOnce && (await inView()), await card.boundingBox());
  });

  await part('the local engine is offered', async () => {
    await view('settings');
    await settingsReady();
    const speech = main().getByLabel('语音识别服务', { exact: true });
    const offered = await speech.locator('option').allInnerTexts();
    check('语音识别服务 offers the local engine', offered.some((o) => o.includes('本机识别')), offered);
    await speech.selectOption('sherpa-onnx-local');
    const none = main().getByTestId('no-local-model');
    check('without a downloaded model it says so', await appears(none, { timeout: 15000 }) && (await none.innerText()).includes('还没有下载本地模型'));
    // The choice not saved yet is guarded.
    const question = await answerNext(false, () => page.locator('nav button[data-view="history"]').click());
    check('leaving AI 服务 with a choice not saved asks first', question?.includes('未保存'), question);
    check('… and stays when declined', (await speech.inputValue()) === 'sherpa-onnx-local');

    // The model is downloaded in 本地模型, then chosen where the speech service is chosen.
    const row = main().locator('[data-model="paraformer-zh"]');
    await row.getByRole('button', { name: '下载', exact: true }).click();
    await row.getByText('下载完成').waitFor({ timeout: 60000 });
    const model = main().getByLabel('语音识别服务 本地模型', { exact: true });
    check('the downloaded model is offered for the local engine', await appears(model, { timeout: 15000 }),
      await main().locator('[data-service="语音识别服务"]').innerText());
    check('… chosen by itself', (await model.inputValue()) === 'paraformer-zh', await model.inputValue());
    const form = main().locator('[data-service="语音识别服务"]');
    await form.getByRole('button', { name: '保存' }).click();
    await form.getByText('语音识别服务已保存').waitFor({ timeout: 15000 });
    const credentials = await invoke('get_credentials');
    check('get_credentials reports the local engine as the speech service in use',
      credentials?.activeAsrProvider === 'sherpa-onnx-local' && credentials?.asrConfigured === true, credentials);
    const status = await invoke('sherpa_onnx_asr_status');
    check('the engine’s status names the chosen model', status?.activeModel === 'paraformer-zh', status);
    check('the model is in the settings file', readPrefs().sherpaOnnxModel === 'paraformer-zh', readPrefs().sherpaOnnxModel);
    check('the page says the service is ready', (await form.getByTestId('service-state').innerText()) === '已就绪');
    await shot('local-engine-chosen');
  });

  await part('a refusal of the model server', async () => {
    const row = main().locator('[data-model="sense-voice-small-zh"]');
    await row.getByRole('button', { name: '下载', exact: true }).click();
    const failure = row.getByRole('alert');
    await failure.waitFor({ timeout: 20000 });
    const text = await failure.innerText();
    check('a server’s 500 says the server refused or failed, not the network',
      text.includes('模型服务器') && text.includes('稍后') && !text.includes('网络'), text);
  });

  await part('最多保留 emptied', async () => {
    await view('logs');
    const max = page.getByLabel('最多保留录音条数', { exact: true });
    await page.waitForFunction(() => !document.querySelector('main input[aria-label="最多保留录音条数"]')?.disabled, null, { timeout: 15000 });
    const toasts = () => page.evaluate(() => window.__toasts.length);
    const first = await toasts();
    await max.fill('30');
    await max.blur();
    await until(() => readPrefs().audioRecordingMaxEntries === 30);
    await until(async () => (await toasts()) > first);
    const before = await toasts();
    await max.fill('');
    await max.blur();
    const cleared = await until(() => readPrefs().audioRecordingMaxEntries === null);
    await until(async () => (await page.evaluate(() => window.__toasts.length)) > before);
    const said = await page.evaluate((n) => window.__toasts.slice(n), before);
    check('an emptied 最多保留 keeps every recording', cleared, readPrefs().audioRecordingMaxEntries);
    check('… and says that empty means 不限', said.length === 1 && said[0].message.includes('不限'), said);
  });

  // ----- signed in: the customers, and a dictation -----
  await view('account');
  await page.getByLabel('手机号或邮箱').fill(ACCOUNT.login);
  await page.getByLabel('密码', { exact: true }).fill('secret-1');
  await main().getByRole('button', { name: '登录', exact: true }).click();
  await page.getByText('登录成功。').waitFor({ timeout: 15000 });

  await part('customer forms are guarded', async () => {
    await view('customers');
    await page.getByRole('button', { name: '新建客户' }).click();
    await page.getByLabel('客户编号').fill('3');
    let question = await answerNext(false, () => page.locator('nav button[data-view="overview"]').click());
    check('leaving a new customer typed in asks first', question?.includes('未保存'), question);
    check('… and keeps the typing when declined', (await page.getByLabel('客户编号').inputValue()) === '3');
    await main().getByRole('button', { name: '取消', exact: true }).click();

    await main().getByRole('button', { name: '打开 1号客户 张姐' }).click();
    await main().getByRole('button', { name: '修改资料' }).click();
    await page.getByLabel('下次跟进').fill('周六下午复诊');
    await page.getByLabel('备注', { exact: true }).fill('怕疼，先讲麻醉');
    question = await answerNext(false, () => main().getByRole('button', { name: '打开 2号客户 李女士' }).click());
    check('opening another customer with 修改资料 typed in asks first', question?.includes('未保存'), question);
    check('… and keeps 下次跟进 and 备注 when declined',
      (await page.getByLabel('下次跟进').inputValue()) === '周六下午复诊' && (await page.getByLabel('备注', { exact: true }).inputValue()) === '怕疼，先讲麻醉');
    question = await answerNext(false, () => page.locator('nav button[data-view="overview"]').click());
    check('leaving 客户档案 with 修改资料 typed in asks first', question?.includes('未保存'), question);
    check('… and stays', (await page.getByLabel('下次跟进').inputValue()) === '周六下午复诊');
    await main().getByRole('button', { name: '保存', exact: true }).click();
    await main().getByTestId('customer-next-follow-up').waitFor({ timeout: 15000 });
    const stored = account.customers.find((c) => c.id === 'cus-a');
    check('the kept typing is saved', stored?.nextFollowUp === '周六下午复诊' && stored?.remark === '怕疼，先讲麻醉', stored);
    // Saved, nothing is asked any more.
    const before = asked.length;
    await main().getByRole('button', { name: '打开 2号客户 李女士' }).click();
    await page.getByText('2号客户 李女士').first().waitFor({ timeout: 15000 });
    check('a saved form asks nothing', asked.length === before, asked.slice(before));

    // A service without the change of a customer.
    account.control.noCustomerChanges = true;
    await main().getByRole('button', { name: '修改资料' }).click();
    await page.getByLabel('下次跟进').fill('下周一电话回访');
    await main().getByRole('button', { name: '保存', exact: true }).click();
    const refusal = main().getByRole('alert');
    await refusal.waitFor({ timeout: 15000 });
    const said = await refusal.innerText();
    check('a refused 修改资料 says what is so, not 请稍后再试', said.includes('没有保存') && !said.includes('稍后再试'), said);
    account.control.noCustomerChanges = false;
    await main().getByRole('button', { name: '取消', exact: true }).click();
  });

  await part('the dictation uses the local engine', async () => {
    await view('overview');
    await main().locator('[role="radio"]', { hasText: '填入' }).click();
    await until(() => readPrefs().activeStylePackId === 'builtin.raw');
    const state = (wanted, timeout) =>
      page.waitForFunction((w) => w.includes(document.querySelector('[data-testid="overview-status"]')?.dataset.state),
        wanted, { timeout });
    await page.getByTestId('dictation-button').click();
    const recording = await state(['recording'], 15000).then(() => true, () => false);
    check('开始说 records', recording, await page.getByTestId('overview-status').innerText());
    if (!recording) return;
    await page.getByTestId('dictation-button').click();
    await state(['done', 'error'], 60000).catch(() => {});
    const history = () => readJson(roaming('history.json'), []);
    const heard = await until(() => JSON.stringify(history()).includes(TRANSCRIPT), 30000);
    await shot('local-dictation');
    check('the dictation transcribes with the downloaded local model', heard, history().slice(0, 1));
    const status = await invoke('sherpa_onnx_asr_status');
    check('… which the engine’s status shows loaded', status?.loadedModelId === 'paraformer-zh' && status?.lastError === null, status);
  });

  await end();
  await start();
  await part('the choice after a restart', async () => {
    await view('settings');
    await settingsReady();
    const speech = main().getByLabel('语音识别服务', { exact: true });
    await until(async () => (await speech.inputValue()) === 'sherpa-onnx-local', 15000);
    check('after a restart 语音识别服务 reads the local engine', (await speech.inputValue()) === 'sherpa-onnx-local', await speech.inputValue());
    const model = main().getByLabel('语音识别服务 本地模型', { exact: true });
    const chosen = await appears(model, { timeout: 15000 }) && (await until(async () => (await model.inputValue()) === 'paraformer-zh', 15000));
    check('… with the chosen model', chosen, await main().locator('[data-service="语音识别服务"]').innerText());
    const credentials = await invoke('get_credentials');
    check('… and get_credentials still reports it', credentials?.activeAsrProvider === 'sherpa-onnx-local', credentials);
    await view('overview');
    check('nothing is told again at this start',
      await appears(main().locator('[data-settings-notices="none"]'), { state: 'attached', timeout: 15000 }));
  });
  await end();

  // ----- without a key store: no session bus, so no Secret Service; a microphone the system's privacy settings
  // refuse -----
  fs.writeFileSync(roaming('registry-values.json'), JSON.stringify({
    'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone': { Value: 'Deny' },
  }));
  await start({ DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' });
  await part('without a key store', async () => {
    await view('settings');
    await settingsReady();
    for (const [title, field] of [['语音识别服务', 'Access Key'], ['语言模型', 'API Key']]) {
      const form = main().locator(`[data-service="${title}"]`);
      if (title === '语音识别服务') await form.getByLabel(title, { exact: true }).selectOption('volcengine');
      await form.getByLabel(`${title} ${field}`, { exact: true }).fill('key-123');
      await form.getByRole('button', { name: '保存' }).click();
      const error = form.getByRole('alert');
      const shown = await appears(error, { timeout: 15000 });
      const text = shown ? await error.innerText() : '';
      check(`${title} 保存 without a key store names the key store`, text.includes('密钥库'), text);
    }
    await shot('no-key-store');
  });
  await part('权限 of a refused microphone', async () => {
    // Nothing typed is left behind: the fields above are emptied before leaving.
    onDialog = (d) => d.accept();
    await view('permissions');
    const row = main().locator('[data-row="麦克风"] [data-testid="permission-state"]');
    await until(async () => (await row.innerText()) !== '正在检查…', 15000);
    const text = await row.innerText();
    check('权限 says what a denied microphone may mean', text === '麦克风不可用（没有找到麦克风，或没有权限）', text);
  });
  check('no page errors', pageErrors.length === 0, pageErrors);
} catch (err) {
  fail(`unexpected: ${err?.stack ?? err}`);
  if (page) await shot('failure').catch(() => {});
} finally {
  await browser.close().catch(() => {});
  if (run) await run.end();
  account.server.close();
  hub.kill('SIGTERM');
  folders.remove();
}
process.exit(summary());
