// What a user sets is kept and no view replaces it, as a clinic user works: the sign-in and the phone page's
// language survive a start on another page address (the kept port held by another socket), 概览 shows and starts
// with the active style pack, a switched-off hotkey gives back its chord after a reload, a setting the program
// reset at start is told once (the notice stays until the program has taken 知道了), deletes ask first, a
// customer's 下次跟进 is shown and its fields can be changed, corrections of typed values are said, hold mode offers
// only the keys it takes, a chord saved on one page shows at once on another, which keeps it when it saves,
// 最近一次 follows a dictation, and the dead ends lead to the view that helps. The real program runs headless with
// private folders; a small account service answers on 127.0.0.1. Screenshots go to the screenshot folder as
// kept-*.png.
//   node kept.e2e.mjs <quillmate> <screenshot folder>
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, checks, launchQuillmate, privateFolders, writeToneWav } from './program.mjs';
import {
  collectToasts, openMain, phonePageLanguage as phonePageLanguageOn, pollUntil, settled, showView,
  startAccountService,
} from './fixtures.mjs';

const [program, shotDir] = process.argv.slice(2);
const { check, fail, summary } = checks();
fs.mkdirSync(shotDir, { recursive: true });

const ACCOUNT = { id: 'acc-kept', email: 'kept@example.test', login: '13600000000', status: 'active' };
const account = await startAccountService({ account: ACCOUNT, token: 'tok-kept', noteTime: '2026-12-17T01:05:00Z' });

const listen = (port = 0) =>
  new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(port, '127.0.0.1', () => resolve(s));
  });
const close = (s) => new Promise((resolve) => s.close(() => resolve()));
const phonePort = await (async () => {
  const s = await listen();
  const { port } = s.address();
  await close(s);
  return port;
})();

const folders = privateFolders({ FERNCAST_API_BASE: account.base });
const { env } = folders;
const micWav = path.join(env.TMPDIR, 'mic.wav');
writeToneWav(micWav);
env.QUILLMATE_AUDIO_WAV = micWav;
const roaming = (...p) => path.join(env.APPDATA, ...p);
const prefsFile = roaming('Quillmate', 'preferences.json');
const sessionFile = roaming('Quillmate', 'commercial_session.json');
const historyFile = roaming('Quillmate', 'history.json');
const workspace = (...p) => roaming('com.tarnwick.quillmate', '工作后台', ...p);
const readJson = (file, otherwise = null) => {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return otherwise;
  }
};
const readPrefs = () => readJson(prefsFile, {});
const chordIs = (b, primary, modifiers) =>
  b?.primary === primary && JSON.stringify(b?.modifiers) === JSON.stringify(modifiers);

// The settings as an earlier run left them: the formal pack active, hold mode with right Ctrl alone (which the
// program cannot keep), the phone server on.
fs.mkdirSync(roaming('Quillmate'), { recursive: true });
fs.writeFileSync(prefsFile, JSON.stringify({
  activeStylePackId: 'builtin.formal',
  hotkey: { trigger: 'rightControl', mode: 'hold' },
  remoteInputEnabled: true,
  remoteInputPort: phonePort,
  streamingInsertDefaultMigrated: true,
  windowsNoKeyboardProfileMigrated: true,
}));
const stamp = '2026-12-17T01:00:00Z';
fs.mkdirSync(workspace(), { recursive: true });
fs.writeFileSync(workspace('每日待办.json'), JSON.stringify([
  { id: 'todo-1', title: '明天联系张姐', dueDate: null, dueLabel: null, sourceText: '提醒我明天联系张姐', completed: false,
    createdAt: stamp, updatedAt: stamp },
]));
fs.writeFileSync(workspace('备忘录.json'), JSON.stringify([
  { id: 'memo-1', content: '张姐怕疼，先讲麻醉', sourceText: '帮我记录张姐怕疼', createdAt: stamp, updatedAt: stamp },
]));

const phonePageLanguage = () => phonePageLanguageOn(phonePort);

