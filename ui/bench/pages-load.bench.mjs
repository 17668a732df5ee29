// Page-load benchmark: time from navigation start to an interactive main window (the shell mounted and its
// navigation on screen), from the browser's own performance timings, over repeated cold loads of the real
// program's embedded pages; and the size the asset table adds to the program.
//   node pages-load.bench.mjs <quillmate> <generated asset table .cpp>
import fs from 'node:fs';
import { chromium } from 'playwright-core';
import { CHROMIUM, startQuillmate } from '../e2e/program.mjs';

const [program, tableSource] = process.argv.slice(2);
const RUNS = Number(process.env.QM_BENCH_RUNS ?? 20);

const { pages, stop } = await startQuillmate(program, { FERNCAST_API_BASE: 'http://127.0.0.1:9' }, ['main']);
const mainUrl = pages.main;

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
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
  stop();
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
console.log(`  goal met: ${pct(inter, 0.5) < 300 ? "yes" : "no"}`);
