// Each view that writes, used as a clinic user would: type, save, reload the page, restart the program, see the
// same data, and find it in the file on disk (or at the account service). The program runs headless with private
// folders; a small account service on 127.0.0.1 keeps the customers. Screenshots before and after each save go to
// the screenshot folder as flow-<view>-before.png / flow-<view>-after.png.
//   node flows.e2e.mjs <quillmate> <screenshot folder>
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, checks, launchQuillmate, privateFolders, until } from './program.mjs';
import { filesHolding, openMain, settled, showView, startAccountService } from './fixtures.mjs';

const [program, shotDir] = process.argv.slice(2);
const { check, fail, summary } = checks();
fs.mkdirSync(shotDir, { recursive: true });

// The account the flow signs in to; the account service keeps its customers.
const ACCOUNT = { id: 'acc-flow', email: 'flow@example.test', login: '13900000000', status: 'active' };

// ----- helpers -----
const account = await startAccountService({
  account: ACCOUNT,
  token: 'tok-flow',
  noteTime: '2026-12-17T09:00:00+08:00',
  client: { updateRecommended: true, downloadUrl: 'https://downloads.example.test/quillmate.exe' },
});
const image = path.join(shotDir, '..', 'flow-case.png');
execFileSync('convert', ['-size', '64x48', 'gradient:#f3c6c6-#a05050', image]);
const folders = privateFolders({ FERNCAST_API_BASE: account.base, QUILLMATE_OPEN_FILE: image });
const { env } = folders;
const roaming = (...p) => path.join(env.APPDATA, ...p);
const stamp = '2026-12-17T01:00:00Z';
fs.mkdirSync(roaming('com.tarnwick.quillmate', '工作后台'), { recursive: true });
fs.writeFileSync(roaming('com.tarnwick.quillmate', '工作后台', '每日待办.json'), JSON.stringify([
  { id: 'todo-1', title: '明天联系张姐', dueDate: '2026-12-18', dueLabel: '明天', sourceText: '提醒我明天联系张姐', completed: false, createdAt: stamp, updatedAt: stamp },
]));
fs.writeFileSync(roaming('com.tarnwick.quillmate', '工作后台', '备忘录.json'), JSON.stringify([
  { id: 'memo-1', content: '张姐怕疼，先讲麻醉', sourceText: '帮我记录张姐怕疼', createdAt: stamp, updatedAt: stamp },
]));
fs.mkdirSync(roaming('Quillmate'), { recursive: true });
fs.writeFileSync(roaming('Quillmate', 'history.json'), JSON.stringify([
  { id: 'hist-1', createdAt: '2026-12-17T01:02:03Z', rawTranscript: '帮我回复张姐明天几点到', finalText: '张姐您好，明天下午两点到院可以吗？', mode: 'light', stylePackId: 'builtin.light', translationActive: false, polishSource: null, appBundleId: null, appName: '微信', insertStatus: 'inserted', errorCode: null, durationMs: 1200, dictionaryEntryCount: 0, hasAudioRecording: false },
  { id: 'hist-2', createdAt: '2026-12-17T02:00:00Z', rawTranscript: '这条没填进去', finalText: '', mode: 'raw', stylePackId: 'builtin.raw', translationActive: false, polishSource: null, appBundleId: null, appName: null, insertStatus: 'failed', errorCode: 'focusRestoreFailed', durationMs: 900, dictionaryEntryCount: 0, hasAudioRecording: false },
]));

const dataRoot = roaming('com.tarnwick.quillmate');
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
// A file that is being replaced may be missing or half-written for a moment: `fallback` then.
const readJsonOr = (file, fallback) => {
  try {
    return readJson(file);
  } catch {
    return fallback;
  }
};

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'] });
// One browser profile for both runs of the program, as the desktop window keeps its storage.
const context = await browser.newContext({ viewport: { width: 1240, height: 860 }, locale: 'zh-CN' });
const shot = (page, name) => page.screenshot({ path: path.join(shotDir, `flow-${name}.png`), fullPage: true });
let run = await launchQuillmate(program, env, ['main']);
let page = await context.newPage();
page.on('dialog', (d) => d.accept());
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));
const consoleLines = [];
page.on('console', (m) => consoleLines.push(`${m.type()} ${m.text()}`));

