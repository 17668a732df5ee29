// Page-load benchmark: time from navigation start to an interactive main window (the shell mounted and its
// navigation on screen), from the browser's own performance timings, over repeated cold loads of the real
// program's embedded pages; and the size the asset table adds to the program.
//   node pages-load.bench.mjs <quillmate> <generated asset table .cpp>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const [program, tableSource] = process.argv.slice(2);
const RUNS = Number(process.env.QM_BENCH_RUNS ?? 20);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-pages-bench-'));
for (const sub of ['roaming', 'local', 'config', 'run', 'home', 'tmp']) fs.mkdirSync(path.join(tmp, sub), { mode: 0o700 });
const env = {
  PATH: '/usr/bin:/bin',
  HOME: path.join(tmp, 'home'),
  TMPDIR: path.join(tmp, 'tmp'),
  APPDATA: path.join(tmp, 'roaming'),
  LOCALAPPDATA: path.join(tmp, 'local'),
  XDG_CONFIG_HOME: path.join(tmp, 'config'),
  XDG_RUNTIME_DIR: path.join(tmp, 'run'),
  FERNCAST_API_BASE: 'http://127.0.0.1:9',
};
const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
const mainUrl = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('no page address printed')), 30000);
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const m = /^main window page: (\S+)$/.exec(line);
    if (m) {
      clearTimeout(timer);
      resolve(m[1]);
    }
  });
});

const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] });
const samples = [];
try {
  for (let i = 0; i < RUNS + 2; i++) {
    const context = await browser.newContext({ viewport: { width: 1240, height: 800 } });
    const page = await context.newPage();
    await page.goto(mainUrl);
    await page.locator('nav[aria-label="导航"]').waitFor({ timeout: 15000 });
    await page.waitForFunction(() => performance.getEntriesByName('wl-interactive').length > 0);
    const t = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      return {
        interactive: performance.getEntriesByName('wl-interactive')[0].startTime,
        domContentLoaded: nav.domContentLoadedEventEnd,
        transferred: performance.getEntriesByType('resource').reduce((s, r) => s + (r.decodedBodySize || 0), nav.decodedBodySize || 0),
      };
    });
    if (i >= 2) samples.push(t); // the first loads warm the browser's own caches of its code
    await context.close();
  }
} finally {
  await browser.close();
  child.kill('SIGTERM');
  fs.rmSync(tmp, { recursive: true, force: true });
}

const sorted = (k) => samples.map((s) => s[k]).sort((a, b) => a - b);
const pct = (arr, p) => arr[Math.min(arr.length - 1, Math.floor((arr.length - 1) * p))];
const inter = sorted('interactive');
const dcl = sorted('domContentLoaded');
const header = fs.readFileSync(tableSource, 'utf8').split('\n', 3)[1];
const m = /(\d+) files, (\d+) bytes compressed/.exec(header);
console.log(`pages: ${RUNS} cold loads of the main window from the embedded assets`);
console.log(`  load to interactive: median ${pct(inter, 0.5).toFixed(1)} ms, p90 ${pct(inter, 0.9).toFixed(1)} ms, max ${inter[inter.length - 1].toFixed(1)} ms (goal < 300 ms)`);
console.log(`  DOMContentLoaded:    median ${pct(dcl, 0.5).toFixed(1)} ms`);
console.log(`  page bytes decoded:  ${(samples[0].transferred / 1024).toFixed(1)} KiB`);
if (m) console.log(`  asset table: ${m[1]} files, ${(Number(m[2]) / 1024).toFixed(1)} KiB brotli-compressed (goal < 2 MB)`);
process.exit(pct(inter, 0.5) < 300 ? 0 : 1);
