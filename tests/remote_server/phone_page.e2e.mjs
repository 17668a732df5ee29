// The phone page in Chromium against the phone server (the harness with its scripted dictation): the browser's
// fake microphone plays speech made by espeak-ng, the page pairs, records, streams 16 kHz PCM and shows the
// result. A screenshot of each state goes to <screenshot folder>.
//   node phone_page.e2e.mjs <phone_server_harness> <screenshot folder>
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.QM_PLAYWRIGHT_CORE || 'playwright-core');

const [harnessPath, shotsDir] = process.argv.slice(2);
let passed = 0;
let failed = 0;
function check(name, condition, detail) {
  if (condition) {
    passed += 1;
    console.log(`ok - ${name}`);
  } else {
    failed += 1;
    console.log(`not ok - ${name}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
  }
}

function startHarness(dataDir) {
  const child = spawn(harnessPath, ['--data-dir', dataDir, '--pin', '123456'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of waiters.splice(0)) w();
  });
  const waitFor = (prefix, ms = 30000) => new Promise((resolve) => {
    const end = Date.now() + ms;
    const look = () => {
      const hit = lines.find((l) => l.startsWith(prefix));
      if (hit) return resolve(hit);
      if (Date.now() > end) return resolve(null);
      waiters.push(look);
      setTimeout(look, Math.max(0, end - Date.now()) + 1);
    };
    look();
  });
  return { child, lines, waitFor };
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'phone-page-'));
fs.mkdirSync(shotsDir, { recursive: true });
const wav = path.join(work, 'speech.wav');
execFileSync('espeak-ng', ['-v', 'en', '-s', '150', '-w', wav, 'the weather is fine today, we are going for a walk in the park']);

const harness = startHarness(path.join(work, 'data'));
const portLine = await harness.waitFor('PORT ');
const port = Number(portLine.split(' ')[1]);
const origin = `https://localhost:${port}`;

const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 390, height: 780 },
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`, '--ignore-certificate-errors', '--autoplay-policy=no-user-gesture-required',
  ],
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  // Every binary frame the page sends, by size, and the text messages.
  await page.addInitScript(() => {
    window.__sent = { binary: [], text: [] };
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (typeof data === 'string') window.__sent.text.push(data);
      else window.__sent.binary.push(data.byteLength);
      return send.call(this, data);
    };
  });
  await page.goto(`${origin}/`);
  await page.waitForSelector('#screen-pin.active');
  check('the first visit of a tab reloads once', await page.evaluate(() => sessionStorage.getItem('wl_reloaded_once')) === '1');
  check('the page language is the desktop\'s', await page.evaluate(() => document.documentElement.lang) === 'zh-CN');
  check('the title comes from the texts', (await page.title()) === '青禾智语输入法 远程输入');
  await page.screenshot({ path: path.join(shotsDir, 'phone-pairing.png') });

  // Five digits: a format error, no socket.
  await page.fill('#pin-input', '12a345');
  check('non-digits are removed from the PIN field', (await page.inputValue('#pin-input')) === '12345');
  await page.click('#btn-connect');
  check('five digits show the format error', (await page.textContent('#pin-error')) === '请输入 6 位数字配对码。');

  await page.fill('#pin-input', '654321');
  await page.click('#btn-connect');
  await page.waitForFunction(() => document.getElementById('pin-error').textContent === '配对码错误，请重试。');
  check('a wrong PIN is refused', true);
  check('a refused PIN is not stored', await page.evaluate(() => localStorage.getItem('wl_remote_pin')) === null);
  await page.screenshot({ path: path.join(shotsDir, 'phone-wrong-pin.png') });

  await page.fill('#pin-input', '123456');
  await page.press('#pin-input', 'Enter');
  await page.waitForSelector('#screen-rec.active');
  check('the right PIN opens the recording screen', (await page.textContent('#status-text')) === '准备就绪');
  check('the accepted PIN is stored', await page.evaluate(() => localStorage.getItem('wl_remote_pin')) === '123456');
  check('the insert switch is sent on pairing',
    (await page.evaluate(() => window.__sent.text)).includes('{"type":"set_insert","value":true}'));
  await page.screenshot({ path: path.join(shotsDir, 'phone-ready.png') });

  // Record (tap mode): the microphone plays the speech; frames flow while recording.
  await page.click('#btn-record');
  await page.waitForFunction(() => document.getElementById('status-text').textContent === '录音中');
  check('the desktop is told to begin', (await harness.waitFor('begin ')) !== null);
  // Speech has its pauses: the meter is looked at until it moves, not at one moment; the recording lasts at least
  // 2.5 s, as a user speaks.
  const recordingSince = Date.now();
  const level = await page
    .waitForFunction(() => {
      const width = parseFloat(document.getElementById('level-bar').style.width);
      return width > 0 ? width : false;
    }, null, { timeout: 30000, polling: 50 })
    .then((handle) => handle.jsonValue())
    .catch(() => 0);
  await page.waitForTimeout(Math.max(0, 2500 - (Date.now() - recordingSince)));
  await page.screenshot({ path: path.join(shotsDir, 'phone-recording.png') });
  check('the level meter follows the phone\'s own audio', level > 0, level);
  // The button breathes while recording (never "stable" for Playwright): the tap is forced.
  const recordedMs = Date.now() - recordingSince;
  await page.click('#btn-record', { force: true });
  await page.waitForSelector('#result-wrap:not([hidden])');
  const result = await page.textContent('#result-text');
  const sent = await page.evaluate(() => window.__sent);
  const rate = await page.evaluate(() => new AudioContext().sampleRate);
  const bytes = sent.binary.reduce((a, b) => a + b, 0);
  check('the result shown is the desktop\'s', result === `heard ${bytes} bytes`, { result, bytes });
  const perBlock = 128 / (rate / 16000);
  const allowed = new Set([Math.floor(perBlock) * 2, Math.ceil(perBlock) * 2]);
  check(`frames are one render block at 16 kHz (${[...allowed]} bytes at ${rate} Hz)`,
    sent.binary.length > 100 && sent.binary.every((n) => allowed.has(n)), sent.binary.slice(0, 20));
  // 16 kHz 16-bit mono: 32 bytes a millisecond, for as long as the recording lasted (at least the 2.5 s).
  check('about real time: frames for the time recorded', bytes > 32 * recordedMs * 0.8 && bytes < 32 * recordedMs * 2.4,
    { bytes, recordedMs });
  check('start and stop went out once each',
    sent.text.filter((t) => t === '{"type":"start"}').length === 1 && sent.text.filter((t) => t === '{"type":"stop"}').length === 1,
    sent.text);
  await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('已输入'));
  check('the done status shows the count and the done mark',
    !(await page.evaluate(() => document.getElementById('status-icon').hidden)));
  await page.screenshot({ path: path.join(shotsDir, 'phone-done.png') });

  // The conversion: at 48 kHz every third sample, continuing across blocks; full scale and clamping.
  const conversion = await page.evaluate(() => {
    const state = { phase: 0, prev: 0, hasPrev: false };
    const block = (start) => Float32Array.from({ length: 128 }, (_, i) => (start + i) / 1000);
    const a = new DataView(window.__wlConvertBlock(state, block(0), 3));
    const b = new DataView(window.__wlConvertBlock(state, block(128), 3));
    const samples = [];
    for (let i = 0; i < a.byteLength / 2; i++) samples.push(a.getInt16(i * 2, true));
    for (let i = 0; i < b.byteLength / 2; i++) samples.push(b.getInt16(i * 2, true));
    const clamp = new DataView(window.__wlConvertBlock({ phase: 0, prev: 0, hasPrev: false },
      Float32Array.from([1.0, -1.0, 1.0, 2.0, -3.0, 0]), 1));
    const c = [];
    for (let i = 0; i < clamp.byteLength / 2; i++) c.push(clamp.getInt16(i * 2, true));
    return { samples, c };
  });
  const expected = [];
  // Position 255 needs the next block's first sample: it comes out with the third block.
  for (let i = 0; i + 1 < 256; i += 3) expected.push(Math.trunc(Math.fround(i / 1000) * 32767));
  check('48 kHz input gives samples 0, 3, 6, … across blocks',
    JSON.stringify(conversion.samples) === JSON.stringify(expected),
    { got: conversion.samples.slice(0, 6), expected: expected.slice(0, 6), lengths: [conversion.samples.length, expected.length] });
  check('full scale and clamping', JSON.stringify(conversion.c) === JSON.stringify([32767, -32767, 32767, 32767, -32767]),
    conversion.c);

  // The desktop goes away: the offline screen.
  harness.child.stdin.write('quit\n');
  await page.waitForSelector('#screen-offline.active', { timeout: 30000 });
  check('a lost desktop shows the offline screen', (await page.textContent('#offline-reason')) === '与电脑的连接已中断。');
  await page.screenshot({ path: path.join(shotsDir, 'phone-offline.png') });
} catch (e) {
  failed += 1;
  console.log(`not ok - ${e.stack}`);
} finally {
  await context.close();
  harness.child.kill();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
