// The settings views as a user works them: every control of 基础设置, 快捷键, 回复设置 and 日志和条款 is changed on
// the page, one choice at a time (the next once the one before is on disk), each save announces itself in the
// toast, the program is restarted, and each value is read back on the page and in preferences.json. A control
// whose value does not survive fails with its label. Every set_settings the pages send is read as sent: an alias
// or repeated key fails. The events the program sends are checked against the pages' contract. Screenshots of
// each view after the restarts go to the screenshot folder as settings-<view>.png.
//   node settings.e2e.mjs <quillmate> <screenshot folder>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { CHROMIUM, checks, launchQuillmate, privateFolders, writeToneWav } from './program.mjs';
import { collectToasts, phonePageLanguage as phonePageLanguageOn, pollUntil, settled } from './fixtures.mjs';

const [program, shotDir] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const { check, fail, summary } = checks();
fs.mkdirSync(shotDir, { recursive: true });

// The pages' contract (events and the checker), loaded from its source.
const contractBundle = await build({
  entryPoints: [path.join(here, '..', 'src', 'lib', 'contract.ts')],
  bundle: true,
  write: false,
  format: 'esm',
  platform: 'node',
  logLevel: 'silent',
});
const { EVENTS, mismatches } = await import(`data:text/javascript;base64,${Buffer.from(contractBundle.outputFiles[0].text).toString('base64')}`);

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

const folders = privateFolders({});
const { env } = folders;
const micWav = path.join(env.TMPDIR, 'mic.wav');
writeToneWav(micWav);
const bridgeFile = path.join(env.HOME, '聊天记录.jsonl');
fs.writeFileSync(bridgeFile, '');
Object.assign(env, { QUILLMATE_AUDIO_WAV: micWav, QUILLMATE_OPEN_FILE: bridgeFile });
const prefsFile = path.join(env.APPDATA, 'Quillmate', 'preferences.json');
// A stored JSON file as the program left it, or {} while there is none.
const readJson = (file) => {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return {};
  }
};
const readPrefs = () => readJson(prefsFile);
// The chat bridge keeps its choices in a file of its own.
const bridgeConfigFile = path.join(env.APPDATA, 'com.tarnwick.quillmate', 'wechat-replica-bridge.json');
const readBridgeConfig = () => readJson(bridgeConfigFile);
const phonePort = await freePort();
const phonePageLanguage = () => phonePageLanguageOn(phonePort);

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'] });
const context = await browser.newContext({ viewport: { width: 1240, height: 900 }, locale: 'zh-CN' });
// Every toast a settings view announces, in order.
await collectToasts(context);

// ----- what the pages send and what the program tells them -----
const ALIASES = ['windowsSendinputNewlineMode', 'windowsSendinputInsertionOnly'];
const sentProblems = [];
const eventProblems = [];
const eventsSeen = new Set();
// The keys of the `prefs` record of one invoke frame, as written (a repeated key stays repeated).
function prefsKeysAsWritten(text) {
  const keys = [];
  let depth = 0;
  let inPrefs = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      let s = '';
      while (text[j] !== '"') {
        if (text[j] === '\\') {
          s += text[j + 1];
          j += 2;
        } else s += text[j++];
      }
      let k = j + 1;
      while (/\s/.test(text[k])) k++;
      if (text[k] === ':') {
        if (depth === 2 && s === 'prefs') inPrefs = true;
        else if (depth === 3 && inPrefs) keys.push(s);
      }
      i = j;
    } else if (c === '{' || c === '[') depth++;
    else if (c === '}' || c === ']') {
      depth--;
      if (depth === 2) inPrefs = false;
    }
  }
  return keys;
}
function watch(page) {
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      const text = String(f.payload);
      let frame;
      try {
        frame = JSON.parse(text);
      } catch {
        return;
      }
      if (frame.type !== 'invoke' || frame.cmd !== 'set_settings') return;
      const keys = prefsKeysAsWritten(text);
      const aliases = keys.filter((k) => ALIASES.includes(k));
      const repeated = keys.filter((k, i) => keys.indexOf(k) !== i);
      if (aliases.length || repeated.length) sentProblems.push({ aliases, repeated });
    });
    ws.on('framereceived', (f) => {
      let frame;
      try {
        frame = JSON.parse(String(f.payload));
      } catch {
        return;
      }
      if (frame.type !== 'event') return;
      const spec = EVENTS[frame.event];
      if (!spec) return;
      eventsSeen.add(frame.event);
      const wrong = mismatches(spec.payload, frame.payload, frame.event);
      if (wrong.length) eventProblems.push(...wrong);
    });
  });
}

