// 本地模型 in 基础设置, as a user: download a model from a local fake model hub, watch the progress bar, cancel,
// continue (the download resumes from the partial file) and see the model downloaded; a download whose listing
// waits shows 准备下载 with its cancel at once on two pages, and the cancel from either ends it; the figures follow
// bytes that come slower than one report interval apart up to where the hub pauses; a failure sends the user to
// the button the row shows. Screenshots flow-model-download-progress.png and flow-model-download-done.png go to the
// screenshot folder.
//   node downloads.e2e.mjs <quillmate> <fake_model_hub> <screenshot folder>
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, checks, fileAppears, launchQuillmate, privateFolders, until } from './program.mjs';

const [program, hubProgram, shotDir] = process.argv.slice(2);
const { check, fail, summary } = checks();
fs.mkdirSync(shotDir, { recursive: true });

const folders = privateFolders();
const repoDir = path.join(folders.tmp, 'hub', 'paraformer');
fs.mkdirSync(repoDir, { recursive: true });
const model = crypto.randomBytes(24 * 1024 * 1024);
fs.writeFileSync(path.join(repoDir, 'model.int8.onnx'), model);
fs.writeFileSync(path.join(repoDir, 'tokens.txt'), '<blk> 0\n你 1\n好 2\n');
// A repository whose listing never answers (sense-voice) and one whose encoder's answer stops after its first half
// (whisper); the streaming model has no repository at all, so its listing fails.
const waitingDir = path.join(folders.tmp, 'hub', 'sense-voice');
fs.mkdirSync(waitingDir, { recursive: true });
fs.writeFileSync(path.join(waitingDir, 'tokens.txt'), 'a 0\n');
const pausingDir = path.join(folders.tmp, 'hub', 'whisper');
fs.mkdirSync(pausingDir, { recursive: true });
const encoderBytes = 6 * 1024 * 1024;
fs.writeFileSync(path.join(pausingDir, 'small-encoder.int8.onnx'), crypto.randomBytes(encoderBytes));
fs.writeFileSync(path.join(pausingDir, 'small-decoder.int8.onnx'), 'decoder');
fs.writeFileSync(path.join(pausingDir, 'small-tokens.txt'), 'a 0\n');
const waitingRepo = 'csukuangfj/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17';
const portFile = path.join(folders.tmp, 'hub.port');
// 1 MB/s per answer, in blocks of 256 KiB (one every quarter second): the download takes several seconds, long
// enough to cancel it by hand.
const hub = spawn(hubProgram, ['--port-file', portFile, '--rate', '1000000',
  '--repo', `csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09=${repoDir}`,
  '--repo', `${waitingRepo}=${waitingDir}`, '--tree-stall', waitingRepo,
  '--repo', `csukuangfj/sherpa-onnx-whisper-small=${pausingDir}`, '--stall', 'small-encoder.int8.onnx'],
{ stdio: ['ignore', 'ignore', 'inherit'] });
if (!(await fileAppears(portFile))) throw new Error('the model hub wrote no port file');
const hubBase = `http://127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}`;
const env = { ...folders.env, QUILLMATE_MODEL_HUB: hubBase };
const modelDir = path.join(env.APPDATA, 'Quillmate', 'models', 'sherpa-onnx', 'paraformer-zh');

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'] });
const context = await browser.newContext({ viewport: { width: 1240, height: 900 }, locale: 'zh-CN' });
let run = await launchQuillmate(program, env, ['main']);
const page = await context.newPage();
page.on('dialog', (d) => d.accept());
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));
const shot = (name) => page.screenshot({ path: path.join(shotDir, `flow-${name}.png`), fullPage: true });

