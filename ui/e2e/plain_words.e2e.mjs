// What the pages say is true and in the user's words: the account service's English refusals reach the user as
// Chinese sentences (the English stays in the log), a refused hotkey names its key in Chinese, 权限 speaks plain
// Chinese and offers only buttons that do something here, the built-in face templates come before the user's own,
// and a question asked before a delete changes nothing when cancelled and goes ahead when agreed to. The real
// program runs headless with private folders; a small account service answers on 127.0.0.1. Screenshots go to the
// screenshot folder as words-*.png.
//   node plain_words.e2e.mjs <quillmate> <screenshot folder>
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, checkNoSanitizerReport, checks, launchQuillmate, privateFolders, until } from './program.mjs';
import { openMain, showView, startAccountService } from './fixtures.mjs';

const [program, shotDir] = process.argv.slice(2);
const { check, fail, summary } = checks();
fs.mkdirSync(shotDir, { recursive: true });

const ACCOUNT = { id: 'acc-words', email: 'words@example.test', login: '13600000000', status: 'active' };
const account = await startAccountService({ account: ACCOUNT, token: 'tok-words', noteTime: '2026-12-17T01:05:00Z', password: 'right-pass' });
const folders = privateFolders({ FERNCAST_API_BASE: account.base });
const { env } = folders;
const roaming = (...p) => path.join(env.APPDATA, ...p);
const historyFile = roaming('Quillmate', 'history.json');
const entry = (id, text) => ({
  id, createdAt: '2026-12-17T01:02:03Z', rawTranscript: text, finalText: text, mode: 'light', stylePackId: 'builtin.light', translationActive: false,
  polishSource: null, appBundleId: null, appName: '微信', insertStatus: 'inserted', errorCode: null, durationMs: 1200, dictionaryEntryCount: 0,
  hasAudioRecording: false,
});
fs.mkdirSync(roaming('Quillmate'), { recursive: true });
fs.writeFileSync(historyFile, JSON.stringify([entry('hist-1', '明天下午两点到院'), entry('hist-2', '周六面诊')]));
const historyIds = () => JSON.parse(fs.readFileSync(historyFile, 'utf8')).map((e) => e.id).join();
const logFile = path.join(env.LOCALAPPDATA, 'Quillmate', 'Logs', 'quillmate.log');
const logText = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'] });
const context = await browser.newContext({ viewport: { width: 1240, height: 900 }, locale: 'zh-CN', timezoneId: 'Asia/Shanghai' });
const shot = (name) => page.screenshot({ path: path.join(shotDir, `words-${name}.png`), fullPage: true });
const run = await launchQuillmate(program, env, ['main']);
let programErrors = '';
run.child.stderr.on('data', (d) => (programErrors += d));
const page = await context.newPage();
// The questions the page asks, answered as `answer` says (true: 确定).
const questions = [];
let answer = true;
page.on('dialog', (d) => {
  questions.push(d.message());
  void (answer ? d.accept() : d.dismiss());
});
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));
const view = (id) => showView(page, id);
const mainText = () => page.locator('main').innerText();
// English words of three letters or more in a text a user reads (key caps in parentheses aside).
const englishIn = (text) => (text.replace(/（[^）]*）/g, '').match(/[A-Za-z]{3,}(?:[ -][A-Za-z]+)*/g) ?? []);