const browser = await chromium.launch({
  executablePath: CHROMIUM, args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'],
});
// One browser profile for every run, as the desktop window keeps its storage per page address.
const context = await browser.newContext({ viewport: { width: 1240, height: 900 }, locale: 'zh-CN' });
await collectToasts(context);
const shot = (p, name) => p.screenshot({ path: path.join(shotDir, `kept-${name}.png`), fullPage: true });
const pageErrors = [];
let run = null;
let page = null;
// Every question a view asks is agreed to, unless a step answers it itself.
let onDialog = (d) => d.accept();

async function start() {
  run = await launchQuillmate(program, env, ['main']);
  page = await context.newPage();
  page.on('dialog', (d) => onDialog(d));
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await openMain(page, run.pages.main);
}
async function restart() {
  await page.close();
  await run.end();
  await start();
}
// Whether the element shows up within the options' time.
const appears = (locator, options) => locator.waitFor(options).then(() => true, () => false);
const portOf = (address) => Number(new URL(address).port);
const view = (id) => showView(page, id);
const main = () => page.locator('main');
const until = (done) => pollUntil(page, done);
const toastCount = () => page.evaluate(() => window.__toasts.length);
const toastsFrom = (n) => page.evaluate((k) => window.__toasts.slice(k), n);
// One part of the walk: a step that throws fails that part only.
async function part(name, steps) {
  try {
    await steps();
  } catch (err) {
    fail(`${name}: ${err?.stack ?? err}`);
    await shot(page, `failure-${name}`).catch(() => {});
  }
}
const recorder = (label) => main().locator('.wl-key-recorder')
  .filter({ has: page.locator('.wl-key-label', { hasText: new RegExp(`^${label.replace(/[/]/g, '\\/')}$`) }) });
async function recordChord(label, keys) {
  const field = recorder(label);
  await field.getByRole('button', { name: '录制' }).click();
  await field.locator('kbd', { hasText: '请按下快捷键' }).first().waitFor({ timeout: 15000 });
  for (const k of keys) await page.keyboard.down(k);
  for (const k of [...keys].reverse()) await page.keyboard.up(k);
  await field.getByRole('button', { name: '录制' }).waitFor({ timeout: 15000 });
}
// Waits until the control is enabled: the view has read what it shows.
const enabled = (selector) =>
  page.waitForFunction((sel) => {
    const el = document.querySelector(sel);
    return el && !el.disabled;
  }, selector, { timeout: 10000 });
const settingsReady = () => enabled('main input[name="hotkey-mode"]');

