// Browser end-to-end test of the web pages against the real program: quillmate runs headless with private
// folders, prints each window's page address, and Playwright drives Debian's Chromium through the views.
// A small account-service stand-in on 127.0.0.1 answers the pages' own account requests.
//   node pages.e2e.mjs <quillmate> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, checks, startQuillmate, until as eventually, writeToneWav } from './program.mjs';

const [program, shotDir] = process.argv.slice(2);
const { check, fail, summary } = checks();

// The account service the pages (and the program) call: version policy, sign-in and the account record.
const ACCOUNT = { id: 'acc-e2e', email: 'e2e@example.test', login: '13800000000', status: '正常' };
function startAccountService() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
      res.setHeader('Access-Control-Allow-Headers', 'Accept, Content-Type, Authorization, X-Client-Platform, X-Client-Version, X-Device-Id');
      if (req.method === 'OPTIONS') return res.end();
      res.setHeader('Content-Type', 'application/json');
      const send = (value) => res.end(JSON.stringify(value));
      if (req.url.startsWith('/v1/client/version')) return send({ ok: true, client: { updateRecommended: false } });
      if (req.method === 'POST' && req.url === '/v1/auth/login') {
        const { password } = JSON.parse(body || '{}');
        if (password !== 'right-password') {
          res.statusCode = 401;
          return send({ ok: false, error: { code: 'invalid_credentials', message: '账号或密码不正确' } });
        }
        return send({ ok: true, token: 'tok-e2e', expiresAt: '2030-01-01T00:00:00+00:00', account: ACCOUNT });
      }
      if (req.url.startsWith('/v1/client/bootstrap') && req.headers.authorization === 'Bearer tok-e2e') {
        const device = req.headers['x-device-id'];
        return send({ ok: true, account: ACCOUNT, devices: [{ deviceId: device, deviceName: 'Linux 设备', lastSeenAt: '2026-12-17 08:00', active: true }] });
      }
      res.statusCode = 404;
      send({ ok: false, error: { code: 'not_found', message: '没有这个接口' } });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, requests, base: `http://127.0.0.1:${server.address().port}` })));
}

fs.mkdirSync(shotDir, { recursive: true });
const micWav = path.join(fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'qm-mic-')), 'mic.wav');
writeToneWav(micWav);
const account = await startAccountService();
const { pages, env, stop } = await startQuillmate(program, { FERNCAST_API_BASE: `  ${account.base}//  `, QUILLMATE_AUDIO_WAV: micWav }, ['main', 'capsule', 'qa', 'lark-computer']);
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
const context = await browser.newContext({ viewport: { width: 1240, height: 800 }, locale: 'zh-CN' });
const shot = (page, name) => page.screenshot({ path: path.join(shotDir, `${name}.png`) });
const fatalCard = (page) => page.locator('[data-boot-error="1"], [data-boot-diagnostics="1"]').count();

