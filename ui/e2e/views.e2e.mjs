// The views say what is so, as a clinic user meets them: a refused entry is refused on the page with a Chinese
// sentence and nothing is written, a failure never replaces what a row shows, times and states read in the user's
// terms, the case library finds what the capsule's picker finds, a model download shows one figure, and the
// capsule's pickers fit its expanded size. The real program runs headless with private folders; a small account
// service and the fake model hub answer on 127.0.0.1. Screenshots go to the screenshot folder as views-*.png.
//   node views.e2e.mjs <quillmate> <fake_model_hub> <screenshot folder>
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, checks, fileAppears, launchQuillmate, privateFolders, until } from './program.mjs';
import { filesHolding, openMain, settled, showView, startAccountService } from './fixtures.mjs';

const [program, hubProgram, shotDir] = process.argv.slice(2);
const { check, fail, summary } = checks();
fs.mkdirSync(shotDir, { recursive: true });

const ACCOUNT = { id: 'acc-views', email: 'views@example.test', login: '13700000000', status: 'active' };
const DEVICES = [{ deviceId: 'dev-views', deviceName: '前台电脑', lastSeenAt: '2026-12-17T01:30:00Z', active: true }];

// ----- the fake model hub with one model whose answers stop halfway: the download stays in its middle (whatever
// the machine's load) until it is cancelled -----
function startHub(folder) {
  const repoDir = path.join(folder, 'hub', 'paraformer');
  fs.mkdirSync(repoDir, { recursive: true });
  fs.writeFileSync(path.join(repoDir, 'model.int8.onnx'), crypto.randomBytes(24 * 1024 * 1024));
  fs.writeFileSync(path.join(repoDir, 'tokens.txt'), '<blk> 0\n你 1\n好 2\n');
  const portFile = path.join(folder, 'hub.port');
  const child = spawn(hubProgram, ['--port-file', portFile, '--rate', '1000000', '--stall', 'model.int8.onnx',
    '--repo', `csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09=${repoDir}`],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  return { child, portFile };
}

const account = await startAccountService({ account: ACCOUNT, token: 'tok-views', devices: DEVICES, noteTime: '2026-12-17T01:05:00Z' });
const image = path.join(shotDir, '..', 'views-case.png');
execFileSync('convert', ['-size', '64x48', 'gradient:#c6d8f3-#5070a0', image]);
const folders = privateFolders({ FERNCAST_API_BASE: account.base, QUILLMATE_OPEN_FILE: image });
const hub = startHub(folders.tmp);
if (!(await fileAppears(hub.portFile))) throw new Error('the model hub wrote no port file');
const env = { ...folders.env, QUILLMATE_MODEL_HUB: `http://127.0.0.1:${fs.readFileSync(hub.portFile, 'utf8').trim()}` };
const roaming = (...p) => path.join(env.APPDATA, ...p);
const workspace = (...p) => roaming('com.tarnwick.quillmate', '工作后台', ...p);
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
fs.mkdirSync(roaming('Quillmate'), { recursive: true });
fs.writeFileSync(roaming('Quillmate', 'history.json'), JSON.stringify([
  { id: 'hist-1', createdAt: '2026-12-17T01:02:03Z', rawTranscript: '帮我回复张姐明天几点到', finalText: '张姐您好，明天下午两点到院可以吗？', mode: 'light', stylePackId: 'builtin.light', translationActive: false, polishSource: null, appBundleId: null, appName: '微信', insertStatus: 'inserted', errorCode: null, durationMs: 1200, dictionaryEntryCount: 0, hasAudioRecording: false },
]));
const logFile = path.join(env.LOCALAPPDATA, 'Quillmate', 'Logs', 'quillmate.log');
const logText = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');

const dataRoot = roaming('com.tarnwick.quillmate');

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'] });
const context = await browser.newContext({ viewport: { width: 1240, height: 900 }, locale: 'zh-CN', timezoneId: 'Asia/Shanghai' });
const shot = (p, name) => p.screenshot({ path: path.join(shotDir, `views-${name}.png`), fullPage: true });
let run = await launchQuillmate(program, env, ['main', 'capsule']);
const page = await context.newPage();
// Every question a view asks is agreed to, unless a test answers it itself.
let onDialog = (d) => d.accept();
page.on('dialog', (d) => onDialog(d));
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));