try {
  await openMain(page, run.pages.main);

  // ----- 账号: the service's English refusal of a sign-in, in Chinese -----
  await view('account');
  await page.getByLabel('手机号或邮箱').fill(ACCOUNT.login);
  await page.getByLabel('密码', { exact: true }).fill('wrong-pass');
  await page.locator('main').getByRole('button', { name: '登录', exact: true }).click();
  const signInRefusal = page.locator('main .wl-error-text, main [role="alert"]').first();
  await signInRefusal.waitFor({ timeout: 10000 });
  await shot('sign-in-refused');
  const refusedText = await signInRefusal.innerText();
  check('a refused sign-in says so in Chinese', refusedText.includes('账号或密码不正确'), refusedText);
  check('the service’s English text of the refused sign-in is not shown', !(await mainText()).includes('invalid credentials'), await mainText());
  check('the service’s English text of the refused sign-in is kept in the log', await until(() => logText().includes('invalid credentials')));

  await page.getByLabel('密码', { exact: true }).fill('right-pass');
  await page.locator('main').getByRole('button', { name: '登录', exact: true }).click();
  await page.getByText('登录成功。').waitFor({ timeout: 10000 });

  // ----- 客户档案: a customer number already taken, in Chinese -----
  await view('customers');
  for (const name of ['张姐', '李女士']) {
    await page.getByRole('button', { name: '新建客户' }).click();
    await page.getByLabel('客户编号').fill('8');
    await page.getByLabel('姓名或备注名').fill(name);
    await page.locator('main').getByRole('button', { name: '保存', exact: true }).click();
    if (name === '张姐') await page.getByRole('button', { name: '打开 8号客户 张姐' }).waitFor({ timeout: 10000 });
  }
  const customerRefusal = page.locator('main .wl-error-text, main [role="alert"]').first();
  await customerRefusal.waitFor({ timeout: 10000 });
  await shot('customer-refused');
  const customerText = await customerRefusal.innerText();
  check('a customer number already taken is refused in Chinese', customerText.includes('客户编号已经有客户在用'), customerText);
  check('the service’s English text of the taken number is not shown', !(await mainText()).includes('already exists'), await mainText());
  check('the service’s English text of the taken number is kept in the log',
    await until(() => logText().includes('customer number already exists')));
  check('the refused customer is not sent as a second one', account.customers.length === 1, account.customers);

  // ----- 基础设置: a key the hotkeys cannot use is named in Chinese -----
  await view('settings');
  const recorder = page.locator('.wl-key-recorder').filter({ has: page.locator('.wl-key-label', { hasText: /^语音输入快捷键$/ }) });
  const refusedKeys = [
    ['Insert', '不能用插入键（Insert）作快捷键，请换一个键。'],
    ['ScrollLock', '不能用滚动锁定键（Scroll Lock）作快捷键，请换一个键。'],
    ['Numpad7', '不能用小键盘数字 7 键作快捷键，请换一个键。'],
  ];
  for (const [key, sentence] of refusedKeys) {
    await recorder.getByRole('button', { name: '录制' }).click();
    await recorder.locator('kbd', { hasText: '请按下快捷键' }).first().waitFor({ timeout: 15000 });
    await page.keyboard.down('Control');
    await page.keyboard.down(key);
    const shown = await recorder.locator('[role="alert"]').innerText({ timeout: 10000 }).catch(() => '');
    await page.keyboard.up(key);
    await page.keyboard.up('Control');
    check(`Ctrl + ${key} is refused naming the key in Chinese`, shown === sentence, shown);
  }
  await shot('key-refused');

  // ----- 权限: plain Chinese, and no button that does nothing here -----
  await view('permissions');
  const rows = page.locator('main [data-row]');
  await until(async () => !(await mainText()).includes('正在检查…'));
  await shot('permissions');
  const permissionsText = await mainText();
  check('权限 is written in plain Chinese', englishIn(permissionsText).length === 0, { english: englishIn(permissionsText), text: permissionsText });
  const offered = await rows.evaluateAll((els) => els.map((row) => ({
    row: row.getAttribute('data-row'),
    state: row.querySelector('[data-testid="permission-state"]')?.textContent ?? '',
    buttons: [...row.querySelectorAll('button')].map((b) => b.textContent.trim()),
  })));
  const idle = offered.filter((r) => r.state.includes('此系统不需要') && r.buttons.length > 0);
  check('a row this system does not need offers no button', idle.length === 0, offered);
  const granted = offered.filter((r) => r.state.includes('已允许') && r.buttons.includes('请求权限'));
  check('a permission already granted offers no 请求权限', granted.length === 0, offered);

  // ----- 看脸模板: the built-ins first, the user's own after them -----
  await view('face');
  const templateNames = () => page.locator('main input[aria-label^="模板名称"]').evaluateAll((els) => els.map((e) => e.value));
  const builtins = await templateNames();
  await page.getByRole('button', { name: '新增模板' }).click();
  await page.getByLabel(`模板名称 ${builtins.length + 1}`).fill('A方案');
  await page.getByLabel(`模板内容 ${builtins.length + 1}`).fill('先问预算，再给两个方案。');
  await page.getByRole('button', { name: '保存模板' }).click();
  await page.getByText('模板已保存').waitFor({ timeout: 10000 });
  await openMain(page, run.pages.main);
  await view('face');
  await until(async () => (await templateNames()).includes('A方案'));
  const listed = await templateNames();
  await shot('face-templates');
  check('the built-in templates come first, in their own order, after a reload',
    JSON.stringify(listed.slice(0, builtins.length)) === JSON.stringify(builtins), { builtins, listed });
  check('the user’s own template follows the built-ins', listed.at(-1) === 'A方案' && listed.length === builtins.length + 1, listed);

  // ----- 历史 清空: cancelled it changes nothing, agreed to it empties the history -----
  await view('history');
  const clearAll = page.locator('main').getByRole('button', { name: '清空', exact: true });
  answer = false;
  const asked = questions.length;
  await clearAll.click();
  await until(() => questions.length > asked);
  // The page lists the history again only when it cleared it: a list read after the answer sees what is kept.
  await page.evaluate(async () => (await import('/bridge/qm-bridge.js')).invoke('list_history', {}));
  check('清空 asks first, naming how many entries go', questions.at(-1) === '确定清空全部 2 条历史记录吗？', questions);
  check('a cancelled 清空 keeps the history on disk', historyIds() === 'hist-1,hist-2', historyIds());
  check('a cancelled 清空 keeps the history on the page', (await mainText()).includes('共 2 条'), await mainText());
  answer = true;
  await clearAll.click();
  check('an agreed 清空 empties the history on disk', await until(() => historyIds() === ''), historyIds());
  check('an agreed 清空 empties the history on the page', await until(async () => (await mainText()).includes('共 0 条')), await mainText());

  check('the pages raised no script error', pageErrors.length === 0, pageErrors);
} catch (err) {
  fail(`the flow stopped: ${err?.stack ?? err}`);
  await shot('failure').catch(() => {});
} finally {
  await browser.close();
  await run.end();
  account.server.close();
  checkNoSanitizerReport(check, programErrors);
  if (!process.exitCode) folders.remove();
}
process.exit(summary());