try {
  // Each window's address carries a token of its own.
  const tokens = Object.fromEntries(Object.entries(pages).map(([k, u]) => [k, /qm-token=([0-9a-f]+)/.exec(u)?.[1]]));
  check('each window has its own token', tokens.main && tokens.capsule && tokens.qa && tokens['lark-computer'] && new Set(Object.values(tokens)).size === 4, tokens);

  // Main window: the boot succeeds and the shell opens on the overview.
  const main = await context.newPage();
  // Waits (at most 10 s) until a condition on the files holds: a save reaches the disk a moment after the click.
  const until = (cond) => eventually(cond);
  // The page has drawn what it made of the last input: two frames later.
  const drawn = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const consoleErrors = [];
  main.on('pageerror', (e) => consoleErrors.push(String(e)));
  await main.goto(pages.main);
  await main.waitForFunction(() => window.__medicalBootRendered === true, null, { timeout: 15000 });
  await main.locator('nav[aria-label="导航"]').waitFor({ timeout: 15000 });
  await main.locator('#boot-fallback').waitFor({ state: 'detached', timeout: 15000 }).catch(() => {});
  check('main boot renders and removes the boot card', (await main.locator('#boot-fallback').count()) === 0);
  check('main marks its window and platform', (await main.evaluate(() => [document.documentElement.dataset.wlWindow, document.documentElement.dataset.wlPlatform])).join() === 'main,linux');
  check('the token leaves the visible address', !(await main.evaluate(() => location.hash)).includes('qm-token'));
  const bootConfig = await main.evaluate(() => JSON.parse(document.getElementById('qm-boot-config')?.textContent ?? 'null'));
  check('the page is handed the account-service base address', bootConfig?.accountApiBase === account.base, bootConfig);
  // The request itself, not the browser's preflight (OPTIONS) that comes before it.
  const versionAsked = (r) => r.method === 'GET' && r.url.startsWith('/v1/client/version?') &&
    r.headers['x-client-version'] === '1.0.54' && /^desktop_|./.test(r.headers['x-device-id'] ?? '');
  check('the version gate asked the account service with the client headers',
    await until(() => account.requests.some(versionAsked)), account.requests.map((r) => `${r.method} ${r.url}`));

  // Every view of the main window opens and stays usable, also where its commands are not in this build.
  const views = await main.locator('nav[aria-label="导航"] button').evaluateAll((els) => els.map((e) => [e.dataset.view, e.textContent]));
  check('fifteen views in the navigation, in order', views.map((v) => v[1]).join(',') === '概览,账号,工作后台,客户档案,业务资料填写,热词,看脸模板,回复设置,案例库,快捷键,基础设置,权限,日志和条款,历史,关于', views);
  for (const [id, label] of views) {
    await main.locator(`nav button[data-view="${id}"]`).click();
    await main.locator(`main .wl-view[data-view="${id}"]`).waitFor({ timeout: 15000 });
    await main.waitForFunction(() => Boolean(document.querySelector('main h2')?.textContent), null, { timeout: 10000 }).catch(() => {});
    const heading = await main.locator('main h2').first().textContent();
    check(`view ${label} opens`, Boolean(heading) && (await fatalCard(main)) === 0, heading);
    await shot(main, `main-${id}`);
  }

  // A command this build does not answer shows its error text in the view, and the view stays usable.
  await main.locator('nav button[data-view="settings"]').click();
  await main.locator('main .wl-view[data-view="settings"]').waitFor();
  const settingsText = await main.locator('main').innerText();
  const settingsMissing = settingsText.includes('此功能在当前版本中还不可用') && !/Command get_settings/.test(settingsText);
  const settingsLoaded = !(await main.locator('main input[type="radio"][name="theme"]').first().isDisabled());
  check('the settings view shows the settings commands’ error text or their values', settingsMissing || settingsLoaded, settingsText.slice(0, 200));
  await main.locator('main input[type="radio"][name="theme"]').nth(2).check();
  check('the theme choice still applies at once', (await main.evaluate(() => [document.documentElement.dataset.wlTheme, localStorage.getItem('wl.theme')])).join() === 'dark,dark');
  await shot(main, 'main-settings-dark');
  await main.locator('main input[type="radio"][name="theme"]').nth(1).check();

  // Settings: the microphone, the hotkey mode and the insertion mode are saved through set_settings, kept
  // across a reload and written to preferences.json.
  const prefsFile = path.join(env.APPDATA, 'Quillmate', 'preferences.json');
  const readPrefs = () => (fs.existsSync(prefsFile) ? JSON.parse(fs.readFileSync(prefsFile, 'utf8')) : {});
  const settingsView = main.locator('main .wl-view[data-view="settings"]');
  const mic = settingsView.getByLabel('麦克风', { exact: true });
  await mic.locator('option[value="WAV: mic.wav"]').waitFor({ state: 'attached', timeout: 15000 });
  await main.waitForFunction(() => !document.querySelector('main input[name="hotkey-mode"]')?.disabled, null,
    { timeout: 15000 });
  // One choice at a time, as a user makes them: each save's answer redraws the view, so the next choice is made
  // once the one before is on disk.
  const untilOnDisk = (done) => until(() => done(readPrefs()));
  await mic.selectOption('WAV: mic.wav');
  await untilOnDisk((p) => p.microphoneDeviceName === 'WAV: mic.wav');
  // Hold mode with the default Ctrl+S would be reset at the next start: refused where it is chosen.
  await settingsView.getByLabel('按住说话').check().catch(() => {});
  await settingsView.getByText('按住说话需要组合键').first().waitFor({ timeout: 10000 }).catch(() => {});
  check('hold mode with Ctrl+S is refused with the chords it needs',
    (await settingsView.innerText()).includes('按住说话不能用 Ctrl+S') && readPrefs().hotkey?.mode !== 'hold', readPrefs().hotkey);
  await settingsView.getByRole('switch', { name: '在键盘列表中显示青禾输入法' }).check();
  await settingsView.getByLabel('填入方式', { exact: true }).selectOption('paste');
  // The insertion and line-break choices read as plain words, and every switch has a line of its own.
  const choiceTexts = await settingsView.locator('select[aria-label="填入方式"] option, select[aria-label="换行方式"] option').allInnerTexts();
  check('the insertion and line-break choices are plain Chinese words',
    choiceTexts.length === 6 && choiceTexts.every((t) => /[\u4e00-\u9fff]/.test(t)) && !choiceTexts.some((t) => /TSF|SendInput|CR LF/.test(t)), choiceTexts);
  const switchTops = await settingsView.getByRole('switch').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().top)));
  check('each settings switch sits on a line of its own', switchTops.length > 1 && new Set(switchTops).size === switchTops.length, switchTops);
  const saved = async () => {
    await until(() => {
      const p = readPrefs();
      return p.microphoneDeviceName === 'WAV: mic.wav' && p.windowsInsertionMode === 'paste';
    });
    return readPrefs();
  };
  const onDisk = await saved();
  check('the settings page writes microphone and insertion mode to preferences.json',
    onDisk.microphoneDeviceName === 'WAV: mic.wav' && onDisk.windowsInsertionMode === 'paste',
    { mic: onDisk.microphoneDeviceName, mode: onDisk.hotkey?.mode, insertion: onDisk.windowsInsertionMode });
  await main.reload();
  await main.locator('nav[aria-label="导航"]').waitFor({ timeout: 15000 });
  await main.locator('nav button[data-view="settings"]').click();
  await settingsView.waitFor();
  await main.waitForFunction(() => !document.querySelector('main input[name="hotkey-mode"]')?.disabled, null,
    { timeout: 15000 });
  await main.waitForFunction(() => document.querySelector('main select[aria-label="麦克风"]')?.value === 'WAV: mic.wav' &&
    document.querySelector('main select[aria-label="填入方式"]')?.value === 'paste', null, { timeout: 10000 }).catch(() => {});
  check('after a reload the settings page shows the saved choices',
    (await settingsView.getByLabel('麦克风', { exact: true }).inputValue()) === 'WAV: mic.wav' &&
      !(await settingsView.getByLabel('按住说话').isChecked()) &&
      (await settingsView.getByLabel('填入方式', { exact: true }).inputValue()) === 'paste');
  await shot(main, 'main-settings-saved');
  await main.locator('nav button[data-view="overview"]').click();
  await main.locator('main .wl-view[data-view="overview"]').waitFor();
  await main.locator('nav button[data-view="settings"]').click();
  await settingsView.waitFor();
  await main.locator('nav button[data-view="overview"]').click();
  await main.locator('main .wl-view[data-view="overview"]').waitFor();
  check('the shell still navigates after failed commands', (await fatalCard(main)) === 0 && consoleErrors.length === 0, consoleErrors);

  // Hot words: add, disable and remove a phrase; dictionary.json follows on disk.
  await main.locator('nav button[data-view="hotwords"]').click();
  await main.locator('main .wl-view[data-view="hotwords"]').waitFor();
  await main.waitForFunction(() => document.querySelector('main input[aria-label="热词"]')?.disabled === false, null, { timeout: 10000 }).catch(() => {});
  const dictionary = path.join(env.APPDATA, 'Quillmate', 'dictionary.json');
  const readDictionary = () => (fs.existsSync(dictionary) ? JSON.parse(fs.readFileSync(dictionary, 'utf8')) : []);
  const phrase = `端到端热词${Date.now() % 100000}`;
  await main.getByLabel('热词', { exact: true }).fill(phrase);
  await main.getByLabel('备注', { exact: true }).fill('测试');
  await main.locator('main').getByRole('button', { name: '添加', exact: true }).click();
  const item = main.locator(`main li[data-phrase="${phrase}"]`);
  await item.waitFor({ timeout: 15000 });
  let entry = readDictionary().find((e) => e.phrase === phrase);
  check('adding a phrase writes it to dictionary.json', entry?.enabled === true && entry?.note === '测试', entry);
  await item.getByRole('switch').uncheck();
  await until(() => readDictionary().find((e) => e.phrase === phrase)?.enabled === false);
  entry = readDictionary().find((e) => e.phrase === phrase);
  check('disabling a phrase writes enabled false', entry?.enabled === false, entry);
  await shot(main, 'main-hotwords-edited');
  // The delete asks first; agreed to here.
  main.once('dialog', (d) => d.accept());
  await item.getByRole('button', { name: '删除' }).click();
  await item.waitFor({ state: 'detached', timeout: 15000 });
  check('removing a phrase drops it from dictionary.json', !readDictionary().some((e) => e.phrase === phrase));

  // Account: a wrong password shows the service's text; the right one signs the page and the program in.
  await main.locator('nav button[data-view="account"]').click();
  await main.locator('main .wl-view[data-view="account"]').waitFor();
  await main.getByLabel('手机号或邮箱').fill('13800000000');
  await main.getByLabel('密码', { exact: true }).fill('wrong');
  await main.locator('main').getByRole('button', { name: '登录', exact: true }).click();
  await main.getByText('账号或密码不正确').waitFor({ timeout: 15000 });
  check('a refused sign-in shows the account service’s text', true);
  await main.getByLabel('密码', { exact: true }).fill('right-password');
  await main.locator('main').getByRole('button', { name: '登录', exact: true }).click();
  await main.getByText('登录成功。').waitFor({ timeout: 15000 });
  const login = JSON.parse(account.requests.filter((r) => r.url === '/v1/auth/login').at(-1).body);
  const stored = await main.evaluate(() => [localStorage.getItem('ferncast_auth'), localStorage.getItem('ferncast_native_device_id'), localStorage.getItem('ferncast_device_id')]);
  check('the sign-in sends the typed login with the program’s device identifier',
    login.email === '13800000000' && login.deviceId === stored[1] && Boolean(stored[1]) && stored[2] === stored[1] && login.deviceName === 'Linux 设备', login);
  check('the page keeps its session under ferncast_auth', JSON.parse(stored[0] ?? 'null')?.token === 'tok-e2e', stored[0]);
  const sessionFile = path.join(env.APPDATA, 'Quillmate', 'commercial_session.json');
  const readSession = () => (fs.existsSync(sessionFile) ? JSON.parse(fs.readFileSync(sessionFile, 'utf8')) : null);
  await until(() => JSON.stringify(readSession() ?? {}).includes('tok-e2e'));
  const session = readSession();
  check('the program is handed the same session (commercial_session.json)', JSON.stringify(session ?? {}).includes('tok-e2e') && JSON.stringify(session).includes(stored[1]), session);
  await main.getByText('这台设备').waitFor({ timeout: 15000 });
  check('the signed-in view shows the account and this device', (await main.locator('main').innerText()).includes('13800000000'));
  await shot(main, 'main-account-signed-in');
  await main.locator('main').getByRole('button', { name: '退出', exact: true }).click();
  await main.getByText('已退出登录。').waitFor({ timeout: 15000 });
  await until(() => !JSON.stringify(readSession() ?? {}).includes('tok-e2e'));
  check('signing out clears the page’s and the program’s session',
    (await main.evaluate(() => localStorage.getItem('ferncast_auth'))) === null && !JSON.stringify(readSession() ?? {}).includes('tok-e2e'), readSession());

  // An address inside the application that is no asset renders the page itself.
  const fallback = await main.evaluate(async () => {
    const r = await fetch('/some/deep/route');
    return [r.status, (await r.text()).includes('id="boot-fallback"')];
  });
  check('an unknown path answers index.html', fallback.join() === '200,true', fallback);

  // Capsule: its own token; every capsule:state the program relays is shown.
  const capsule = await context.newPage();
  await capsule.setViewportSize({ width: 520, height: 300 });
  await capsule.goto(pages.capsule);
  await capsule.locator('[data-testid="capsule-status"]').waitFor({ timeout: 15000 });
  check('?window=capsule renders only the capsule', (await capsule.locator('nav').count()) === 0 && (await capsule.evaluate(() => document.documentElement.dataset.wlWindow)) === 'capsule');
  check('the idle capsule asks for a function', (await capsule.locator('[data-testid="capsule-status"]').textContent()) === '选择一个功能');
  await shot(capsule, 'capsule-idle');
  const states = [
    [{ state: 'recording', level: 0.6, elapsedMs: 0 }, null],
    [{ state: 'transcribing', elapsedMs: 13000 }, '还在识别 13s'],
    [{ state: 'polishing', elapsedMs: 61000 }, 'AI 处理卡住 1m01s'],
    [{ state: 'polishing', elapsedMs: 1000, message: '正在整理回复' }, '正在整理回复'],
    [{ state: 'done', insertedChars: 8 }, '已填入 8 字'],
    [{ state: 'cancelled' }, '已取消'],
    [{ state: 'error', message: null }, '处理失败，请重试'],
    [{ state: 'idle' }, '选择一个功能'],
  ];
  for (const [payload, expected] of states) {
    const full = { level: 0, elapsedMs: 0, message: null, insertedChars: 0, translation: false, operating: false, ...payload };
    const sent = await main.evaluate(async (p) => {
      const bridge = await import('/bridge/qm-bridge.js');
      await bridge.emitTo('capsule', 'capsule:state', p);
      return true;
    }, full).catch((e) => String(e));
    const status = capsule.locator('[data-testid="capsule-status"]');
    if (expected) {
      await capsule.waitForFunction((t) => document.querySelector('[data-testid="capsule-status"]')?.textContent === t,
        expected, { timeout: 15000 }).catch(() => {});
    } else {
      await capsule.locator(`.wl-capsule[data-state="${payload.state}"]`).waitFor({ timeout: 15000 }).catch(() => {});
    }
    const shown = await status.textContent();
    const stateAttr = await capsule.locator('.wl-capsule').first().getAttribute('data-state');
    check(`capsule shows ${payload.state}${expected ? ` as "${expected}"` : ''}`, sent === true && stateAttr === payload.state && (!expected || shown === expected), { sent, shown, stateAttr });
    await shot(capsule, `capsule-${payload.state}${payload.message ? '-message' : ''}`);
  }
  await capsule.getByRole('button', { name: '录音' }).click();
  // The refusal comes when the program has answered the start: its text replaces the idle line.
  await capsule.waitForFunction(() => document.querySelector('[data-testid="capsule-status"]')?.textContent !== '选择一个功能', null, { timeout: 10000 })
    .catch(() => {});
  const startError = await capsule.locator('[data-testid="capsule-status"]').textContent();
  check('a refused start_dictation shows its text in the capsule, which stays usable', startError !== '选择一个功能' && (await fatalCard(capsule)) === 0, startError);
  await capsule.getByRole('button', { name: '收起' }).click();
  check('collapsing stores the flag', (await capsule.evaluate(() => localStorage.getItem('windowsCapsuleCollapsed'))) === '1');
  await shot(capsule, 'capsule-collapsed');
  const round = capsule.getByRole('button', { name: '展开青禾智语功能胶囊' });
  const box = await round.boundingBox();
  await capsule.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await capsule.mouse.down();
  await capsule.waitForTimeout(400);
  await capsule.mouse.up();
  await drawn(capsule);
  check('a long press on the round button drags instead of expanding', (await round.count()) === 1);
  await round.click({ button: 'right' });
  await drawn(capsule);
  check('a right click never expands the capsule', (await round.count()) === 1 && (await capsule.evaluate(() => localStorage.getItem('windowsCapsuleCollapsed'))) === '1');
  await round.click();
  await capsule.locator('.wl-capsule-pill').waitFor({ timeout: 15000 });
  check('a short press expands the capsule and stores the flag', (await capsule.evaluate(() => localStorage.getItem('windowsCapsuleCollapsed'))) === '0');
  const visible = () => capsule.evaluate(async () => (await import('/bridge/qm-bridge.js')).currentWindow.isVisible());
  // The refused start's error state goes back to idle 2 s after it, and every state change shows the capsule
  // window again: the hide is checked once the program has shown it for the idle state.
  const logFile = path.join(env.LOCALAPPDATA, 'Quillmate', 'Logs', 'quillmate.log');
  const nativeShows = () =>
    (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '').match(/\[capsule\] native show: [^\n]*/g) ?? [];
  const shownIdle = (l) => /state=idle/.test(l.at(-1) ?? '') && l.some((x) => /state=error/.test(x));
  await eventually(() => shownIdle(nativeShows()), 15000);
  check('the capsule window is shown again when the refused start goes back to idle', shownIdle(nativeShows()),
    nativeShows());
  await capsule.evaluate(async () => (await import('/bridge/qm-bridge.js')).currentWindow.show());
  check('the capsule window is shown before the right click', (await visible()) === true);
  await capsule.locator('.wl-capsule-bar').click({ button: 'right' });
  const hidden = await eventually(async () => (await visible()) === false, 15000);
  check('a right click hides the capsule window', hidden);

  // QA panel: its own token; the composer's command is refused and the panel shows the text.
  const qa = await context.newPage();
  await qa.setViewportSize({ width: 480, height: 640 });
  await qa.goto(pages.qa);
  await qa.locator('.wl-qa').waitFor({ timeout: 15000 });
  check('?window=qa renders only the QA panel', (await qa.locator('nav').count()) === 0 && (await qa.locator('.wl-capsule').count()) === 0);
  check('the empty QA panel explains how to ask', (await qa.locator('.wl-qa-empty h3').textContent())?.startsWith('按 '));
  await shot(qa, 'qa-empty');
  await qa.getByLabel('问题').fill('这段话什么意思？');
  await qa.getByLabel('问题').press('Enter');
  await qa.locator('.wl-qa-composer [role="alert"]').waitFor({ timeout: 15000 });
  check('a question typed while the panel is not open is refused with the reason',
    (await qa.locator('.wl-qa-composer [role="alert"]').textContent())?.includes('问答面板未打开'));
  await main.evaluate(async () => {
    const bridge = await import('/bridge/qm-bridge.js');
    await bridge.emitTo('qa', 'qa:state', { kind: 'thinking', messages: [{ role: 'user', content: '# 选区原文\n玻尿酸\n\n# 我的问题\n能维持多久？' }] });
  });
  await qa.locator('.wl-qa-status').waitFor({ timeout: 15000 });
  check('qa:state shows the question about the selection', (await qa.locator('.wl-qa-user').innerText()).includes('基于选中文本：玻尿酸'));
  await shot(qa, 'qa-thinking');
  // The answer's pieces as the program sends them ("chunk"), then the whole answer.
  await main.evaluate(async () => {
    const bridge = await import('/bridge/qm-bridge.js');
    for (const chunk of ['一般', '维持 6 到 12 个月。']) await bridge.emitTo('qa', 'qa:state', { kind: 'answer_delta', chunk });
  });
  await qa.locator('.wl-qa-answer').waitFor({ timeout: 15000 });
  check('answer pieces stream into the panel', (await qa.locator('.wl-qa-answer').innerText()) === '一般维持 6 到 12 个月。');
  await shot(qa, 'qa-streaming');
  // The QA hotkey's command-line twin opens the panel in the program, which starts it with an empty conversation.
  // (A typed question would go to the configured language model; the answer road runs against a local fake
  // server in the program's own tests.)
  const toggled = spawnSync(program, ['--toggle-qa'], { env, timeout: 15000 });
  check('a second launch with --toggle-qa hands over and exits', toggled.status === 0, toggled.stderr?.toString());
  await qa.locator('.wl-qa-empty').waitFor({ timeout: 15000 });
  check('opening the panel clears the conversation', (await qa.locator('.wl-qa-answer').count()) === 0);
  await qa.getByLabel('问题').fill('  ');
  await qa.getByLabel('问题').press('Enter');
  await shot(qa, 'qa-opened');

  // The coding agent's window: its own page, the run's events, and the approval answered from this window only.
  const lark = await context.newPage();
  await lark.setViewportSize({ width: 420, height: 560 });
  await lark.goto(pages['lark-computer']);
  await lark.locator('.wl-lark').waitFor({ timeout: 15000 });
  check('?window=lark-computer renders only the agent window', (await lark.locator('nav').count()) === 0);
  const larkEvent = (payload) => main.evaluate(async (p) => (await import('/bridge/qm-bridge.js')).emitTo('lark-computer', 'lark-computer:event', p), payload);
  await larkEvent({ kind: 'user', text: '把 build 目录清掉', fresh: true });
  await larkEvent({ kind: 'started' });
  await larkEvent({ kind: 'tool', name: 'Bash' });
  await larkEvent({ kind: 'delta', text: '正在检查 build 目录…' });
  await larkEvent({ kind: 'approval', token: '6f1c2a9e-0000-4000-8000-000000000001', command: 'rm -rf', reason: '递归强制删除' });
  await lark.getByRole('dialog').waitFor({ timeout: 15000 });
  check('the approval shows the command and its reason', (await lark.getByRole('dialog').innerText()).includes('rm -rf') && (await lark.getByRole('dialog').innerText()).includes('递归强制删除'));
  await shot(lark, 'lark-computer-approval');
  const fromMain = await main.evaluate(async () => {
    try {
      await (await import('/bridge/qm-bridge.js')).invoke('lark_computer_approve', { token: '6f1c2a9e-0000-4000-8000-000000000001', approved: true });
      return 'accepted';
    } catch (e) {
      return String(e?.message ?? e);
    }
  });
  check('another window cannot answer the approval', fromMain.includes('approval can only be submitted from the Lark Computer window'), fromMain);
  await lark.getByRole('button', { name: '批准' }).click();
  await lark.getByRole('dialog').waitFor({ state: 'detached', timeout: 15000 });
  check('approving from the agent window is accepted and closes the card', true);
  await larkEvent({ kind: 'complete', text: '已清理 build 目录', costUsd: 0.5 });
  await lark.getByTestId('lark-result').waitFor({ timeout: 15000 });
  check('the result is shown with its cost', (await lark.getByTestId('lark-result').innerText()).includes('已清理 build 目录'));
  await shot(lark, 'lark-computer-complete');

  // A broken asset shows the diagnostics card instead of a blank window.
  const broken = await context.newPage();
  await broken.route(/\/assets\/index-[^/]+\.js$/, (route) => route.abort());
  await broken.goto(pages.main.replace(/#.*/, ''));
  await broken.locator('[data-boot-diagnostics="1"]').waitFor({ timeout: 10000 });
  check('a broken entry script shows the diagnostics card', (await broken.locator('#boot-fallback').innerText()).includes('界面资源加载失败'));
  await shot(broken, 'boot-broken-asset');
  const brokenChunk = await context.newPage();
  await brokenChunk.route(/\/assets\/MainApp-[^/]+\.js$/, (route) => route.abort());
  await brokenChunk.goto(pages.main.replace(/#.*/, ''));
  await brokenChunk.locator('[data-boot-error="1"]').waitFor({ timeout: 10000 });
  await brokenChunk.locator('#boot-fallback', { hasText: 'MainApp-' }).waitFor({ timeout: 10000 }).catch(() => {});
  const brokenText = await brokenChunk.locator('#boot-fallback').innerText();
  check('a broken view module shows the failure card with the resource', /界面加载失败/.test(brokenText) && /MainApp-/.test(brokenText), brokenText);
  await shot(brokenChunk, 'boot-broken-module');
} catch (err) {
  fail(`unexpected failure: ${err?.stack ?? err}`);
} finally {
  await browser.close().catch(() => {});
  stop();
  account.server.close();
}
process.exit(summary());