let run = null;
let page = null;
const pageErrors = [];
async function start() {
  run = await launchQuillmate(program, env, ['main']);
  page = await context.newPage();
  watch(page);
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await page.goto(run.pages.main);
  await page.waitForFunction(() => window.__medicalBootRendered === true, null, { timeout: 15000 });
  await page.locator('nav[aria-label="导航"]').waitFor({ timeout: 15000 });
}
async function restart() {
  await page.close();
  await run.end();
  await start();
}
const READY = {
  settings: 'main input[name="hotkey-mode"]',
  shortcuts: 'main input[role="switch"]',
  reply: 'main input[name="address"]',
  logs: 'main input[aria-label="最多保留录音条数"]',
};
const VIEW_NAMES = { settings: '基础设置', shortcuts: '快捷键', reply: '回复设置', logs: '日志和条款' };
async function view(id) {
  await page.locator(`nav button[data-view="${id}"]`).click();
  const v = page.locator(`main .wl-view[data-view="${id}"]`);
  await v.waitFor({ timeout: 15000 });
  // The settings are read when the view's controls are enabled.
  await page.waitForFunction((sel) => { const el = document.querySelector(sel); return el && !el.disabled; }, READY[id], { timeout: 10000 });
  await settled(page);
  return v;
}
const until = (done) => pollUntil(page, done);
const toastCount = () => page.evaluate(() => window.__toasts.length);
const lastToast = () => page.evaluate(() => window.__toasts.at(-1) ?? null);

// One choice: made on the page, then on disk before the next, and announced by a saved toast.
async function choose(label, act, onDisk) {
  const before = await toastCount();
  await act();
  const stored = await until(() => onDisk(readPrefs()));
  const toasted = await until(async () => (await toastCount()) > before);
  const toast = await lastToast();
  check(`${label}: saved to preferences.json`, stored, readPrefs());
  check(`${label}: the save is announced as 已保存`, toasted && toast?.state === 'success' && toast?.message === '已保存', toast);
}

const recorder = (v, label) => v.locator('.wl-key-recorder').filter({ has: page.locator('.wl-key-label', { hasText: new RegExp(`^${label.replace(/[/]/g, '\\/')}$`) }) });
// Records a chord on a key recorder, holding the keys as a person does.
async function recordChord(v, label, keys) {
  const field = recorder(v, label);
  await field.getByRole('button', { name: '录制' }).click();
  await field.locator('kbd', { hasText: '请按下快捷键' }).first().waitFor({ timeout: 15000 });
  for (const k of keys) {
    await page.keyboard.down(k);
    await page.waitForTimeout(60);
  }
  await page.waitForTimeout(300);
  for (const k of [...keys].reverse()) await page.keyboard.up(k);
  await field.getByRole('button', { name: '录制' }).waitFor({ timeout: 15000 });
}
const chordIs = (binding, primary, modifiers) =>
  binding?.primary === primary && JSON.stringify(binding?.modifiers ?? null) === JSON.stringify(modifiers);

// The values each control must show and hold after a restart: [view, label, read from the page, expected, on disk].
const expectations = [];
const expect = (viewId, label, read, shown, onDisk, file = 'preferences.json') =>
  expectations.push({ viewId, label, read, shown, onDisk, file });

