// The file dialogs of the pages on a real display: the real quillmate on a private Xvfb display opens GTK's open
// and save dialogs there, the main page runs in Chromium beside it (the program prints its page addresses when
// asked), and xdotool works the dialogs as a user does: type a path and press Enter, or press Escape, and answer
// GTK's own question before a file is replaced.
//   node file_dialogs.e2e.mjs <quillmate> <screenshot folder>
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  CHROMIUM, checkNoSanitizerReport, checks, launchQuillmate, privateFolders, until,
} from '../../ui/e2e/program.mjs';
import { startDisplay } from './display.mjs';

const [program, shotDir] = process.argv.slice(2);
const { check, fail, summary } = checks();
fs.mkdirSync(shotDir, { recursive: true });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// ----- a private display -----
const display = await startDisplay();
const { DISPLAY, xdotool, press } = display;
const onDisplay = display.env;
const screenshot = (name) => display.screenshot(path.join(shotDir, `dialog-${name}.png`));
const windowTitled = (title) => display.windowTitled(`^${title}$`);
const windowGone = (title) => display.windowGone(`^${title}$`);
// Types a path where the dialog takes one and presses Enter, as a user does. In the open dialog Ctrl+L opens the
// location entry first: a '/' typed into the file list opens it too, but on a busy machine GTK loses the key that
// follows the '/'. In the save dialog the proposed name is selected to be typed over. Enter comes once the entry
// holds the whole path (GTK completes it while the user types).
async function typePath(dialog, text, { save = false } = {}) {
  xdotool('windowfocus', '--sync', dialog);
  await press(save ? 'a' : 'l', 'ctrl');
  xdotool('type', '--delay', '60', text);
  const held = await display.focusedText();
  check(`the dialog's entry holds the typed ${path.basename(text)}`, held === text, held);
  await press('Return');
}

// Waits until the log has the line (the program writes it as the dialog answers).
const logHas = (text) => until(() => log().includes(text), 20000);
// The program answers a command while a dialog waits for the user: every window's calls go on meanwhile.
const answersMeanwhile = () =>
  Promise.race([invoke('medical_cases_list').then(() => true, () => true), pause(10000).then(() => false)]);

