// Browser end-to-end test of the page bridge: Playwright drives Debian's Chromium against a small server
// program (bridge_e2e_server) that serves a test page and one test command.
//   node bridge.e2e.mjs <path to bridge_e2e_server> <page folder>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const [serverPath, pageDir] = process.argv.slice(2);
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

function startServer() {
  const child = spawn(serverPath, [pageDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start')), 20000);
    lines.on('line', (line) => {
      if (!line.startsWith('{')) return;
      clearTimeout(timer);
      resolve({ child, info: JSON.parse(line) });
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
}

// A raw WebSocket upgrade request; resolves with the HTTP status the server answers.
function upgradeStatus(origin, { token, host, originHeader }) {
  const url = new URL(origin);
  return new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1',
      port: url.port,
      path: token ? `/ipc?token=${token}` : '/ipc',
      headers: {
        Host: host ?? url.host,
        Origin: originHeader ?? origin,
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
      },
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on('response', (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', () => resolve(0));
    req.end();
  });
}

async function pageResults(context, url) {
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  await page.goto(url);
  await page.waitForFunction(() => window.__e2e !== undefined, null, { timeout: 15000 });
  const results = await page.evaluate(() => window.__e2e);
  const location = await page.evaluate(() => window.location.href);
  await page.close();
  return { results, location, consoleErrors };
}

async function main() {
  const { child, info } = await startServer();
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-e2e-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });

    // The window's own page, with its token: a command call answers and its event arrives.
    const withToken = await pageResults(context, info.mainUrl);
    const r = withToken.results;
    check('page runs inside the program', r.inFramework === true, r);
    check('command answers', r.echo && r.echo.echo === '你好' && r.echo.label === 'main', r);
    check('event arrives at the calling page', r.event && r.event.text === '你好' && r.event.label === 'main', r);
    check('unknown command refused with the dispatcher text', r.unknown === 'Command e2e_missing not found', r);
    check('token removed from the visible address', !withToken.location.includes('qm-token'), withToken.location);

    // The same page without a token: every call is refused.
    const noToken = await pageResults(context, `${info.origin}/e2e.html`);
    const n = noToken.results;
    check('page without token is not in the program', n.inFramework === false, n);
    check('page without token is refused', n.error === 'bridge connection refused' && n.echo === undefined, n);

    // Upgrades with a wrong token or from a foreign site are refused by the server itself.
    const token = new URL(info.mainUrl).hash.replace('#qm-token=', '');
    check('right token, host and origin accepted', (await upgradeStatus(info.origin, { token })) === 101);
    check('wrong token refused', (await upgradeStatus(info.origin, { token: 'ab'.repeat(24) })) === 403);
    check('no token refused', (await upgradeStatus(info.origin, {})) === 403);
    check(
      'foreign origin refused',
      (await upgradeStatus(info.origin, { token, originHeader: 'http://evil.example' })) === 403,
    );
    check(
      'foreign host refused',
      (await upgradeStatus(info.origin, { token, host: `evil.example:${new URL(info.origin).port}` })) === 403,
    );
  } finally {
    if (context) await context.close();
    child.stdin.end();
    await new Promise((resolve) => {
      const timer = setTimeout(() => {
        child.kill('SIGKILL');
        resolve();
      }, 5000);
      child.on('exit', () => {
        clearTimeout(timer);
        resolve();
      });
    });
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

main()
  .catch((err) => {
    failed += 1;
    console.log(`not ok - ${err.stack ?? err}`);
  })
  .finally(() => {
    console.log(`${passed} passed, ${failed} failed`);
    process.exitCode = failed === 0 ? 0 : 1;
  });