const open = (address) => openMain(page, address);
const settle = () => settled(page);
// Goes to a view once the program has answered what it asked for on opening and the page has drawn it.
async function view(id) {
  await showView(page, id);
  await settle();
}
const mainText = () => page.locator('main').innerText();

try {
  await open(run.pages.main);
  const firstOrigin = new URL(run.pages.main).origin;

  // The version banner sits in the page flow: it covers none of the view's buttons.
  await page.locator('.wl-banner').waitFor({ timeout: 15000 });
  const overlap = await page.evaluate(() => {
    const banner = document.querySelector('.wl-banner').getBoundingClientRect();
    return [...document.querySelectorAll('main button')].filter((b) => !b.closest('.wl-banner')).some((b) => {
      const r = b.getBoundingClientRect();
      return r.width && r.left < banner.right && r.right > banner.left && r.top < banner.bottom && r.bottom > banner.top;
    });
  });
  check('the version banner covers no button of the view', !overlap);

  // ----- 业务资料填写 -----
  await view('knowledge');
  await page.locator('main .wl-card textarea').first().waitFor({ timeout: 15000 });
  const sections = await page.locator('main .wl-card h3').allInnerTexts();
  check('业务资料填写 shows each section with its description', sections.length >= 10 && (await page.locator('main .wl-card p.wl-muted').count()) >= 9, sections);
  const priceText = `玻尿酸 3800 元/支（测试${Date.now() % 1000}）`;
  const firstBox = page.locator('main .wl-card textarea').first();
  const firstTitle = await page.locator('main .wl-card h3').first().innerText();
  await firstBox.fill(priceText);
  await page.getByRole('button', { name: '添加问答' }).click();
  await page.getByLabel('问题 1').fill('术后多久能化妆？');
  await page.getByLabel('回答 1').fill('一般 24 小时后可以淡妆。');
  check('业务资料填写 marks unsaved edits', (await mainText()).includes('有未保存修改'));
  await shot(page, 'knowledge-before');
  await page.getByRole('button', { name: '保存业务资料' }).click();
  await page.waitForFunction(() => !document.querySelector('main').innerText.includes('有未保存修改'), null,
    { timeout: 15000 });
  await shot(page, 'knowledge-after');
  check(`业务资料填写 writes ${firstTitle} to its file`, filesHolding(dataRoot, priceText).length === 1, filesHolding(dataRoot, priceText));
  const qaFiles = filesHolding(dataRoot, '术后多久能化妆？');
  check('the question-and-answer pairs are written as a JSON list', qaFiles.length === 1 && readJson(qaFiles[0])[0]?.answer === '一般 24 小时后可以淡妆。', qaFiles);
  await page.reload();
  await page.waitForFunction(() => window.__medicalBootRendered === true);
  await view('knowledge');
  check('业务资料填写 shows the saved texts after a reload',
    (await page.locator('main .wl-card textarea').first().inputValue()) === priceText && (await page.getByLabel('问题 1').inputValue()) === '术后多久能化妆？');

  // ----- 工作后台 -----
  await view('workspace');
  await page.locator('main').getByText('张姐怕疼，先讲麻醉').waitFor({ timeout: 15000 }).catch(() => {});
  await page.locator('main').getByText('记录提醒').waitFor({ timeout: 15000 }).catch(() => {});
  check('工作后台 shows the to-do and the memo texts', (await mainText()).includes('明天联系张姐') && (await mainText()).includes('张姐怕疼，先讲麻醉'));
  check('工作后台 shows the behaviours by name, not by id', (await mainText()).includes('记录提醒') && !(await mainText()).includes('face_advice'));
  await shot(page, 'workspace-before');
  await page.getByLabel('标为完成：明天联系张姐').click();
  await page.getByLabel('标为未完成：明天联系张姐').waitFor({ timeout: 15000 });
  const todos = readJson(roaming('com.tarnwick.quillmate', '工作后台', '每日待办.json'));
  check('ticking a to-do writes completed true', todos.find((t) => t.id === 'todo-1')?.completed === true, todos);
  const reminderBox = page.getByLabel('记录提醒 关键词');
  await reminderBox.fill('提醒我，记得提醒，别忘了');
  await reminderBox.blur();
  await page.getByText('行为关键词已保存').waitFor({ timeout: 15000 });
  const keywordsFile = roaming('com.tarnwick.quillmate', '工作后台', '行为关键词.json');
  const keywords = readJson(keywordsFile);
  const reminder = (Array.isArray(keywords) ? keywords : keywords.items ?? []).find((k) => k.action === 'reminder' || k.id === 'reminder');
  check('editing keywords writes them to 行为关键词.json', JSON.stringify(reminder?.keywords) === JSON.stringify(['提醒我', '记得提醒', '别忘了']), reminder);
  await page.getByRole('switch', { name: '启用：记录备忘' }).click();
  await page.getByText('已停用行为').waitFor({ timeout: 15000 });
  await page.getByRole('button', { name: '删除备忘：张姐怕疼，先讲麻醉' }).click();
  const memosFile = roaming('com.tarnwick.quillmate', '工作后台', '备忘录.json');
  check('deleting a memo removes it from 备忘录.json', await until(() => readJsonOr(memosFile, null)?.length === 0));
  await shot(page, 'workspace-after');

  // ----- 案例库 -----
  await view('cases');
  await page.locator('main').getByRole('button', { name: '新增', exact: true }).click();
  await page.getByLabel('案例标题').fill('下颌线提升');
  await page.getByLabel('案例描述').fill('术后三个月，下颌线更清晰，客户很满意');
  await page.getByRole('button', { name: '案例图片' }).click();
  await page.getByText(image).waitFor({ timeout: 15000 });
  await shot(page, 'cases-before');
  await page.locator('main').getByRole('button', { name: '保存', exact: true }).click();
  await page.getByText('已有案例（1）').waitFor({ timeout: 15000 });
  await shot(page, 'cases-after');
  const casesFiles = filesHolding(dataRoot, '下颌线提升').filter((f) => f.endsWith('cases.json'));
  const savedCase = casesFiles.length ? readJson(casesFiles[0]) : [];
  const storedCase = (Array.isArray(savedCase) ? savedCase : savedCase.items ?? [])[0];
  check('a new case with its image is written to cases.json', storedCase?.title === '下颌线提升' && fs.existsSync(storedCase?.imagePath ?? ''), storedCase);
  check('the case image is a copy of the chosen one', storedCase && fs.readFileSync(storedCase.imagePath).equals(fs.readFileSync(image)));

  // ----- 看脸模板 -----
  await view('face');
  const body = page.getByLabel('模板内容 1');
  await body.fill('先夸客户底子好，再轻轻提一句面中支撑。');
  await shot(page, 'face-before');
  await page.getByRole('button', { name: '保存模板' }).click();
  await page.getByText('模板已保存').waitFor({ timeout: 15000 });
  await shot(page, 'face-after');
  check('a saved template is written to its file', filesHolding(dataRoot, '先夸客户底子好').length === 1);
  await page.getByRole('button', { name: '恢复默认' }).click();
  await page.getByText('已恢复默认模板').waitFor({ timeout: 15000 });
  await shot(page, 'face-restored');
  const restored = await page.evaluate(() => JSON.parse(localStorage.getItem('medical.faceAdviceTemplates.v1') ?? '[]'));
  const soft = restored.find((t) => t.id === 'soft');
  check('恢复默认 brings back the three built-in templates', restored.map((t) => t.id).sort().join() === 'balanced,soft,strong' && soft?.name === '弱销售' && soft.body.startsWith('从图上看，主要先看面部支撑感'), restored);
  check('恢复默认 replaces the edited template on disk', filesHolding(dataRoot, '先夸客户底子好').length === 0 && filesHolding(dataRoot, '从图上看，主要先看面部支撑感').length >= 1);

  // ----- 热词 -----
  await view('hotwords');
  await page.getByLabel('热词', { exact: true }).fill('紫光缇颜');
  await page.getByLabel('备注', { exact: true }).fill('项目名');
  await shot(page, 'hotwords-before');
  await page.locator('main').getByRole('button', { name: '添加', exact: true }).click();
  await page.locator('main li[data-phrase="紫光缇颜"]').waitFor({ timeout: 15000 });
  await shot(page, 'hotwords-after');
  const dictionary = () => readJson(roaming('Quillmate', 'dictionary.json'));
  check('a new hot word is written to dictionary.json', dictionary().some((e) => e.phrase === '紫光缇颜' && e.note === '项目名'));

  // ----- 历史 -----
  await view('history');
  await page.locator('.wl-history-item').first().click();
  await shot(page, 'history-before');
  const row = await page.locator('.wl-history-item.wl-selected').evaluate((el) => {
    const cs = getComputedStyle(el);
    return { fg: cs.color, bg: cs.backgroundColor, text: el.innerText };
  });
  const lum = (rgb) => {
    const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (Math.max(lum(row.fg), lum(row.bg)) + 0.05) / (Math.min(lum(row.fg), lum(row.bg)) + 0.05);
  check('the selected history row is readable (contrast at least 4.5:1)', contrast >= 4.5, { ...row, contrast });
  check('history rows show local time and the mode name', /2026-12-17 \d\d:\d\d · 优化/.test(row.text) && !row.text.includes('T01:02:03Z'), row.text);
  check('a failed dictation carries a failure badge', (await page.locator('.wl-history-item').nth(1).innerText()).includes('失败'));
  await page.locator('.wl-history-item', { hasText: '这条没填进去' }).click();
  await page.locator('main').getByRole('button', { name: '删除', exact: true }).click();
  const historyIds = () => (readJsonOr(roaming('Quillmate', 'history.json'), null) ?? []).map((e) => e.id).join();
  check('deleting a history entry removes it from history.json', await until(() => historyIds() === 'hist-1'), historyIds());
  await shot(page, 'history-after');

  // ----- 账号 and 客户档案 -----
  await view('account');
  await page.getByLabel('手机号或邮箱').fill('13900000000');
  await page.getByLabel('密码', { exact: true }).fill('secret-1');
  await page.locator('main').getByRole('button', { name: '登录', exact: true }).click();
  await page.getByText('登录成功。').waitFor({ timeout: 15000 });
  await view('customers');
  await page.getByRole('button', { name: '新建客户' }).click();
  await page.getByLabel('客户编号').fill('1');
  await page.getByLabel('姓名或备注名').fill('张姐');
  await page.getByLabel('意向项目').fill('热玛吉');
  await page.getByLabel('备注', { exact: true }).fill('老客户介绍');
  await page.getByLabel('核心顾虑').fill('怕疼');
  await shot(page, 'customers-before');
  await page.locator('main').getByRole('button', { name: '保存', exact: true }).click();
  await page.getByRole('button', { name: '打开 1号客户 张姐' }).waitFor({ timeout: 15000 });
  const sent = account.customers[0] ?? {};
  check('a new customer is sent with the account service’s own fields',
    sent.customerNo === '1' && sent.displayName === '张姐' && sent.intendedProjects === '热玛吉' && sent.remark === '老客户介绍' && sent.concerns === '怕疼', sent);
  await page.getByRole('button', { name: '打开 1号客户 张姐' }).click();
  await page.getByLabel('跟进记录').fill('约了周六面诊');
  await page.getByRole('button', { name: '记录', exact: true }).click();
  await page.locator('main').getByText('约了周六面诊').waitFor({ timeout: 15000 });
  await shot(page, 'customers-after');
  check('a note is sent as the timeline’s content', account.timelines['cus-1']?.[0]?.content === '约了周六面诊', account.timelines);

  // ----- restart the program: same origin, the sign-in and every saved text are still there -----
  const sessionFile = roaming('Quillmate', 'commercial_session.json');
  await run.end();
  run = await launchQuillmate(program, env, ['main']);
  check('the pages keep their origin across a restart', new URL(run.pages.main).origin === firstOrigin, [firstOrigin, run.pages.main]);
  await open(run.pages.main);
  // The page hands its sign-in to the program as it starts: once that is answered, both must still hold it.
  await settle();
  check('the page keeps its sign-in across a restart', JSON.parse((await page.evaluate(() => localStorage.getItem('ferncast_auth'))) ?? 'null')?.token === 'tok-flow');
  check('the program keeps its session file across a restart', fs.existsSync(sessionFile) && readJson(sessionFile).token === 'tok-flow');
  await view('knowledge');
  await page.locator('main .wl-card textarea').first().waitFor({ timeout: 15000 });
  check('业务资料填写 after a restart', (await page.locator('main .wl-card textarea').first().inputValue()) === priceText);
  await view('workspace');
  check('工作后台 after a restart', (await page.getByLabel('标为完成：明天联系张姐').count()) === 0 && (await page.getByLabel('标为未完成：明天联系张姐').isChecked()));
  check('the keywords after a restart', (await page.getByLabel('记录提醒 关键词').inputValue()) === '提醒我，记得提醒，别忘了');
  await view('cases');
  await page.locator('main').getByText('下颌线提升').first().waitFor({ timeout: 15000 }).catch(() => {});
  check('案例库 after a restart', (await mainText()).includes('下颌线提升'));
  await view('face');
  const templateNames = await page.locator('main input[aria-label^="模板名称"]').evaluateAll((els) => els.map((e) => e.value).sort().join());
  check('看脸模板 after a restart', templateNames === ['弱销售', '中销售', '强销售'].sort().join(), templateNames);
  await view('hotwords');
  // The list comes with the view's first answer: wait for it (a slow start draws the view first).
  await page.locator('main [data-testid="vocab-list"] li').nth(99).waitFor({ timeout: 15000 }).catch(() => {});
  await page.locator('main li[data-phrase="紫光缇颜"]').waitFor({ timeout: 15000 }).catch(() => {});
  const hotword = await page.locator('main li[data-phrase="紫光缇颜"]').count();
  check('热词 after a restart', hotword === 1, { hotword, file: dictionary().filter((e) => e.phrase === '紫光缇颜') });
  check('热词 are shown a page at a time', (await page.locator('main [data-testid="vocab-list"] li').count()) === 100);
  await page.getByLabel('搜索热词').fill('紫光缇');
  check('searching the hot words finds the new one',
    await until(async () => (await page.locator('main [data-testid="vocab-list"] li').count()) === 1 && (await mainText()).includes('找到 1 个')));

  // 热词预设 → 应用 on a dictionary that kept three of the built-in words, switched off, beside the user's own:
  // every built-in word is there once and on, the kept ones under their ids, the user's word untouched.
  const builtin = dictionary().filter((e) => e.phrase !== '紫光缇颜');
  const own = dictionary().find((e) => e.phrase === '紫光缇颜');
  const keptOff = builtin.slice(0, 3).map((e) => ({ ...e, enabled: false }));
  fs.writeFileSync(roaming('Quillmate', 'dictionary.json'), JSON.stringify([own, ...keptOff], null, 2));
  await view('hotwords');
  await page.getByLabel('搜索热词').fill('');
  await page.getByLabel('医美全量热词（1006个）').check();
  await page.getByRole('button', { name: '应用所选预设' }).click();
  await page.getByText('已应用预设').waitFor({ timeout: 60000 });
  const applied = dictionary();
  const phrases = applied.map((e) => e.phrase);
  check('applying the built-in preset adds every built-in word once, switched on',
    builtin.length === 1006 && applied.length === 1007 && new Set(phrases).size === 1007 &&
      builtin.every((b) => phrases.includes(b.phrase)) && applied.every((e) => e.enabled),
    { builtin: builtin.length, applied: applied.length, off: applied.filter((e) => !e.enabled).map((e) => e.phrase) });
  check('applying the preset keeps the entries that were there',
    keptOff.every((k) => applied.some((e) => e.id === k.id)) && applied.some((e) => e.id === own.id && e.note === '项目名'));
  await view('history');
  check('历史 after a restart', (await page.locator('.wl-history-item').count()) === 1);
  await view('customers');
  await page.getByRole('button', { name: '打开 1号客户 张姐' }).waitFor({ timeout: 15000 });
  check('客户档案 after a restart', true);
  await shot(page, 'customers-after-restart');

  // A 401 from the account service ends the session of the page and of the program.
  account.requests.length = 0;
  await page.evaluate(() => {
    const auth = JSON.parse(localStorage.getItem('ferncast_auth'));
    localStorage.setItem('ferncast_auth', JSON.stringify({ ...auth, token: 'tok-revoked' }));
  });
  await view('account');
  await page.getByText('登录已过期，请重新登录。').waitFor({ timeout: 15000 }).catch(() => {});
  check('a 401 clears the page’s session', await until(async () => (await page.evaluate(() => localStorage.getItem('ferncast_auth'))) === null));
  check('a 401 clears the program’s session', await until(() => !fs.existsSync(sessionFile)));

  // A 401 on a request of the program's own (the knowledge sync when 业务资料 is saved) ends both sessions as well.
  await view('account');
  await page.getByLabel('手机号或邮箱').fill('13900000000');
  await page.getByLabel('密码', { exact: true }).fill('secret-1');
  await page.locator('main').getByRole('button', { name: '登录', exact: true }).click();
  await page.getByText('登录成功。').waitFor({ timeout: 15000 });
  check('signing in again gives the program its session back', await until(() => readJsonOr(sessionFile, null)?.token === 'tok-flow'));
  // The view's load syncs with the account too: the service refuses only once the documents are shown, so that the
  // 401 met is the save's.
  await view('knowledge');
  const knowledgeBox = page.locator('main .wl-card textarea').first();
  await knowledgeBox.waitFor({ timeout: 15000 });
  await knowledgeBox.fill(`${priceText}（新价）`);
  account.control.refusing = true;
  await page.getByRole('button', { name: '保存业务资料' }).click();
  let pageAuth = 'unchanged';
  await until(async () => (pageAuth = await page.evaluate(() => localStorage.getItem('ferncast_auth'))) === null);
  await shot(page, 'program-refused-session');
  check('a 401 on the program’s own request removes its session file', !fs.existsSync(sessionFile));
  check('a 401 on the program’s own request ends the page’s sign-in', pageAuth === null, pageAuth);
  let kept = [];
  await until(() => (kept = filesHolding(dataRoot, `${priceText}（新价）`)).length === 1);
  check('the refused save still keeps the text on disk', kept.length === 1, kept);
  check('no page error on the way', pageErrors.length === 0, pageErrors);
} catch (err) {
  fail(`unexpected failure: ${err?.stack ?? err}`);
  await shot(page, 'failure').catch(() => {});
  const raw = await page.evaluate(async () => { const b = await import('/bridge/qm-bridge.js'); try { await b.invoke('medical_knowledge_documents_load', {}); return 'ok'; } catch (e) { return String(e); } }).catch((e) => String(e));
  console.log(`# knowledge load: ${raw}`);
  console.log(consoleLines.slice(-15).map((l) => `# console ${l}`).join('\n'));
  const log = path.join(env.LOCALAPPDATA, 'Quillmate', 'Logs', 'quillmate.log');
  if (fs.existsSync(log)) console.log(fs.readFileSync(log, 'utf8').split('\n').filter((l) => !l.includes('hotkey') && /\[client\]|\[view\]|knowledge|ERROR|WARN/.test(l)).slice(-8).map((l) => `# ${l}`).join('\n'));
} finally {
  await browser.close().catch(() => {});
  await run.end();
  folders.remove();
  account.server.close();
}
process.exit(summary());
