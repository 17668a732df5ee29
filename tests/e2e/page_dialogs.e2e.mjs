// A question a page asks in the program's real window: the real quillmate on a private Xvfb display shows its main
// window, a click there asks before the history is cleared, and the question must come as the program's own dialog
// window, titled with the program's name (WebKit draws its own inside the page, titled with the page's address and
// answered in the system's language). Escape keeps the history, Enter clears it. Where to click, and the colour
// the history view's 清空 button is drawn in, are measured on the same page in Chromium at the window's size.
//   node page_dialogs.e2e.mjs <quillmate> <screenshot folder>
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startAccountService } from '../../ui/e2e/fixtures.mjs';
import { CHROMIUM, checkNoSanitizerReport, checks, launchQuillmate, privateFolders, until } from '../../ui/e2e/program.mjs';
import { startDisplay } from './display.mjs';

const [program, shotDir] = process.argv.slice(2);
const { check, fail, summary } = checks();
fs.mkdirSync(shotDir, { recursive: true });
const PROGRAM_NAME = '青禾智语输入法';

const display = await startDisplay();
const { DISPLAY, xdotool, press } = display;
const screenshot = (name) => display.screenshot(path.join(shotDir, `page-dialog-${name}.png`));
// The colour of one pixel of the window's content, as #rrggbb.
const pixelOf = (id, [x, y]) => {
  const args = ['-silent', '-window', id, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-'];
  const text = execFileSync('import', args, { env: display.env, encoding: 'utf8' });
  return /#[0-9A-Fa-f]{6}/.exec(text)?.[0].toLowerCase();
};
// A colour the page computed ("rgb(r, g, b)") as #rrggbb.
const hex = (css) =>
  `#${(css.match(/\d+/g) ?? []).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('')}`;

// The account service answers the version check: no notice moves the page's buttons in one window and not the other.
const account = await startAccountService({ account: { id: 'acc-dialogs' }, token: 'tok-dialogs' });
const folders = privateFolders({ DISPLAY, LANG: 'C.UTF-8', QUILLMATE_PRINT_PAGE_ADDRESSES: '1', FERNCAST_API_BASE: account.base });
const { env } = folders;
// No session bus: GLib would otherwise start one for the display, which outlives the test.
env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${path.join(folders.tmp, 'no-bus')}`;
const historyFile = path.join(env.APPDATA, 'Quillmate', 'history.json');
const entry = (id, text) => ({
  id, createdAt: '2026-12-17T01:02:03Z', rawTranscript: text, finalText: text, mode: 'light', stylePackId: 'builtin.light', translationActive: false,
  polishSource: null, appBundleId: null, appName: '微信', insertStatus: 'inserted', errorCode: null, durationMs: 1200, dictionaryEntryCount: 0,
  hasAudioRecording: false,
});
fs.mkdirSync(path.dirname(historyFile), { recursive: true });
fs.writeFileSync(historyFile, JSON.stringify([entry('hist-1', '明天下午两点到院'), entry('hist-2', '周六面诊')]));
const historyIds = () => JSON.parse(fs.readFileSync(historyFile, 'utf8')).map((e) => e.id).join();
const logFile = path.join(env.LOCALAPPDATA, 'Quillmate', 'Logs', 'quillmate.log');
const log = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');

const run = await launchQuillmate(program, env, ['main']);
let programErrors = '';
run.child.stderr.on('data', (d) => (programErrors += d));
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'] });

try {
  const main = await display.windowTitled(`^${PROGRAM_NAME}$`, 30000);
  check('the main window is shown on the display', main !== null);
  if (!main) throw new Error('no main window');
  const size = Object.fromEntries(xdotool('getwindowgeometry', '--shell', main).trim().split('\n').map((l) => l.split('=')));
  const width = Number(size.WIDTH);
  const height = Number(size.HEIGHT);

  // The same page in Chromium at the window's size: where the history's button and its 清空 are.
  const page = await browser.newPage({ viewport: { width, height }, locale: 'zh-CN' });
  await page.goto(run.pages.main);
  await page.waitForFunction(() => window.__medicalBootRendered === true, null, { timeout: 30000 });
  const centre = async (locator) => {
    const box = await locator.boundingBox();
    return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];
  };
  const historyNav = await centre(page.locator('nav button[data-view="history"]'));
  await page.locator('nav button[data-view="history"]').click();
  await page.locator('main .wl-view[data-view="history"]').waitFor({ timeout: 5000 });
  const clearButton = page.locator('main').getByRole('button', { name: '清空', exact: true });
  await page.waitForFunction(() => !document.querySelector('main .wl-view-header button')?.disabled, null, { timeout: 10000 });
  const clearAt = await centre(clearButton);
  // A point of the button's own colour, away from its text and rounded corners (by its right edge: the header puts
  // it there, whatever width its text takes in the other engine). The button is drawn in it once the view is shown,
  // no longer fading in, and the history listed (a disabled button is drawn paler).
  const clearBox = await clearButton.boundingBox();
  const clearProbe = [Math.round(clearBox.x + clearBox.width - 5), clearAt[1]];
  const clearColour = hex(await clearButton.evaluate((b) => getComputedStyle(b).backgroundColor));
  await page.close();

  // The window draws its page, then the history view at a click on its button.
  check('the main window draws its page', await until(() => Number(execFileSync('import', ['-silent', '-window', main, '-format', '%k', 'info:'], { env: display.env, encoding: 'utf8' })) > 8, 30000));
  const click = ([x, y]) => xdotool('mousemove', '--window', main, String(x), String(y), 'click', '1');
  check('the overview has no 清空 button where the history view has it', pixelOf(main, clearProbe) !== clearColour,
    [pixelOf(main, clearProbe), clearColour]);
  click(historyNav);
  check('the history view is drawn in the main window',
    await until(() => pixelOf(main, clearProbe) === clearColour, 20000), [pixelOf(main, clearProbe), clearColour]);

  // 清空 asks in the program's own dialog; Escape answers no and the history stays. (The button is drawn enabled:
  // the history was listed, and one click asks.)
  const ask = async () => {
    click(clearAt);
    return display.windowTitled(`^${PROGRAM_NAME}$`, 20000, [main]);
  };
  let dialog = await ask();
  screenshot('asked');
  check('清空 asks in a dialog titled with the program’s name', dialog !== null);
  if (!dialog) throw new Error('no dialog of the program');
  check('the program logs the page’s question', await until(() => log().includes('[dialog] page dialog shown for window main')));
  xdotool('windowfocus', '--sync', dialog);
  await press('Escape');
  check('Escape closes the question', await display.windowGone(`^${PROGRAM_NAME}$`, 10000, dialog));
  check('Escape answers no', await until(() => log().includes('[dialog] page dialog closed: cancelled')));
  check('a cancelled 清空 keeps the history on disk', historyIds() === 'hist-1,hist-2', historyIds());

  // Asked again (the button is still there: nothing was cleared), Enter answers yes and the history goes.
  dialog = await ask();
  check('清空 asks again after a cancel', dialog !== null);
  if (!dialog) throw new Error('no second dialog');
  xdotool('windowfocus', '--sync', dialog);
  await press('Return');
  check('Enter closes the question', await display.windowGone(`^${PROGRAM_NAME}$`, 10000, dialog));
  check('Enter answers yes', await until(() => log().includes('[dialog] page dialog closed: confirmed')));
  check('an agreed 清空 empties the history on disk', await until(() => historyIds() === ''), historyIds());
  screenshot('cleared');
} catch (err) {
  fail(`the page dialog flow stopped: ${err?.stack ?? err}`);
  screenshot('failure');
} finally {
  await browser.close();
  await run.end();
  display.end();
  account.server.close();
  checkNoSanitizerReport(check, programErrors);
  // The web helpers of the ended program may still write their caches for a moment.
  if (!process.exitCode) fs.rmSync(folders.tmp, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
}
process.exit(summary());