try {
  await page.goto(run.pages.main);
  await page.waitForFunction(() => window.__medicalBootRendered === true, null, { timeout: 15000 });
  await page.locator('nav button[data-view="settings"]').click();
  const row = page.locator('[data-model="paraformer-zh"]');
  await row.waitFor({ timeout: 10000 });
  check('the models folder is shown', (await page.locator('.wl-models-folder code').innerText()).endsWith(path.join('Quillmate', 'models')));

  await row.getByRole('button', { name: '下载' }).click();
  const bar = row.locator('progress');
  await bar.waitFor({ timeout: 10000 });
  await page.waitForFunction(() => Number(document.querySelector('[data-model="paraformer-zh"] progress')?.value ?? 0) >= 10, null, { timeout: 20000 });
  await row.getByRole('button', { name: '取消下载' }).waitFor({ timeout: 15000 });
  await shot('model-download-progress');
  const before = Number(await bar.getAttribute('value'));
  check('the progress bar moves', before >= 10 && before < 100, before);

  await row.getByRole('button', { name: '取消下载' }).click();
  await row.getByText('已取消').waitFor({ timeout: 10000 });
  // The row keeps what will not be fetched again: the pieces of 8 MiB the index lists as complete and the small
  // file, never the bytes of a piece still under way; and it says that such a piece starts again.
  const indexFile = path.join(modelDir, 'model.int8.partial.idx');
  const pieces = new Set((fs.existsSync(indexFile) ? fs.readFileSync(indexFile, 'utf8') : '').split('\n').filter((l) => /^\d+$/.test(l.trim())));
  const keptMb = (pieces.size * 8 * 1024 * 1024) / (1024 * 1024);
  const cancelText = await row.getByTestId('model-progress-text').innerText();
  check('the cancel says a piece under way starts again', cancelText.includes('从头再下'), cancelText);
  const keptShown = /已保留 ([\d.]+) (B|KB|MB)/.exec(cancelText);
  const shownMb = keptShown ? Number(keptShown[1]) / (keptShown[2] === 'MB' ? 1 : keptShown[2] === 'KB' ? 1024 : 1024 * 1024) : NaN;
  check('the amount kept is the complete pieces and the small file', Math.abs(shownMb - keptMb) < 0.1, { cancelText, pieces: [...pieces] });
  check('the card says an unfinished piece starts again', (await page.getByText('没下完的那一段（最多 8 MB）会从头再下').count()) > 0);
  check('cancel keeps the partial file', fs.existsSync(path.join(modelDir, 'model.int8.partial')));
  check('cancel leaves no finished file', !fs.existsSync(path.join(modelDir, 'model.int8.onnx')));
  await row.getByRole('button', { name: '继续下载' }).waitFor({ timeout: 10000 });

  await row.getByRole('button', { name: '继续下载' }).click();
  await row.getByText('下载完成').waitFor({ timeout: 60000 });
  await row.getByText('已下载', { exact: false }).waitFor({ timeout: 10000 });
  await shot('model-download-done');
  const file = path.join(modelDir, 'model.int8.onnx');
  const same = fs.existsSync(file) && crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex') === crypto.createHash('sha256').update(model).digest('hex');
  check('the downloaded model is the hub’s file', same);
  check('the partial file and its index are gone', !fs.existsSync(path.join(modelDir, 'model.int8.partial')) && !fs.existsSync(path.join(modelDir, 'model.int8.partial.idx')));

  // A listing that waits: both pages show the download and its cancel at once, and a cancel on the second ends it.
  const openSettings = async (p) => {
    await p.goto(run.pages.main);
    await p.waitForFunction(() => window.__medicalBootRendered === true, null, { timeout: 15000 });
    await p.locator('nav button[data-view="settings"]').click();
  };
  const waiting = page.locator('[data-model="sense-voice-small-zh"]');
  await waiting.getByRole('button', { name: '下载', exact: true }).click();
  const shownAtOnce = async (row) => {
    await row.getByTestId('model-progress-text').filter({ hasText: /^准备下载$/ }).waitFor({ timeout: 15000 });
    await row.getByRole('button', { name: '取消下载' }).waitFor({ timeout: 15000 });
    return true;
  };
  check('the page where 下载 was clicked shows 准备下载 and 取消下载 while the listing waits',
    await shownAtOnce(waiting).catch(() => false));
  const second = await context.newPage();
  second.on('pageerror', (e) => pageErrors.push(String(e)));
  await openSettings(second);
  const waitingThere = second.locator('[data-model="sense-voice-small-zh"]');
  check('a page opened meanwhile shows 准备下载 and 取消下载', await shownAtOnce(waitingThere).catch(() => false));
  await waitingThere.getByRole('button', { name: '取消下载' }).click();
  const cancelledOn = async (row) => row.getByText('已取消').waitFor({ timeout: 10000 }).then(() => true, () => false);
  check('a cancel during the listing ends the download on the page it came from', await cancelledOn(waitingThere));
  check('and on the other page', await cancelledOn(waiting));
  const logFile = path.join(env.LOCALAPPDATA, 'Quillmate', 'Logs', 'quillmate.log');
  const logged = (text) => until(() => fs.existsSync(logFile) && fs.readFileSync(logFile, 'utf8').includes(text));
  check('the log tells the download was cancelled', await logged('模型下载已取消: sense-voice-small-zh'));
  check('and not that it finished', !fs.readFileSync(logFile, 'utf8').includes('模型下载完成: sense-voice-small-zh'));
  await second.close();

  // Bytes that come a quarter second apart, then a pause: the figures move with them and reach where the hub paused
  // (half of the encoder and the two small files), not where the last report before the pause left them.
  const pausing = page.locator('[data-model="whisper-small-multi"]');
  await page.evaluate(() => {
    window.__seenProgress = new Set();
    const note = () => {
      const t = document.querySelector('[data-model="whisper-small-multi"] [data-testid="model-progress-text"]');
      if (t) window.__seenProgress.add(t.textContent);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await pausing.getByRole('button', { name: '下载', exact: true }).click();
  const pausedAt = '3.0 MB / 6.0 MB';
  const reached = await page.waitForFunction((text) => document
    .querySelector('[data-model="whisper-small-multi"] [data-testid="model-progress-text"]')
    ?.textContent?.includes(text), pausedAt, { timeout: 30000 }).then(() => true, () => false);
  const seen = await page.evaluate(() => [...window.__seenProgress]);
  check('the figures reach what arrived before the hub paused', reached, seen.at(-1));
  check('the figures moved on the way', seen.filter((t) => t.startsWith('下载中')).length >= 4, seen);

  // The program ends in the middle of the encoder (a piece of 6 MiB, fetched whole) and starts again: the row
  // shows what is kept, the two small files, not the half piece that the next download fetches from its start.
  await run.end();
  run = await launchQuillmate(program, env, ['main']);
  // A page of its own: the new address differs only in its fragment, which would not load the page again.
  await page.goto('about:blank');
  await openSettings(page);
  const restartedStatus = page.locator('[data-model="whisper-small-multi"] [data-testid="model-status"]');
  await restartedStatus.waitFor({ timeout: 15000 });
  const statusText = await restartedStatus.innerText();
  check('after a restart mid-piece the row counts only what is kept', statusText === '已下载 11 B', statusText);

  // A listing that fails: the sentence sends the user to the button the row shows.
  const missing = page.locator('[data-model="zipformer-bilingual-zh-en-streaming"]');
  await missing.getByRole('button', { name: '下载', exact: true }).click();
  const failure = missing.getByRole('alert');
  await failure.waitFor({ timeout: 15000 });
  const button = await missing.locator('button.wl-primary').innerText();
  const sentence = await failure.innerText();
  check('the failure names the button the user sees', sentence.includes(`点“${button}”`), { sentence, button });
  check('no page error on the way', pageErrors.length === 0, pageErrors);
} catch (err) {
  fail(`unexpected failure: ${err?.stack ?? err}`);
  await shot('model-download-failure').catch(() => {});
} finally {
  await browser.close().catch(() => {});
  await run.end();
  hub.kill('SIGTERM');
  folders.remove();
}
process.exit(summary());