const open = (address) => openMain(page, address);
const view = (id) => showView(page, id);
const mainText = () => page.locator('main').innerText();
const ISO_TIME = /\d{4}-\d\d-\d\dT\d\d:\d\d/;

try {
  await open(run.pages.main);

  // ----- 概览: the latest dictation with its mode's name and a local time -----
  await view('overview');
  const latest = page.getByTestId('latest-meta');
  await latest.waitFor({ timeout: 15000 }).catch(() => {});
  const latestCard = await page.locator('main .wl-card', { hasText: '最近一次' }).innerText();
  check('概览 最近一次 names the mode, not its id', latestCard.includes('优化') && !latestCard.includes('轻度优化') && !/\blight\b/.test(latestCard), latestCard);
  check('概览 最近一次 shows the local time of the dictation', latestCard.includes('2026-12-17 09:02') && !ISO_TIME.test(latestCard), latestCard);

  // ----- 看脸模板: built-in names are fixed, an emptied text is refused -----
  await view('face');
  // The templates can be changed once the stored ones are read.
  await page.locator('main textarea[aria-label="模板内容 1"]:not([readonly])').waitFor({ timeout: 15000 });
  await page.getByRole('button', { name: '新增项目' }).click();
  await page.getByLabel('项目名称 1').fill('热玛吉');
  await page.getByRole('button', { name: '保存推荐项目' }).click();
  await page.getByText('推荐项目已保存').waitFor({ timeout: 15000 });
  const projectsFile = workspace('看脸建议推荐项目.json');
  const storedProjects = fs.existsSync(projectsFile) ? readJson(projectsFile) : null;
  check('the project is written to its file', (Array.isArray(storedProjects) ? storedProjects : storedProjects?.projects)?.[0]?.name === '热玛吉', storedProjects);
  const templateRows = page.locator('main .wl-form:has(textarea[aria-label^="模板内容"])');
  const builtinRows = await templateRows.evaluateAll((rows) => rows.map((row) => ({
    name: row.querySelector('input[aria-label^="模板名称"]').value,
    readOnly: row.querySelector('input[aria-label^="模板名称"]').readOnly,
    deletable: [...row.querySelectorAll('button')].some((b) => b.textContent.trim() === '删除'),
  })));
  check('the three built-in templates are listed', builtinRows.map((r) => r.name).sort().join() === ['弱销售', '中销售', '强销售'].sort().join(), builtinRows);
  check('a built-in template’s name cannot be edited', builtinRows.length === 3 && builtinRows.every((r) => r.readOnly), builtinRows);
  check('a built-in template offers no 删除', builtinRows.every((r) => !r.deletable), builtinRows);
  const firstName = builtinRows[0]?.name;
  const firstBody = await page.getByLabel('模板内容 1').inputValue();
  await page.getByLabel('模板内容 1').fill('   ');
  await page.getByRole('button', { name: '保存模板' }).click();
  await page.locator('main [role="alert"]', { hasText: '内容不能为空' }).waitFor({ timeout: 15000 }).catch(() => {});
  const faceText = await mainText();
  await shot(page, 'face-empty-refused');
  check('an emptied template text is refused with a sentence that names the template', faceText.includes(`模板“${firstName}”的内容不能为空`) && !faceText.includes('模板已保存'), faceText.slice(0, 400));
  const emptyRefusal = await page.locator('main [role="alert"]', { hasText: '内容不能为空' }).innerText().catch(() => '');
  check('the refusal does not send the user to 恢复默认', emptyRefusal.includes('内容不能为空') && !emptyRefusal.includes('恢复默认'), emptyRefusal);
  check('the refused template keeps its text on disk', filesHolding(dataRoot, firstBody).length === 1);
  await page.getByRole('button', { name: '新增模板' }).click();
  const customIndex = builtinRows.length + 1;
  await page.getByLabel(`模板内容 1`).fill(firstBody);
  await page.getByLabel(`模板名称 ${customIndex}`).fill('术后关怀');
  await page.getByLabel(`模板内容 ${customIndex}`).fill('先问恢复情况，再提醒复诊时间。');
  await page.getByRole('button', { name: '保存模板' }).click();
  await page.getByText('模板已保存').waitFor({ timeout: 15000 });
  check('a custom template is written to its own file', filesHolding(dataRoot, '先问恢复情况').some((f) => f.endsWith('看脸模板_术后关怀.txt')), filesHolding(dataRoot, '先问恢复情况'));
  const customRow = templateRows.filter({ has: page.locator('input[aria-label^="模板名称"]') }).nth(customIndex - 1);
  check('a custom template can be renamed and deleted', !(await customRow.locator('input').first().evaluate((i) => i.readOnly)) && (await customRow.getByRole('button', { name: '删除模板：术后关怀' }).count()) === 1);
  // 恢复默认 asks first, naming how many custom templates it removes; a cancel leaves the list and the files.
  const questions = [];
  onDialog = (d) => {
    questions.push(d.message());
    void d.dismiss();
  };
  await page.getByRole('button', { name: '恢复默认' }).click();
  await until(() => questions.length > 0);
  await settled(page);
  onDialog = (d) => d.accept();
  await shot(page, 'face-restore-cancelled');
  check('恢复默认 says before it acts that the custom templates go, and how many', questions.length === 1 && questions[0].includes('1 个自定义模板'), questions);
  const keptNames = await page.locator('main input[aria-label^="模板名称"]').evaluateAll((els) => els.map((e) => e.value));
  check('a cancelled 恢复默认 keeps the custom template on the page', keptNames.includes('术后关怀') && !(await mainText()).includes('已恢复默认模板'), keptNames);
  check('a cancelled 恢复默认 keeps the custom template’s file', filesHolding(dataRoot, '先问恢复情况').some((f) => f.endsWith('看脸模板_术后关怀.txt')));

  // ----- 工作后台: the keywords of a behaviour cannot all be cleared -----
  await view('workspace');
  const keywordsFile = workspace('行为关键词.json');
  const reminderBox = page.getByLabel('记录提醒 关键词');
  await reminderBox.waitFor({ timeout: 15000 });
  const keywordsBefore = await reminderBox.inputValue();
  const fileBefore = fs.existsSync(keywordsFile) ? fs.readFileSync(keywordsFile, 'utf8') : '';
  await reminderBox.fill(' ，， ');
  await reminderBox.blur();
  await page.locator('main .wl-save-failed').waitFor({ timeout: 15000 }).catch(() => {});
  const refusal = await page.locator('main .wl-keyword', { hasText: '记录提醒' }).innerText();
  await shot(page, 'keywords-refused');
  check('clearing every keyword of a behaviour is refused beside it', refusal.includes('至少要保留一个关键词') && !refusal.includes('行为关键词已保存'), refusal);
  check('the refused keywords are not written', (fs.existsSync(keywordsFile) ? fs.readFileSync(keywordsFile, 'utf8') : '') === fileBefore);
  check('the box shows the keywords that are kept', (await reminderBox.inputValue()) === keywordsBefore, await reminderBox.inputValue());

  // ----- 案例库: the image sentence clears; a customer's sentence finds the case -----
  await view('cases');
  await page.locator('main').getByRole('button', { name: '新增', exact: true }).click();
  await page.getByLabel('案例标题').fill('下颌线提升');
  await page.getByLabel('案例描述').fill('术后三个月，下颌线更清晰，客户很满意');
  await page.locator('main').getByRole('button', { name: '保存', exact: true }).click();
  await page.getByText('新增案例必须选择一张图片。').waitFor({ timeout: 15000 });
  await page.getByRole('button', { name: '案例图片' }).click();
  await page.getByText(image).waitFor({ timeout: 15000 });
  check('choosing an image clears the sentence that asked for one', (await page.getByText('新增案例必须选择一张图片。').count()) === 0);
  await page.locator('main').getByRole('button', { name: '保存', exact: true }).click();
  await page.getByText('已有案例（1）').waitFor({ timeout: 15000 });
  await page.getByLabel('查找案例').fill('下颌线不清晰怎么办');
  await page.getByText(/匹配案例（/).first().waitFor({ timeout: 10000 }).catch(() => {});
  const found = await mainText();
  await shot(page, 'cases-sentence');
  check('a customer’s sentence finds the case, with the reason', found.includes('匹配案例（1/1）') && found.includes('命中：'), found.slice(0, 300));
  await page.getByLabel('查找案例').fill('双眼皮修复');
  check('an unrelated sentence finds nothing', (await mainText()).includes('匹配案例（0/1）'));

  // ----- 账号 and 客户档案: states and times in the user's terms; an empty search says nothing matched -----
  await view('account');
  await page.getByLabel('手机号或邮箱').fill('13700000000');
  await page.getByLabel('密码', { exact: true }).fill('secret-1');
  await page.locator('main').getByRole('button', { name: '登录', exact: true }).click();
  await page.getByText('登录成功。').waitFor({ timeout: 15000 });
  await page.getByText('前台电脑').waitFor({ timeout: 15000 });
  const accountText = await mainText();
  await shot(page, 'account');
  check('账号 shows the account state in Chinese', accountText.includes('账号状态：正常') && !/\bactive\b/.test(accountText), accountText);
  check('账号 shows the device’s last use as a local time', accountText.includes('最近使用：2026-12-17 09:30') && !ISO_TIME.test(accountText), accountText);
  await view('customers');
  await page.getByText('还没有客户档案').waitFor({ timeout: 15000 });
  await page.getByRole('button', { name: '新建客户' }).click();
  await page.getByLabel('客户编号').fill('7');
  await page.getByLabel('姓名或备注名').fill('李姐');
  await page.locator('main').getByRole('button', { name: '保存', exact: true }).click();
  await page.getByRole('button', { name: '打开 7号客户 李姐' }).waitFor({ timeout: 15000 });
  await page.getByLabel('搜索客户').fill('王先生');
  await page.getByRole('button', { name: '搜索', exact: true }).click();
  await page.getByRole('button', { name: '打开 7号客户 李姐' }).waitFor({ state: 'detached', timeout: 15000 });
  const noHits = await page.locator('main .wl-view > p.wl-muted').innerText();
  await shot(page, 'customers-no-match');
  check('a search without hits says that nothing matched', noHits.includes('没有找到') && noHits.includes('王先生') && !noHits.includes('还没有客户档案'), noHits);
  await page.getByLabel('搜索客户').fill('');
  await page.getByRole('button', { name: '搜索', exact: true }).click();
  await page.getByRole('button', { name: '打开 7号客户 李姐' }).click();
  await page.getByLabel('跟进记录').fill('约了周六面诊');
  await page.getByRole('button', { name: '记录', exact: true }).click();
  await page.locator('main').getByText('约了周六面诊').waitFor({ timeout: 15000 });
  const timelineText = await page.locator('main .wl-card', { hasText: '约了周六面诊' }).innerText();
  check('the timeline shows local times', timelineText.includes('2026-12-17 09:05') && !ISO_TIME.test(timelineText), timelineText);

  // ----- 权限: a failed button leaves the row's state and shows why beside it -----
  await view('permissions');
  const micRow = page.locator('main [data-row="麦克风"], main .wl-list-item:has(strong:text-is("麦克风"))').first();
  await page.waitForFunction(() => ![...document.querySelectorAll('main .wl-list-item')].some((r) => r.innerText.includes('正在检查')), null, { timeout: 10000 }).catch(() => {});
  const stateBefore = await micRow.locator('span').first().innerText();
  await micRow.getByRole('button', { name: '打开系统设置' }).click();
  await micRow.locator('[role="alert"]').waitFor({ timeout: 15000 }).catch(() => {});
  await shot(page, 'permissions-failed');
  const stateAfter = await micRow.locator('span').first().innerText();
  const failure = await micRow.locator('[role="alert"]').allInnerTexts();
  check('a failed 打开系统设置 keeps the row’s state', stateAfter === stateBefore && !stateAfter.includes('失败'), { stateBefore, stateAfter });
  check('the failure is shown beside the state', failure.length === 1 && failure[0].includes('打开系统设置失败'), failure);

  // ----- 本地模型: a relative folder is refused; one figure for a download; a failure as a sentence -----
  await view('settings');
  const row = page.locator('[data-model="paraformer-zh"]');
  await row.waitFor({ timeout: 10000 });
  const rootBefore = await page.locator('.wl-models-folder code').innerText();
  const prefsFile = roaming('Quillmate', 'preferences.json');
  await page.getByLabel('模型存放文件夹').fill('relative/models');
  await page.getByRole('button', { name: '移动到这里' }).click();
  await page.locator('.wl-models-folder [role="alert"]').waitFor({ timeout: 15000 }).catch(() => {});
  const folderText = await page.locator('.wl-models-folder').innerText();
  await shot(page, 'models-folder-refused');
  check('a relative models folder is refused with a sentence', folderText.includes('完整路径') && !folderText.includes('模型已移到新的位置'), folderText);
  check('the models stay where they were', (await page.locator('.wl-models-folder code').innerText()) === rootBefore);
  const prefsText = fs.existsSync(prefsFile) ? fs.readFileSync(prefsFile, 'utf8') : '';
  check('the relative folder is not stored', !prefsText.includes('relative/models'));

  await row.getByRole('button', { name: '下载' }).click();
  await page.waitForFunction(() => Number(document.querySelector('[data-model="paraformer-zh"] progress')?.value ?? 0) >= 10, null, { timeout: 30000 });
  await view('overview');
  await view('settings');
  await row.waitFor({ timeout: 10000 });
  await row.locator('progress').waitFor({ timeout: 15000 });
  await row.getByRole('button', { name: '取消下载' }).waitFor({ timeout: 15000 });
  const figures = await row.evaluate((el) => {
    const name = el.querySelector('.wl-model-name').innerText;
    const progress = el.querySelector('.wl-model-progress').innerText;
    return { name, progress };
  });
  await shot(page, 'model-download-return');
  const amount = (text) => /(\d+(?:\.\d)? (?:B|KB|MB))/.exec(text)?.[1] ?? null;
  const nameAmount = amount(figures.name);
  check('coming back mid-download shows one figure for the download',
    figures.progress.includes('下载中') && (nameAmount === null ? figures.name.includes('下载中') : nameAmount === amount(figures.progress)), figures);
  // A reload in the middle of the download: the row is first drawn as it was, with its figures and 取消下载, and
  // offers nothing that cannot work while the download runs.
  await open(run.pages.main);
  await page.evaluate(() => {
    window.__firstModelRow = null;
    new MutationObserver((_, observer) => {
      const el = document.querySelector('[data-model="paraformer-zh"]');
      if (!el) return;
      window.__firstModelRow = {
        name: el.querySelector('.wl-model-name')?.innerText ?? '',
        progress: el.querySelector('.wl-model-progress')?.innerText ?? '',
        buttons: [...el.querySelectorAll('button')].map((b) => b.textContent.trim()),
      };
      observer.disconnect();
    }).observe(document.body, { childList: true, subtree: true });
  });
  await view('settings');
  await row.waitFor({ timeout: 10000 });
  const first = await page.evaluate(() => window.__firstModelRow);
  await shot(page, 'model-download-reloaded');
  const megabytes = (text) => Number(/(\d+(?:\.\d)?) MB \//.exec(text ?? '')?.[1] ?? NaN);
  check('after a reload mid-download the row shows the download with its figures',
    first?.progress.startsWith('下载中') && megabytes(first.progress) >= megabytes(figures.progress) && first.name.includes('下载中'), { first, before: figures });
  check('after a reload mid-download the row offers 取消下载 and nothing else',
    JSON.stringify(first?.buttons) === JSON.stringify(['取消下载']), first?.buttons);
  await row.getByRole('button', { name: '取消下载' }).click();
  await row.getByRole('button', { name: '继续下载' }).waitFor({ timeout: 15000 });
  const stopped = await row.evaluate((el) => ({ name: el.querySelector('.wl-model-name').innerText, progress: el.querySelector('.wl-model-progress').innerText }));
  check('after a cancel the row shows one figure', amount(stopped.name) !== null && amount(stopped.name) === amount(stopped.progress), stopped);

  // The hub goes away: the next attempt fails on the network.
  hub.child.kill('SIGTERM');
  await new Promise((r) => hub.child.once('exit', r));
  await row.getByRole('button', { name: '继续下载' }).click();
  await row.locator('[role="alert"]').waitFor({ timeout: 20000 });
  const failedText = await row.innerText();
  await shot(page, 'model-download-failed');
  check('a failed download is told as a Chinese sentence about the network', failedText.includes('网络') && !/https?:\/\//.test(failedText) && !/HF tree|error sending|GET/.test(failedText), failedText);
  check('the failure’s error chain is kept in the log', await until(() => /下载失败[^\n]*127\.0\.0\.1/.test(logText())));

  // ----- the capsule's pickers fit the capsule's expanded size -----
  const capsule = await context.newPage();
  await capsule.setViewportSize({ width: 500, height: 108 });
  await capsule.goto(run.pages.capsule);
  await capsule.locator('[data-testid="capsule-status"]').waitFor({ timeout: 15000 });
  const fits = () => capsule.evaluate(() => {
    const inside = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;
    };
    const picker = document.querySelector('.wl-picker');
    return {
      picker: picker ? inside(picker) : false,
      controls: [...(picker?.querySelectorAll('button, select') ?? [])].map((b) => ({ text: b.textContent.trim().slice(0, 12), inside: inside(b) })),
      scroll: document.documentElement.scrollHeight,
    };
  });
  const idle = await capsule.evaluate(() => ({
    buttons: [...document.querySelectorAll('.wl-capsule button')].every((b) => {
      const r = b.getBoundingClientRect();
      return r.right <= window.innerWidth && r.bottom <= window.innerHeight;
    }),
    scroll: document.documentElement.scrollHeight,
  }));
  check('the expanded capsule fits 500×108', idle.buttons && idle.scroll <= 108, idle);
  await capsule.getByRole('button', { name: '看脸建议' }).click();
  await capsule.getByRole('button', { name: '生成' }).waitFor({ timeout: 15000 });
  const face = await fits();
  await shot(capsule, 'capsule-face-picker');
  check('the face-advice picker fits the 500×108 capsule', face.picker && face.controls.length >= 4 && face.controls.every((c) => c.inside) && face.scroll <= 108, face);
  await capsule.getByRole('button', { name: '关闭' }).click();
  await capsule.getByRole('button', { name: '案例' }).click();
  await capsule.getByRole('button', { name: /下颌线提升/ }).waitFor({ timeout: 15000 });
  const cases = await fits();
  await shot(capsule, 'capsule-case-picker');
  check('the case picker fits the 500×108 capsule', cases.picker && cases.controls.some((c) => c.text.includes('下颌线')) && cases.controls.every((c) => c.inside) && cases.scroll <= 108, cases);
  await capsule.close();

  // ----- after a restart: the kept choices are shown as they were saved -----
  await run.end();
  run = await launchQuillmate(program, env, ['main']);
  await open(run.pages.main);
  await view('face');
  // The templates can be changed once the stored ones are read.
  await page.locator('main textarea[aria-label="模板内容 1"]:not([readonly])').waitFor({ timeout: 15000 });
  const afterRestart = await page.locator('main input[aria-label^="模板名称"]').evaluateAll((els) => els.map((e) => ({ name: e.value, readOnly: e.readOnly })));
  check('看脸模板 after a restart: the custom template stays editable, the built-ins fixed',
    afterRestart.length === 4 && afterRestart.filter((t) => t.readOnly).length === 3 && afterRestart.some((t) => t.name === '术后关怀' && !t.readOnly), afterRestart);
  await view('workspace');
  check('the keywords after a restart are the ones kept', (await page.getByLabel('记录提醒 关键词').inputValue()) === keywordsBefore);
  await view('cases');
  await page.getByLabel('查找案例').fill('下颌线不清晰怎么办');
  await page.locator('main').getByText('匹配案例（1/1）').waitFor({ timeout: 15000 }).catch(() => {});
  check('案例库 after a restart still finds the case by the customer’s sentence', (await mainText()).includes('匹配案例（1/1）'));
  check('the models folder after a restart', !(fs.existsSync(prefsFile) ? fs.readFileSync(prefsFile, 'utf8') : '').includes('relative/models'));
  check('no page error on the way', pageErrors.length === 0, pageErrors);
} catch (err) {
  fail(`unexpected failure: ${err?.stack ?? err}`);
  await shot(page, 'failure').catch(() => {});
  for (const other of context.pages()) if (other !== page) await shot(other, 'failure-other').catch(() => {});
} finally {
  await browser.close().catch(() => {});
  await run.end();
  hub.child.kill('SIGTERM');
  folders.remove();
  account.server.close();
}
process.exit(summary());
