// 本地模型 in 基础设置, as a user: download a model from a local fake model hub, watch the progress bar, cancel,
// continue (the download resumes from the partial file) and see the model downloaded. Screenshots
// flow-model-download-progress.png and flow-model-download-done.png go to the screenshot folder.
//   node downloads.e2e.mjs <quillmate> <fake_model_hub> <screenshot folder>
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, checks, launchQuillmate, privateFolders } from './program.mjs';

const [program, hubProgram, shotDir] = process.argv.slice(2);
const { check, fail, summary } = checks();
fs.mkdirSync(shotDir, { recursive: true });

const folders = privateFolders();
const repoDir = path.join(folders.tmp, 'hub', 'paraformer');
fs.mkdirSync(repoDir, { recursive: true });
const model = crypto.randomBytes(24 * 1024 * 1024);
fs.writeFileSync(path.join(repoDir, 'model.int8.onnx'), model);
fs.writeFileSync(path.join(repoDir, 'tokens.txt'), '<blk> 0\n你 1\n好 2\n');
const portFile = path.join(folders.tmp, 'hub.port');
// 1 MB/s per answer: the download takes several seconds, long enough to cancel it by hand.
const hub = spawn(hubProgram, ['--port-file', portFile, '--rate', '1000000',
  '--repo', `csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09=${repoDir}`], { stdio: ['ignore', 'ignore', 'inherit'] });
for (let i = 0; i < 100 && !fs.existsSync(portFile); i++) await new Promise((r) => setTimeout(r, 50));
const hubBase = `http://127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}`;
const env = { ...folders.env, QUILLMATE_MODEL_HUB: hubBase };
const modelDir = path.join(env.APPDATA, 'Quillmate', 'models', 'sherpa-onnx', 'paraformer-zh');

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'] });
const context = await browser.newContext({ viewport: { width: 1240, height: 900 }, locale: 'zh-CN' });
const run = await launchQuillmate(program, env, ['main']);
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
  await row.getByRole('button', { name: '取消下载' }).waitFor({ timeout: 5000 });
  await shot('model-download-progress');
  const before = Number(await bar.getAttribute('value'));
  check('the progress bar moves', before >= 10 && before < 100, before);

  await row.getByRole('button', { name: '取消下载' }).click();
  await row.getByText('已取消').waitFor({ timeout: 10000 });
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