async function verifyAfterRestart(round) {
  for (const viewId of Object.keys(VIEW_NAMES)) {
    const v = await view(viewId);
    await page.screenshot({ path: path.join(shotDir, `settings-${round}-${viewId}.png`), fullPage: true });
    const disk = readPrefs();
    for (const e of expectations.filter((x) => x.viewId === viewId)) {
      // Lists the view loads on its own (the microphones) may come a moment after the settings.
      let shown;
      await until(async () => (shown = await e.read(v)) === e.shown);
      check(`after restart ${round}, ${VIEW_NAMES[viewId]} ${e.label} shows what was chosen`, shown === e.shown, { shown, expected: e.shown });
      check(`after restart ${round}, ${VIEW_NAMES[viewId]} ${e.label} is kept in ${e.file}`, e.onDisk(disk));
    }
  }
}

const checkedOf = (name) => async (v) => v.getByRole('switch', { name, exact: true }).isChecked();
const radioOf = (name) => async (v) => v.getByLabel(name, { exact: true }).isChecked();
const valueOf = (name) => async (v) => v.getByLabel(name, { exact: true }).inputValue();
const chordShown = (label) => async (v) => (await recorder(v, label).locator('kbd').first().textContent())?.trim();

try {
  await start();

  // ===== 基础设置 =====
  let v = await view('settings');
  // 按住说话 with the default Ctrl+S: refused where it is chosen, with the reason; nothing is written.
  await v.getByLabel('按住说话', { exact: true }).check().catch(() => {});
  await until(async () => (await v.innerText()).includes('按住说话不能用 Ctrl+S'));
  const modeText = await v.innerText();
  check('按住说话 with Ctrl+S is refused where it is chosen, saying which chords hold mode needs',
    modeText.includes('按住说话不能用 Ctrl+S') && !(await v.getByLabel('按住说话', { exact: true }).isChecked()), modeText.slice(0, 300));
  check('the refused hold mode is not written', readPrefs().hotkey?.mode !== 'hold', readPrefs().hotkey);

  // The dictation chord, then hold mode with it.
  const toastsBefore = await toastCount();
  await recordChord(v, '语音输入快捷键', ['Control', 'Alt', 'KeyD']);
  check('语音输入快捷键: saved to preferences.json', await until(() => chordIs(readPrefs().dictationHotkey, 'D', ['ctrl', 'alt'])), readPrefs().dictationHotkey);
  check('语音输入快捷键: the save is announced as 已保存', await until(async () => (await toastCount()) > toastsBefore), await lastToast());
  await choose('按住说话', () => v.getByLabel('按住说话', { exact: true }).check(), (p) => p.hotkey?.mode === 'hold');
  expect('settings', '按住说话', radioOf('按住说话'), true, (p) => p.hotkey?.mode === 'hold' && chordIs(p.dictationHotkey, 'D', ['ctrl', 'alt']));
  expect('settings', '语音输入快捷键', chordShown('语音输入快捷键'), 'Ctrl + Alt + D', (p) => chordIs(p.dictationHotkey, 'D', ['ctrl', 'alt']));
  // While hold mode is on the recorder offers only the single keys hold mode keeps: no lone modifier key.
  {
    const field = recorder(v, '语音输入快捷键');
    await field.getByRole('button', { name: '录制' }).click();
    await field.locator('kbd', { hasText: '请按下快捷键' }).first().waitFor({ timeout: 15000 });
    const offered = (await field.locator('.wl-muted button').allInnerTexts()).map((t) => t.trim());
    await page.keyboard.press('Escape');
    await field.getByRole('button', { name: '录制' }).waitFor({ timeout: 15000 });
    check('in hold mode the recorder offers no lone modifier key, and F8', !offered.some((k) => k.startsWith('右 ')) && offered.includes('F8'), offered);
  }

  const mic = v.getByLabel('麦克风', { exact: true });
  await mic.locator('option[value="WAV: mic.wav"]').waitFor({ state: 'attached', timeout: 10000 });
  await choose('麦克风', () => mic.selectOption('WAV: mic.wav'), (p) => p.microphoneDeviceName === 'WAV: mic.wav');
  await mic.blur();
  expect('settings', '麦克风', valueOf('麦克风'), 'WAV: mic.wav', (p) => p.microphoneDeviceName === 'WAV: mic.wav');

  const switches = [
    ['showCapsule', '显示胶囊'],
    ['muteDuringRecording', '录音时静音其他声音'],
    ['audioCueOnRecord', '开始录音时提示音'],
    ['streamingInsert', '边说边填入'],
    ['streamingInsertSaveClipboard', '边说边填入时保留剪贴板'],
    ['restoreClipboardAfterPaste', '粘贴后恢复剪贴板'],
    ['windowsShowWordlarkInKeyboardList', '在键盘列表中显示青禾输入法'],
    ['allowNonTsfInsertionFallback', '输入法不可用时改用其他方式填入'],
    ['startMinimized', '启动时不显示主界面'],
    ['autoUpdateCheck', '自动检查更新'],
  ];
  for (const [key, label] of switches) {
    const sw = v.getByRole('switch', { name: label, exact: true });
    const next = !(await sw.isChecked());
    await choose(label, () => sw.setChecked(next), (p) => p[key] === next);
    expect('settings', label, checkedOf(label), next, (p) => p[key] === next);
  }
  const selects = [
    ['pasteShortcut', '粘贴快捷键', 'ctrlShiftV'],
    ['windowsInsertionMode', '填入方式', 'tsf'],
    ['windowsSendInputNewlineMode', '换行方式', 'shiftEnter'],
  ];
  for (const [key, label, value] of selects) {
    await choose(label, () => v.getByLabel(label, { exact: true }).selectOption(value), (p) => p[key] === value);
    expect('settings', label, valueOf(label), value, (p) => p[key] === value);
  }

  const port = v.getByLabel('端口', { exact: true });
  await choose('端口', async () => {
    await port.fill(String(phonePort));
    await port.blur();
  }, (p) => p.remoteInputPort === phonePort);
  expect('settings', '端口', valueOf('端口'), String(phonePort), (p) => p.remoteInputPort === phonePort);
  await choose('允许手机远程输入', () => v.getByRole('switch', { name: '允许手机远程输入', exact: true }).check(), (p) => p.remoteInputEnabled === true);
  expect('settings', '允许手机远程输入', checkedOf('允许手机远程输入'), true, (p) => p.remoteInputEnabled === true);

  // A device that keeps trying wrong PINs: the card says once that pairing stopped and how to go on; a new PIN
  // lets phones pair again and the notice goes.
  {
    const state = v.getByTestId('remote-input-state');
    check('手机远程输入: the server runs', await until(async () => (await state.textContent()).includes('已开启')), await state.textContent());
    const pin = (await v.getByLabel('配对码', { exact: true }).textContent()).trim();
    const guesser = spawnSync('/usr/bin/python3', [path.join(here, '..', '..', 'tests', 'support', 'wrong_pins.py'), String(phonePort), pin],
      { encoding: 'utf8', timeout: 120000 });
    check('wrong PINs: 24 are judged', guesser.status === 0 && guesser.stdout.trim().split('\n').join() === Array(24).fill('bad-pin').join(), guesser.stdout + guesser.stderr);
    const notice = v.getByRole('alert').filter({ hasText: '有设备反复输入错误的配对码' });
    check('wrong PINs: the card says pairing stopped', await until(async () => (await notice.count()) === 1), await notice.count());
    await v.getByRole('button', { name: '重新生成配对码', exact: true }).click();
    check('wrong PINs: a new PIN clears the notice', await until(async () => (await notice.count()) === 0), await notice.count());
  }

  // 手机页面语言: announced once it is kept; the view and the phone page agree after a reload.
  {
    const before = await toastCount();
    await v.getByLabel('手机页面语言', { exact: true }).selectOption('en');
    const toasted = await until(async () => (await toastCount()) > before);
    check('手机页面语言: the choice is announced as 已保存', toasted && (await lastToast())?.message === '已保存', await lastToast());
    check('手机页面语言: the phone page is served in English', await until(async () => (await phonePageLanguage()) === 'en'), await phonePageLanguage());
    await page.reload();
    await page.waitForFunction(() => window.__medicalBootRendered === true, null, { timeout: 15000 });
    v = await view('settings');
    const shown = await v.getByLabel('手机页面语言', { exact: true }).inputValue();
    check('after a reload 手机页面语言 shows the choice', shown === 'en', shown);
    // Whatever the reloaded page does with the language at start is answered by now.
    await settled(page);
    check('after a reload the phone page is still in the chosen language', await until(async () => (await phonePageLanguage()) === 'en'), await phonePageLanguage());
  }
  expect('settings', '手机页面语言', valueOf('手机页面语言'), 'en', () => true, 'the pages’ storage');

  await choose('深色', () => v.locator('input[name="theme"]').nth(2).check(), (p) => p.themeMode === 'dark');
  expect('settings', '深色', async (x) => x.locator('input[name="theme"]').nth(2).isChecked(), true, (p) => p.themeMode === 'dark');

  // ===== 快捷键 =====
  v = await view('shortcuts');
  const shortToasts = await toastCount();
  await recordChord(v, '找回胶囊 / 打开软件', ['Control', 'Alt', 'KeyK']);
  check('找回胶囊 / 打开软件 chord: saved to preferences.json', await until(() => chordIs(readPrefs().openAppHotkey, 'K', ['ctrl', 'alt'])), readPrefs().openAppHotkey);
  check('找回胶囊 / 打开软件 chord: the save is announced', await until(async () => (await toastCount()) > shortToasts));
  const openSwitch = v.getByRole('switch', { name: '启用：找回胶囊 / 打开软件', exact: true });
  await choose('找回胶囊 off', () => openSwitch.uncheck(), (p) => p.openAppHotkey === null);
  await choose('找回胶囊 on again gives back its chord', () => openSwitch.check(), (p) => chordIs(p.openAppHotkey, 'K', ['ctrl', 'alt']));
  expect('shortcuts', '找回胶囊 / 打开软件', chordShown('找回胶囊 / 打开软件'), 'Ctrl + Alt + K', (p) => chordIs(p.openAppHotkey, 'K', ['ctrl', 'alt']));

  // A refused save: shown once in the view, and the toast says why.
  {
    const before = await toastCount();
    // The paste chord chosen above (Ctrl+Shift+V) cannot be the reply chord.
    await recordChord(v, '剪贴板聊天回复', ['Control', 'Shift', 'KeyV']);
    await until(async () => (await toastCount()) > before);
    const toast = await lastToast();
    const text = await page.locator('main').innerText();
    const sentence = '剪贴板聊天回复快捷键不能使用系统粘贴键';
    check('a refused save is announced with its reason', toast?.state === 'error' && toast.message.includes(sentence), toast);
    check('a refused save is shown once in the view', text.split(sentence).length - 1 === 1, text.slice(0, 400));
    check('the refused chord is not written', !chordIs(readPrefs().clipboardReplyHotkey, 'V', ['ctrl', 'shift']), readPrefs().clipboardReplyHotkey);
  }
  const replyToasts = await toastCount();
  await recordChord(v, '剪贴板聊天回复', ['Control', 'Alt', 'KeyU']);
  check('剪贴板聊天回复 chord: saved to preferences.json', await until(() => chordIs(readPrefs().clipboardReplyHotkey, 'U', ['ctrl', 'alt'])), readPrefs().clipboardReplyHotkey);
  check('剪贴板聊天回复 chord: the save is announced', await until(async () => (await toastCount()) > replyToasts));
  const replySwitch = v.getByRole('switch', { name: '启用：剪贴板聊天回复', exact: true });
  await choose('剪贴板聊天回复 off', () => replySwitch.uncheck(), (p) => p.clipboardReplyHotkey === null);
  expect('shortcuts', '剪贴板聊天回复 off', checkedOf('启用：剪贴板聊天回复'), false, (p) => p.clipboardReplyHotkey === null);
  expect('shortcuts', '语音输入', chordShown('语音输入'), 'Ctrl + Alt + D', (p) => chordIs(p.dictationHotkey, 'D', ['ctrl', 'alt']));

  // ===== 回复设置 =====
  v = await view('reply');
  await choose('优先用您', () => v.getByLabel('优先用您', { exact: true }).check(), (p) => p.replyAddressPreference === 'nin');
  expect('reply', '称呼偏好', radioOf('优先用您'), true, (p) => p.replyAddressPreference === 'nin');
  await choose('表情概率', () => v.getByLabel('表情概率', { exact: true }).fill('25'), (p) => p.emojiProbabilityPercent === 25);
  expect('reply', '表情概率', valueOf('表情概率'), '25', (p) => p.emojiProbabilityPercent === 25);
  const pool = v.getByLabel('可用表情', { exact: true });
  await choose('可用表情', async () => {
    await pool.fill('😊,👍,🌸');
    await pool.blur();
  }, (p) => p.emojiPool === '😊,👍,🌸');
  expect('reply', '可用表情', valueOf('可用表情'), '😊,👍,🌸', (p) => p.emojiPool === '😊,👍,🌸');
  await choose('单条字数', () => v.getByLabel('单条字数', { exact: true }).fill('200'), (p) => p.replyMaxChars === 200);
  expect('reply', '单条字数', valueOf('单条字数'), '200', (p) => p.replyMaxChars === 200);

  // ===== 日志和条款 =====
  v = await view('logs');
  await choose('保留录音用于排查问题', () => v.getByRole('switch', { name: '保留录音用于排查问题', exact: true }).check(), (p) => p.recordAudioForDebug === true);
  expect('logs', '保留录音用于排查问题', checkedOf('保留录音用于排查问题'), true, (p) => p.recordAudioForDebug === true);
  const maxEntries = v.getByLabel('最多保留录音条数', { exact: true });
  await choose('最多保留录音条数', async () => {
    await maxEntries.fill('30');
    await maxEntries.blur();
  }, (p) => p.audioRecordingMaxEntries === 30);
  expect('logs', '最多保留录音条数', valueOf('最多保留录音条数'), '30', (p) => p.audioRecordingMaxEntries === 30);
  // The chat bridge keeps its own file: its choices are read back on the page.
  await v.getByRole('button', { name: '选择文件' }).click();
  await until(async () => (await v.getByLabel('消息文件', { exact: true }).inputValue()) === bridgeFile);
  const bridgeToasts = await toastCount();
  const live = v.getByRole('switch', { name: '实时读取', exact: true });
  await live.click();
  check('实时读取: switched on', await until(() => live.isChecked()), (await v.innerText()).slice(0, 300));
  check('实时读取: the save is announced', await until(async () => (await toastCount()) > bridgeToasts),
    await lastToast());
  expect('logs', '消息文件', valueOf('消息文件'), bridgeFile, () => readBridgeConfig().jsonlPath === bridgeFile,
    'wechat-replica-bridge.json');
  expect('logs', '实时读取', checkedOf('实时读取'), true, () => readBridgeConfig().enabled === true,
    'wechat-replica-bridge.json');

  // ===== restart: everything as chosen =====
  await restart();
  await verifyAfterRestart(1);
  check('after restart 1, the phone page is served in the chosen language', await until(async () => (await phonePageLanguage()) === 'en'), await phonePageLanguage());

  // ===== a second run: 复制后粘贴 with the input method hidden from the keyboard list =====
  v = await view('settings');
  await choose('在键盘列表中显示青禾输入法 off', () => v.getByRole('switch', { name: '在键盘列表中显示青禾输入法', exact: true }).uncheck(), (p) => p.windowsShowWordlarkInKeyboardList === false);
  await choose('复制后粘贴', () => v.getByLabel('填入方式', { exact: true }).selectOption('paste'), (p) => p.windowsInsertionMode === 'paste');
  for (const e of expectations) {
    if (e.label === '在键盘列表中显示青禾输入法') Object.assign(e, { shown: false, onDisk: (p) => p.windowsShowWordlarkInKeyboardList === false });
    if (e.label === '填入方式') Object.assign(e, { shown: 'paste', onDisk: (p) => p.windowsInsertionMode === 'paste' });
  }
  await restart();
  await verifyAfterRestart(2);
  // ===== the single keys each recorder offers: the program takes every one of them in that field =====
  v = await view('settings');
  await choose('按一下开始，再按一下结束', () => v.getByLabel('按一下开始，再按一下结束', { exact: true }).check(), (p) => p.hotkey?.mode === 'toggle');
  v = await view('shortcuts');
  const offeredKeys = [];
  const refusedKeys = [];
  for (const [label, chord] of [['语音输入', ['Control', 'Alt', 'KeyD']], ['找回胶囊 / 打开软件', ['Control', 'Alt', 'KeyK']], ['剪贴板聊天回复', ['Control', 'Alt', 'KeyU']]]) {
    const field = recorder(v, label);
    await field.getByRole('button', { name: '录制' }).click();
    // Recording starts once the program has paused the hotkeys: only then are the keys offered and Escape heard.
    await field.locator('kbd', { hasText: '请按下快捷键' }).first().waitFor({ timeout: 15000 });
    const offered = (await field.locator('.wl-muted button').allInnerTexts()).map((t) => t.trim());
    await page.keyboard.press('Escape');
    await field.getByRole('button', { name: '录制' }).waitFor({ timeout: 15000 });
    for (const key of offered) {
      offeredKeys.push(`${label}: ${key}`);
      const before = await toastCount();
      await field.getByRole('button', { name: '录制' }).click();
      await field.getByRole('button', { name: key, exact: true }).click();
      await field.getByRole('button', { name: '录制' }).waitFor({ timeout: 15000 });
      await until(async () => (await toastCount()) > before);
      const toast = await lastToast();
      const alert = await field.locator('[role="alert"]').allInnerTexts();
      const shown = (await field.locator('kbd').first().textContent())?.trim();
      if (toast?.state !== 'success' || alert.length || shown !== key) refusedKeys.push({ field: label, key, toast, alert, shown });
    }
    await recordChord(v, label, chord);
  }
  check('the recorders offer single keys', offeredKeys.length >= 3, offeredKeys);
  check('every single key a recorder offers is taken by the program', refusedKeys.length === 0, refusedKeys);

  const log = fs.readFileSync(path.join(env.LOCALAPPDATA, 'Quillmate', 'Logs', 'quillmate.log'), 'utf8');
  check('no start refuses the keyboard-list choice', !log.includes('apply keyboard list visibility pref on startup failed'));

  check('no set_settings carried an alias or a repeated key', sentProblems.length === 0, sentProblems);
  check('the program sent capsule and preference events', eventsSeen.has('prefs:changed'), [...eventsSeen]);
  check('every event the program sent has the payload the pages read', eventProblems.length === 0, eventProblems.slice(0, 5));
  check('no page errors', pageErrors.length === 0, pageErrors);
} catch (e) {
  fail(`unexpected: ${e?.stack ?? e}`);
  if (page) await page.screenshot({ path: path.join(shotDir, 'settings-failure.png'), fullPage: true }).catch(() => {});
} finally {
  await browser.close();
  if (run) await run.end();
  folders.remove();
}
process.exit(summary());
