// The update dialog against the real program and a local update feed (TLS on 127.0.0.1, its authority trusted
// through SSL_CERT_FILE) whose download trickles 20 bytes a second: 取消 and Escape end the download with the
// program's sentence and leave no download file beside the program; a build without an update key says that it
// cannot install updates and downloads nothing.
//   node update.e2e.mjs <quillmate>
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, checks, launchQuillmate, privateFolders, until } from './program.mjs';

const [program] = process.argv.slice(2);
const { check, fail, summary } = checks();

const CANCELLED = '下载更新已取消。';
const NO_KEY = '这个版本的程序不能自动安装更新（没有用来核对更新的密钥），请到官网下载新版本安装。';

const folders = privateFolders();
const tls = path.join(folders.tmp, 'tls');
fs.mkdirSync(tls);
execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
  '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', path.join(tls, 'key.pem'), '-out', path.join(tls, 'cert.pem')],
{ stdio: 'ignore' });
execFileSync('minisign', ['-G', '-W', '-f', '-p', path.join(tls, 'update.pub'), '-s', path.join(tls, 'update.sec')],
  { stdio: 'ignore' });
const publicKey = fs.readFileSync(path.join(tls, 'update.pub')).toString('base64');

// The feed: the manifest of a newer release, and its download at 20 bytes a second until the client goes.
let downloads = 0;
const identity = { key: fs.readFileSync(path.join(tls, 'key.pem')), cert: fs.readFileSync(path.join(tls, 'cert.pem')) };
const feed = https.createServer(identity, (req, res) => {
  const base = `https://127.0.0.1:${feed.address().port}`;
  if (req.url.startsWith('/updates/')) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    const release = { version: '99.0.0', notes: '修复若干问题', url: `${base}/download/quillmate`, signature: 'c2lnbmF0dXJl' };
    res.end(JSON.stringify(release));
    return;
  }
  downloads += 1;
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(2 * 1024 * 1024) });
  const timer = setInterval(() => res.write(Buffer.alloc(20, 0x71)), 1000);
  res.write(Buffer.alloc(20, 0x71));
  res.on('close', () => clearInterval(timer));
});
await new Promise((resolve) => feed.listen(0, '127.0.0.1', resolve));

const programFolder = path.join(folders.tmp, 'bin');
fs.mkdirSync(programFolder);
const target = path.join(programFolder, 'quillmate');
fs.writeFileSync(target, 'old program');
const partFiles = () => fs.readdirSync(programFolder).filter((n) => n.endsWith('.part'));
const env = (withKey) => ({
  ...folders.env,
  QUILLMATE_UPDATE_HOST: `127.0.0.1:${feed.address().port}`,
  QUILLMATE_UPDATE_TARGET: target,
  SSL_CERT_FILE: path.join(tls, 'cert.pem'),
  ...(withKey ? { QUILLMATE_UPDATE_PUBLIC_KEY: publicKey } : {}),
});

const browser = await chromium.launch({
  executablePath: CHROMIUM,
  args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'],
});
const context = await browser.newContext({ viewport: { width: 1240, height: 900 }, locale: 'zh-CN' });
const page = await context.newPage();
// No step waits long: a control that never comes fails the test.
page.setDefaultTimeout(15000);
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));
let run = null;

// Opens the main page, waits for the gate's offer (its check runs a few seconds after the page loads) and starts
// the download; resolves once the download's file is there and the dialog shows its progress.
async function startDownload() {
  // A new load of the page (the address may carry a fragment, which a plain navigation would keep in the page).
  await page.goto('about:blank');
  await page.goto(run.pages.main);
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: '现在更新' }).click({ timeout: 20000 });
  await dialog.getByText('正在下载并安装新版本…').waitFor({ timeout: 10000 });
  return dialog;
}

try {
  run = await launchQuillmate(program, env(true), ['main']);

  let dialog = await startDownload();
  const running = await until(() => partFiles().length === 1);
  check('the download runs: its file is beside the program', running, fs.readdirSync(programFolder));
  // The share done and the amounts read as one line with a separator between them ("0% · 20 B / 2.0 MB").
  const progress = dialog.locator('.wl-update-progress');
  await progress.filter({ hasText: '%' }).waitFor({ timeout: 10000 });
  const figuresText = (await progress.innerText()).split('\n').map((l) => l.trim()).filter((l) => l.includes('%')).join(' | ');
  check('the share done and the amount are apart', /^\d+% · \S+ [KM]?B \/ 2\.0 MB$/.test(figuresText), figuresText);
  await dialog.getByRole('button', { name: '取消' }).click();
  await dialog.getByText(CANCELLED).waitFor({ timeout: 10000 });
  check('取消 removes the download file', partFiles().length === 0, fs.readdirSync(programFolder));
  check('取消 leaves the program as it was', fs.readFileSync(target, 'utf8') === 'old program');
  await dialog.getByRole('button', { name: '关闭' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 15000 });
  check('the dialog closes after the cancel', true);

  dialog = await startDownload();
  check('a second download runs', await until(() => partFiles().length === 1), fs.readdirSync(programFolder));
  await page.keyboard.press('Escape');
  await dialog.getByText(CANCELLED).waitFor({ timeout: 10000 });
  check('Escape removes the download file', partFiles().length === 0, fs.readdirSync(programFolder));
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached', timeout: 15000 });
  check('Escape closes the dialog after the cancel', true);
  await run.end();

  const before = downloads;
  run = await launchQuillmate(program, env(false), ['main']);
  await page.goto('about:blank');
  await page.goto(run.pages.main);
  dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: '现在更新' }).click({ timeout: 20000 });
  await dialog.getByText(NO_KEY).waitFor({ timeout: 10000 });
  check('a build without a key says it cannot install updates', true);
  const nothing = downloads === before && partFiles().length === 0;
  check('a build without a key downloads nothing', nothing, { downloads, before });
  check('no page error on the way', pageErrors.length === 0, pageErrors);
} catch (err) {
  fail(`unexpected failure: ${err?.stack ?? err}`);
} finally {
  await browser.close().catch(() => {});
  if (run) await run.end();
  feed.closeAllConnections?.();
  feed.close();
  folders.remove();
}
process.exit(summary());