// ----- the user's files: a real PNG, a chat export, a folder for the exported log -----
const folders = privateFolders({ DISPLAY, LANG: 'C.UTF-8', QUILLMATE_PRINT_PAGE_ADDRESSES: '1' });
const { env } = folders;
// No session bus: GLib would otherwise start one for the display, which outlives the test.
env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${path.join(folders.tmp, 'no-bus')}`;
const pictures = path.join(env.HOME, 'pictures');
const exports = path.join(env.HOME, 'exports');
fs.mkdirSync(pictures);
fs.mkdirSync(exports);
const image = path.join(pictures, 'jawline-after.png');
execFileSync('convert', ['-size', '80x60', 'gradient:#f3c6c6-#a05050', image]);
const chat = path.join(env.HOME, 'wechat-export.jsonl');
fs.writeFileSync(chat, `${JSON.stringify({ sender: '张姐', text: '明天几点到？', timestamp: '2026-12-17T09:00:00+08:00' })}\n`);
const logFile = path.join(env.LOCALAPPDATA, 'Quillmate', 'Logs', 'quillmate.log');
const log = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
const dataRoot = path.join(env.APPDATA, 'com.tarnwick.quillmate');
function casesFile() {
  if (!fs.existsSync(dataRoot)) return null;
  for (const entry of fs.readdirSync(dataRoot, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name === 'cases.json') return path.join(entry.parentPath ?? entry.path, entry.name);
  }
  return null;
}

const run = await launchQuillmate(program, env, ['main']);
let programErrors = '';
run.child.stderr.on('data', (d) => (programErrors += d));
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'] });
const page = await browser.newPage({ viewport: { width: 1240, height: 860 }, locale: 'zh-CN' });
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));

async function view(id) {
  await page.locator(`nav button[data-view="${id}"]`).click();
  await page.locator(`main .wl-view[data-view="${id}"]`).waitFor({ timeout: 5000 });
}
// A command of the program called the way the pages call it, through the bridge module the program serves.
// The program answers a page's calls in order on its one connection: once a later call is answered, so is the
// dialog, and a frame later the page shows what it made of the answer.
async function settle() {
  await invoke('medical_cases_list');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
}
const invoke = (name, args = {}) =>
  page.evaluate(async ([n, a]) => {
    const bridge = await import('/bridge/qm-bridge.js');
    return bridge.invoke(n, a);
  }, [name, args]);

try {
  await page.goto(run.pages.main);
  await page.waitForFunction(() => window.__medicalBootRendered === true, null, { timeout: 30000 });
  await page.locator('nav[aria-label="导航"]').waitFor({ timeout: 15000 });

  // ----- 案例库: Escape in the open dialog, then an image chosen in it -----
  await view('cases');
  await page.locator('main').getByRole('button', { name: '新增', exact: true }).click();
  await page.getByLabel('案例标题').fill('下颌线提升');
  await page.getByLabel('案例描述').fill('术后三个月，下颌线更清晰');
  const hint = 'JPG/PNG/WebP，最大20 MB、4000万像素';
  // The view alone: a notice of the program's own (the version check's, say) may show above it at any time.
  const casesView = page.locator('main .wl-view[data-view="cases"]');
  const formBefore = await casesView.innerText();

  await page.getByRole('button', { name: '案例图片' }).click();
  let dialog = await windowTitled('选择文件');
  check('案例图片 opens the open dialog on the display', dialog !== null);
  if (!dialog) throw new Error('no open dialog');
  screenshot('open-image');
  check('the program answers other commands while the dialog waits for the user', await answersMeanwhile());
  xdotool('windowfocus', '--sync', dialog);
  await press('Escape');
  check('Escape closes the open dialog', await windowGone('选择文件'));
  check('the dialog answered that nothing was chosen', await logHas('[dialog] open dialog closed: nothing chosen'));
  await settle();
  check('after Escape the form is as it was', (await casesView.innerText()) === formBefore,
    await casesView.innerText());
  check('after Escape the image hint is still shown and nothing is chosen',
    (await casesView.innerText()).includes(hint));
  check('after Escape the form shows no error', (await page.locator('main .wl-error-text').count()) === 0);
  check('after Escape the typed title and description stay',
    (await page.getByLabel('案例标题').inputValue()) === '下颌线提升' && (await page.getByLabel('案例描述').inputValue()) === '术后三个月，下颌线更清晰');

  await page.getByRole('button', { name: '案例图片' }).click();
  dialog = await windowTitled('选择文件');
  check('案例图片 opens the open dialog again', dialog !== null);
  if (!dialog) throw new Error('no open dialog');
  await typePath(dialog, image);
  check('Enter on a typed path closes the open dialog', await windowGone('选择文件'));
  await page.locator('main').getByText(image, { exact: true }).waitFor({ timeout: 10000 });
  check('the chosen image is shown in the form', true);
  await page.locator('main').getByRole('button', { name: '保存', exact: true }).click();
  await page.getByText('已有案例（1）').waitFor({ timeout: 10000 });
  screenshot('case-saved');
  const file = casesFile();
  const saved = file ? JSON.parse(fs.readFileSync(file, 'utf8')) : [];
  const stored = (Array.isArray(saved) ? saved : saved.items ?? [])[0];
  check('the new case is written with its title', stored?.title === '下颌线提升', stored);
  check('the stored case image is a copy of the chosen file',
    Boolean(stored?.imagePath) && fs.existsSync(stored.imagePath) && fs.readFileSync(stored.imagePath).equals(fs.readFileSync(image)), stored);

  // ----- 日志和条款: the chat export chosen in the open dialog -----
  await view('logs');
  await page.getByRole('button', { name: '选择文件', exact: true }).click();
  dialog = await windowTitled('选择文件');
  check('选择文件 of the chat bridge opens the open dialog', dialog !== null);
  if (!dialog) throw new Error('no open dialog');
  await typePath(dialog, chat);
  await page.waitForFunction((p) => document.querySelector('input[aria-label="消息文件"]')?.value === p, chat, { timeout: 10000 })
    .then(() => check('the chosen JSON-lines file is shown', true), () => fail('the chosen JSON-lines file is not shown'));

  // ----- 导出错误日志: written where the save dialog was pointed -----
  const target = path.join(exports, 'clinic-errors.log');
  await page.getByRole('button', { name: '导出错误日志' }).click();
  dialog = await windowTitled('保存文件');
  check('导出错误日志 opens the save dialog on the display', dialog !== null);
  if (!dialog) throw new Error('no save dialog');
  screenshot('save-log');
  await typePath(dialog, target, { save: true });
  check('Enter on a typed path closes the save dialog', await windowGone('保存文件'));
  await page.locator('main').getByText('已保存', { exact: true }).waitFor({ timeout: 10000 })
    .then(() => check('the page says the log was saved', true), () => fail('the page does not say 已保存'));
  const exported = fs.existsSync(target) ? fs.readFileSync(target, 'utf8') : '';
  check('the error log is written where the save dialog was pointed', exported.includes('[dialog] save dialog'), exported.slice(-400));

  // The same file again: GTK asks before replacing it and waits for the user; the program goes on meanwhile.
  const shownLine = '[dialog] save dialog "保存文件" shown';
  const times = (text) => text.split(shownLine).length - 1;
  await page.getByRole('button', { name: '导出错误日志' }).click();
  dialog = await windowTitled('保存文件');
  if (!dialog) throw new Error('no save dialog');
  await typePath(dialog, target, { save: true });
  const question = await display.untitledWindowOf(run.child.pid);
  check('GTK asks before the exported log is replaced', question !== null);
  if (!question) throw new Error('no question before replacing the file');
  screenshot('replace-question');
  check('the program answers the page while GTK asks', await answersMeanwhile());
  xdotool('windowfocus', '--sync', question);
  await press('Return');  // its default: replace
  check('Enter on the question replaces: the question and the save dialog close',
    (await display.windowOfGone(run.child.pid, question)) && (await windowGone('保存文件')));
  const read = () => (fs.existsSync(target) ? fs.readFileSync(target, 'utf8') : '');
  check('the exported log is replaced by the newer one', await until(() => times(read()) > times(exported), 20000),
    read().slice(-400));

  // The proposed name taken as it is: Enter at once saves under it, in the home folder.
  const before = new Set(fs.readdirSync(env.HOME));
  await page.getByRole('button', { name: '导出错误日志' }).click();
  dialog = await windowTitled('保存文件');
  if (!dialog) throw new Error('no save dialog');
  xdotool('windowfocus', '--sync', dialog);
  await press('Return');
  check('Enter on the proposed name closes the save dialog', await windowGone('保存文件'));
  // The log is written whole under another name first and then renamed: a listing may see that file, or see it
  // go between the listing and its look.
  const isFile = (n) => {
    try {
      return fs.statSync(path.join(env.HOME, n)).isFile();
    } catch {
      return false;
    }
  };
  const added = () => fs.readdirSync(env.HOME).filter((n) => !before.has(n) && isFile(n));
  const logName = /^quillmate-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.log$/;
  await until(() => added().some((n) => logName.test(n)), 20000);
  const proposed = added();
  check('the page’s proposed name is used: quillmate-<time>.log in the home folder',
    proposed.length === 1 && logName.test(proposed[0]), proposed);

  check('the page raised no script error', pageErrors.length === 0, pageErrors);
} catch (err) {
  fail(`file dialog flow stopped: ${err?.stack ?? err}`);
  screenshot('failure');
} finally {
  await browser.close();
  await run.end();
  display.end();
  checkNoSanitizerReport(check, programErrors);
  if (!process.exitCode) folders.remove();
}
process.exit(summary());