try {
  await start();

  await part('a reset at start is told once', async () => {
    await view('overview');
    const notice = main().getByTestId('settings-notices');
    const shown = await appears(notice, { timeout: 10000 });
    const text = shown ? await notice.innerText() : '';
    await shot(page, 'overview-notice');
    check('the hold-mode key the program reset at start is told on 概览, with the key and the mode it has now',
      text.includes('右 Ctrl') && text.includes('按一下开始，再按一下结束') && text.includes('Ctrl + S'), text);
    check('the reset is on disk', readPrefs().hotkey?.mode === 'toggle', readPrefs().hotkey);
    if (!shown) return;
    // The dismissal is held on its way to the program: until the program has it, the notice stays, so that a
    // window closed at once finds it again rather than losing it unseen.
    await page.evaluate(() => {
      const send = WebSocket.prototype.send;
      window.__heldDismissal = null;
      WebSocket.prototype.send = function (data) {
        if (typeof data !== 'string' || !data.includes('"dismiss_settings_notices"')) return send.call(this, data);
        WebSocket.prototype.send = send;
        window.__heldDismissal = () => send.call(this, data);
      };
    });
    try {
      await notice.getByRole('button', { name: '知道了' }).click();
      await page.waitForFunction(() => window.__heldDismissal !== null, null, { timeout: 5000 });
      check('知道了 keeps the notice until the program has taken it', await notice.isVisible());
    } finally {
      await page.evaluate(() => window.__heldDismissal?.());
    }
    check('… and the notice goes once it has', await appears(notice, { state: 'detached', timeout: 10000 }));
  });

  await part('概览 keeps the active pack', async () => {
    await page.reload();
    await page.locator('nav[aria-label="导航"]').waitFor({ timeout: 15000 });
    await view('overview');
    const chosen = main().locator('[role="radio"][aria-checked="true"]');
    await chosen.waitFor({ timeout: 15000 });
    const label = await chosen.innerText();
    check('概览 shows the active pack 正式 as the chosen mode', label.includes('正式'), label);
    const none = await appears(main().locator('[data-settings-notices="none"]'), { state: 'attached', timeout: 15000 });
    check('the notice once read is not shown again',
      none && (await main().getByTestId('settings-notices').count()) === 0);
    // Signed out, the dictation is refused: the pack stays, and the refusal leads to 账号.
    await page.getByTestId('dictation-button').click();
    const toAccount = main().getByRole('button', { name: '去登录账号' });
    const offered = await appears(toAccount, { timeout: 10000 });
    await shot(page, 'overview-signed-out');
    check('开始说 keeps the active pack on disk',
      readPrefs().activeStylePackId === 'builtin.formal', readPrefs().activeStylePackId);
    check('开始说 keeps the active pack on the page',
      (await main().locator('[role="radio"][aria-checked="true"]').innerText()).includes('正式'));
    check('signed out, 开始说 offers the way to 账号', offered, (await main().innerText()).slice(0, 500));
    if (offered) {
      await toAccount.click();
      check('the way leads to 账号',
        await appears(main().locator('.wl-view[data-view="account"]'), { timeout: 15000 }));
    }
    // Without a speech service 概览 says where it is set.
    await view('overview');
    const missing = main().getByTestId('service-missing');
    const said = await appears(missing, { timeout: 15000 });
    check('without a speech service 概览 offers the way to set it',
      said && (await missing.getByRole('button', { name: '去设置 AI 服务' }).count()) === 1);
    if (said) {
      await missing.getByRole('button', { name: '去设置 AI 服务' }).click();
      const card = main().locator('.wl-card', { hasText: 'AI 服务' }).first();
      check('the way leads to the AI service settings',
        await appears(card, { timeout: 15000 }));
    }
  });

  await part('客户档案 signed out', async () => {
    await view('customers');
    const toAccount = main().getByRole('button', { name: '去登录账号' });
    const offered = await appears(toAccount, { timeout: 15000 });
    check('signed out, 客户档案 offers the way to 账号', offered, await main().innerText());
    if (offered) await toAccount.click();
    else await view('account');
    await main().locator('.wl-view[data-view="account"]').waitFor({ timeout: 15000 });
  });

  // ----- sign in -----
  await page.getByLabel('手机号或邮箱').fill(ACCOUNT.login);
  await page.getByLabel('密码', { exact: true }).fill('secret-1');
  await main().getByRole('button', { name: '登录', exact: true }).click();
  await page.getByText('登录成功。').waitFor({ timeout: 15000 });
  check('signing in hands the session to the program',
    await until(() => readJson(sessionFile)?.token === 'tok-kept'), readJson(sessionFile));

  await part('客户档案 下次跟进 and changes', async () => {
    await view('customers');
    await page.getByRole('button', { name: '新建客户' }).click();
    await page.getByLabel('客户编号').fill('7');
    await page.getByLabel('姓名或备注名').fill('王姐');
    await page.getByLabel('下次跟进').fill('周六下午复诊');
    await main().getByRole('button', { name: '保存', exact: true }).click();
    const card = main().getByRole('button', { name: '打开 7号客户 王姐' });
    await card.waitFor({ timeout: 15000 });
    check('下次跟进 is shown where the customer is listed',
      (await card.innerText()).includes('下次跟进：周六下午复诊'), await card.innerText());
    await card.click();
    const next = main().getByTestId('customer-next-follow-up');
    check('下次跟进 is shown where the customer is opened',
      await next.waitFor({ timeout: 15000 })
        .then(async () => (await next.innerText()).includes('周六下午复诊'), () => false));
    const edit = main().getByRole('button', { name: '修改资料' });
    const editable = await appears(edit, { timeout: 15000 });
    check('a saved customer offers 修改资料', editable);
    if (!editable) return;
    await edit.click();
    check('the form holds the saved fields',
      (await page.getByLabel('下次跟进').inputValue()) === '周六下午复诊' &&
        (await page.getByLabel('姓名或备注名').inputValue()) === '王姐');
    await page.getByLabel('下次跟进').fill('下周一电话回访');
    await page.getByLabel('当前阶段').selectOption('已报价');
    await page.getByLabel('意向项目').fill('热玛吉');
    await main().getByRole('button', { name: '保存', exact: true }).click();
    await next.waitFor({ timeout: 15000 });
    const stored = account.customers.find((c) => c.customerNo === '7');
    check('the changed fields reach the account service',
      stored?.nextFollowUp === '下周一电话回访' && stored?.stage === '已报价' && stored?.intendedProjects === '热玛吉' &&
        stored?.displayName === '王姐', stored);
    check('the opened customer shows the change',
      (await next.innerText()).includes('下周一电话回访') && (await main().innerText()).includes('意向项目：热玛吉'));
    check('the list shows the change', (await card.innerText()).includes('下次跟进：下周一电话回访'), await card.innerText());
    await page.reload();
    await page.locator('nav[aria-label="导航"]').waitFor({ timeout: 15000 });
    await view('customers');
    await card.waitFor({ timeout: 15000 });
    check('after a reload the list reads the change',
      (await card.innerText()).includes('下次跟进：下周一电话回访'), await card.innerText());
  });

  await part('工作后台 deletes ask first', async () => {
    await view('workspace');
    const deletes = [['删除待办：明天联系张姐', '每日待办.json', 'todo-1'], ['删除备忘：张姐怕疼，先讲麻醉', '备忘录.json', 'memo-1']];
    for (const [label, file, id] of deletes) {
      const button = main().getByRole('button', { name: label });
      await button.waitFor({ timeout: 15000 });
      let asked = null;
      const answered = new Promise((resolve) => {
        onDialog = async (d) => {
          asked = d.message();
          await d.dismiss();
          resolve();
        };
      });
      await button.click();
      await Promise.race([answered, new Promise((r) => setTimeout(r, 30000).unref())]);
      onDialog = (d) => d.accept();
      // The program has answered whatever the declined question could have sent before the file is read.
      await settled(page);
      check(`${label}: asks first, naming what goes`, asked !== null && asked.includes(label.split('：')[1]), asked);
      check(`${label}: kept when the question is declined`,
        (readJson(workspace(file)) ?? []).some((x) => x.id === id) && (await button.count()) === 1);
      await button.click();
      check(`${label}: removed when agreed`,
        await until(() => !(readJson(workspace(file)) ?? []).some((x) => x.id === id)), readJson(workspace(file)));
    }
  });

  await part('corrections are said', async () => {
    await view('reply');
    const pool = page.getByLabel('可用表情', { exact: true });
    await enabled('main input[aria-label="可用表情"]');
    let before = await toastCount();
    await pool.fill('😊,👍');
    await pool.blur();
    await until(() => readPrefs().emojiPool === '😊,👍');
    await until(async () => (await toastCount()) > before);
    before = await toastCount();
    await pool.fill('');
    await pool.blur();
    const restored = await until(() => readPrefs().emojiPool?.split(',').length === 12);
    await until(async () => (await toastCount()) > before);
    const said = await toastsFrom(before);
    check('emptying 可用表情 stores the default list', restored, readPrefs().emojiPool);
    check('emptying 可用表情 says that the default list came back', said.at(-1)?.message?.includes('已恢复默认表情'), said);
    check('the field shows the list that is kept',
      (await pool.inputValue()) === readPrefs().emojiPool, await pool.inputValue());

    await view('logs');
    const max = page.getByLabel('最多保留录音条数', { exact: true });
    await enabled('main input[aria-label="最多保留录音条数"]');
    before = await toastCount();
    await max.fill('999');
    await max.blur();
    const clamped = await until(() => readPrefs().audioRecordingMaxEntries === 200);
    await until(async () => (await toastCount()) > before);
    const told = await toastsFrom(before);
    check('最多保留 999 is stored as 200', clamped, readPrefs().audioRecordingMaxEntries);
    check('最多保留 999 says what was kept', told.length === 1 && told[0].message === '最多保留 200 条，已保存', told);
    check('the field shows what is kept', (await max.inputValue()) === '200', await max.inputValue());
    // Leaving the field unchanged says nothing: the next toast is the one of the next real change.
    before = await toastCount();
    await max.focus();
    await max.blur();
    await max.fill('30');
    await max.blur();
    await until(() => readPrefs().audioRecordingMaxEntries === 30);
    await until(async () => (await toastCount()) > before);
    const next = await toastsFrom(before);
    check('leaving 最多保留 unchanged says nothing', next.length === 1 && next[0].message === '已保存', next);
  });

  await part('找回胶囊 keeps its chord', async () => {
    await view('shortcuts');
    await enabled('main input[role="switch"]');
    await recordChord('找回胶囊 / 打开软件', ['Control', 'Alt', 'KeyP']);
    check('the chord is stored',
      await until(() => chordIs(readPrefs().openAppHotkey, 'P', ['ctrl', 'alt'])), readPrefs().openAppHotkey);
    await main().getByRole('switch', { name: '启用：找回胶囊 / 打开软件', exact: true }).uncheck();
    check('switched off, the hotkey is off on disk',
      await until(() => readPrefs().openAppHotkey === null), readPrefs().openAppHotkey);
    await page.reload();
    await page.locator('nav[aria-label="导航"]').waitFor({ timeout: 15000 });
    await view('shortcuts');
    await enabled('main input[role="switch"]');
    await main().getByRole('switch', { name: '启用：找回胶囊 / 打开软件', exact: true }).check();
    check('switched on after a reload, the chord the user chose comes back on disk',
      await until(() => chordIs(readPrefs().openAppHotkey, 'P', ['ctrl', 'alt'])), readPrefs().openAppHotkey);
    const shown = (await recorder('找回胶囊 / 打开软件').locator('kbd').first().textContent())?.trim();
    check('… and on the page', shown === 'Ctrl + Alt + P', shown);
  });

  await part('hold mode offers only what it takes', async () => {
    await view('settings');
    await settingsReady();
    await recordChord('语音输入快捷键', ['Control', 'Alt', 'KeyD']);
    await until(() => chordIs(readPrefs().dictationHotkey, 'D', ['ctrl', 'alt']));
    await page.getByLabel('按住说话', { exact: true }).check();
    check('hold mode is stored', await until(() => readPrefs().hotkey?.mode === 'hold'), readPrefs().hotkey);
    for (const [viewId, label] of [['settings', '语音输入快捷键'], ['shortcuts', '语音输入']]) {
      await view(viewId);
      const field = recorder(label);
      await field.getByRole('button', { name: '录制' }).click();
      await field.locator('kbd', { hasText: '请按下快捷键' }).first().waitFor({ timeout: 15000 });
      const offered = (await field.locator('.wl-muted button').allInnerTexts()).map((t) => t.trim());
      await page.keyboard.press('Escape');
      await field.getByRole('button', { name: '录制' }).waitFor({ timeout: 15000 });
      check(`${label} in hold mode offers no lone modifier key, and F8`,
        !offered.some((k) => /^右 /.test(k)) && offered.includes('F8'), offered);
    }
    await view('settings');
    const field = recorder('语音输入快捷键');
    await recordChord('语音输入快捷键', ['Control', 'KeyS']);
    const refusal = await field.locator('[role="alert"]').innerText().catch(() => '');
    check('the refusal of Ctrl+S in hold mode names what hold mode takes',
      refusal.includes('F8') && !refusal.includes('需要组合键'), refusal);
    await field.getByRole('button', { name: '录制' }).click();
    await field.getByRole('button', { name: 'F8', exact: true }).click();
    check('F8 alone is taken in hold mode',
      await until(() => chordIs(readPrefs().dictationHotkey, 'F8', [])), readPrefs().dictationHotkey);
  });

  await part('phone page language', async () => {
    await view('settings');
    await settingsReady();
    await page.getByLabel('手机页面语言', { exact: true }).selectOption('en');
    check('the phone page language is kept in the program’s settings',
      await until(() => readPrefs().remoteInputLocale === 'en'), readPrefs().remoteInputLocale);
    check('the phone page is served in English',
      await until(async () => (await phonePageLanguage()) === 'en'), await phonePageLanguage());
  });

  await part('a chord saved on one page shows on another, which keeps it', async () => {
    // A second page of the main window reads the settings; the chord is then saved on the first page, by its own
    // command: the second page shows it without a reload, and a change made there afterwards keeps that chord.
    const other = await context.newPage();
    other.on('pageerror', (e) => pageErrors.push(String(e)));
    try {
      await openMain(other, run.pages.main);
      await showView(other, 'settings');
      await other.waitForFunction(() => !document.querySelector('main input[name="hotkey-mode"]')?.disabled, null,
        { timeout: 10000 });
      const pickSingleKey = async (key) => {
        const field = recorder('语音输入快捷键');
        await field.getByRole('button', { name: '录制' }).click();
        await field.getByRole('button', { name: key, exact: true }).click();
        return until(() => chordIs(readPrefs().dictationHotkey, key, []));
      };
      const shown = other.locator('main .wl-key-recorder')
        .filter({ has: other.locator('.wl-key-label', { hasText: /^语音输入快捷键$/ }) }).locator('kbd').first();
      const otherShows = (key) =>
        shown.filter({ hasText: new RegExp(`^${key}$`) }).waitFor({ timeout: 10000 }).then(() => true, () => false);
      // Set in the other page's document: a reload would lose it.
      await other.evaluate(() => { window.__sameDocument = true; });
      await view('settings');
      await settingsReady();
      check('F9 alone is taken in hold mode', await pickSingleKey('F9'), readPrefs().dictationHotkey);
      check('the other page shows the saved chord at once', await otherShows('F9'), await shown.textContent());
      await other.getByLabel('换行方式', { exact: true }).selectOption('shiftEnter');
      check('the change on the other page is stored',
        await until(() => readPrefs().windowsSendInputNewlineMode === 'shiftEnter'), readPrefs());
      const { hotkey, dictationHotkey } = readPrefs();
      check('the change on the other page keeps the chord saved since it read the settings',
        hotkey?.mode === 'hold' && chordIs(dictationHotkey, 'F9', []), { hotkey, dictationHotkey });
      check('… and the other page shows the chord that is kept', await otherShows('F9'), await shown.textContent());
      check('F8 alone is taken again', await pickSingleKey('F8'), readPrefs().dictationHotkey);
      check('… and shows on the other page at once', await otherShows('F8'), await shown.textContent());
      check('… which was never reloaded', await other.evaluate(() => window.__sameDocument === true));
    } finally {
      await other.close();
    }
  });

  await part('最近一次 follows a dictation', async () => {
    // The speech service answers from a closed port: the dictation ends as a failure in the history. Without a
    // system keyring here the program reads its credentials from this file.
    fs.mkdirSync(roaming('Wordlark'), { recursive: true });
    fs.writeFileSync(roaming('Wordlark', 'credentials.json'), JSON.stringify({
      version: 1,
      active: { asr: 'xiaomi-mimo-asr', llm: 'ark' },
      providers: {
        asr: { 'xiaomi-mimo-asr': { apiKey: 'key-kept', baseURL: 'http://127.0.0.1:9/v1', model: 'mimo-v2.5-asr' } },
        llm: {},
      },
    }));
    await view('overview');
    await main().getByText('还没有记录').waitFor({ timeout: 15000 });
    const status = page.getByTestId('overview-status');
    await page.getByTestId('dictation-button').click();
    const state = (wanted, timeout) =>
      page.waitForFunction((w) => w.includes(document.querySelector('[data-testid="overview-status"]')?.dataset.state),
        wanted, { timeout });
    const recording = await state(['recording'], 10000).then(() => true, () => false);
    check('开始说 records', recording, await status.innerText());
    if (!recording) return;
    await page.getByTestId('dictation-button').click();
    await state(['error', 'done'], 30000);
    check('the dictation is in the history',
      await until(() => JSON.stringify(readJson(historyFile)).includes('transcribeFailed')), readJson(historyFile));
    const shown = await appears(main().getByTestId('latest-meta'), { timeout: 10000 });
    await shot(page, 'overview-latest');
    check('最近一次 shows the dictation that just ended',
      shown && !(await main().innerText()).includes('还没有记录'),
      await main().locator('.wl-card', { hasText: '最近一次' }).innerText());
    check('the dictation kept the active pack',
      readPrefs().activeStylePackId === 'builtin.formal', readPrefs().activeStylePackId);
  });

  // ----- the next start finds the kept page port taken -----
  const keptPort = portOf(run.pages.main);
  await page.close();
  await run.end();
  const holder = await listen(keptPort);
  await start();
  check('with the kept port held, the pages move to another address',
    portOf(run.pages.main) !== keptPort, run.pages.main);
  const logFile = path.join(env.LOCALAPPDATA, 'Quillmate', 'Logs', 'quillmate.log');
  const moved = (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '').split('\n')
    .filter((l) => l.includes(`port ${keptPort} of the last run is not available`));
  check('the log says the pages moved, and not that their sign-in must be made again (it is kept, below)',
    moved.length === 1 && !/sign-in must be made again/.test(moved[0]) && moved[0].includes('take the sign-in the program keeps'), moved);

  async function stillKept(round) {
    await view('account');
    const signedIn = await appears(main().getByRole('button', { name: '退出' }), { timeout: 10000 });
    await shot(page, `account-${round}`);
    check(`${round}: still signed in on the page`, signedIn, (await main().innerText()).slice(0, 300));
    check(`${round}: the program keeps its session file`,
      readJson(sessionFile)?.token === 'tok-kept', readJson(sessionFile));
    await view('customers');
    check(`${round}: 客户档案 works with the kept sign-in`,
      await appears(main().getByRole('button', { name: '打开 7号客户 王姐' }), { timeout: 15000 }));
    await view('settings');
    await settingsReady();
    const language = await page.getByLabel('手机页面语言', { exact: true }).inputValue();
    check(`${round}: 手机页面语言 shows English`, language === 'en', language);
    check(`${round}: the phone page is served in English`,
      await until(async () => (await phonePageLanguage()) === 'en'), await phonePageLanguage());
    check(`${round}: the language is in the settings file`,
      readPrefs().remoteInputLocale === 'en', readPrefs().remoteInputLocale);
    check(`${round}: hold mode with F8 is kept`,
      readPrefs().hotkey?.mode === 'hold' && chordIs(readPrefs().dictationHotkey, 'F8', []), readPrefs());
    await view('shortcuts');
    await enabled('main input[role="switch"]');
    const chord = (await recorder('找回胶囊 / 打开软件').locator('kbd').first().textContent())?.trim();
    check(`${round}: 找回胶囊 keeps its chord`, chord === 'Ctrl + Alt + P', chord);
    await view('overview');
    const label = await main().locator('[role="radio"][aria-checked="true"]').innerText().catch(() => '');
    check(`${round}: 概览 shows the active pack`, label.includes('正式'), label);
    const none = await appears(main().locator('[data-settings-notices="none"]'), { state: 'attached', timeout: 15000 });
    check(`${round}: nothing was reset at this start`,
      none && (await main().getByTestId('settings-notices').count()) === 0);
  }
  await stillKept('on another page address');
  await close(holder);
  await restart();
  await stillKept('after one more restart');

  // Signing out from a page still signs out everywhere, and a reload does not take the session back.
  await view('account');
  await main().getByRole('button', { name: '退出' }).click();
  check('signing out removes the program’s session',
    await until(() => !fs.existsSync(sessionFile) || !readJson(sessionFile)?.token));
  await page.reload();
  await page.locator('nav[aria-label="导航"]').waitFor({ timeout: 15000 });
  await view('account');
  check('after a reload the page stays signed out',
    await appears(page.getByLabel('手机号或邮箱'), { timeout: 15000 }));
  check('no page errors', pageErrors.length === 0, pageErrors);
} catch (err) {
  fail(`unexpected: ${err?.stack ?? err}`);
  if (page) await shot(page, 'failure').catch(() => {});
} finally {
  await browser.close().catch(() => {});
  if (run) await run.end();
  account.server.close();
  folders.remove();
}
process.exit(summary());
