// Starts the real quillmate headless for the page tests and the page benchmark: private folders for every place
// the program writes, and the page address each window prints (main, capsule, qa) with its own token.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const CHROMIUM = process.env.QM_CHROMIUM ?? '/usr/bin/chromium';

export async function startQuillmate(program, extraEnv = {}, labels = ['main', 'capsule', 'qa']) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-pages-'));
  const dir = (name) => {
    const p = path.join(tmp, name);
    fs.mkdirSync(p, { mode: 0o700 });
    return p;
  };
  const env = {
    PATH: '/usr/bin:/bin',
    HOME: dir('home'),
    TMPDIR: dir('tmp'),
    APPDATA: dir('roaming'),
    LOCALAPPDATA: dir('local'),
    XDG_CONFIG_HOME: dir('config'),
    XDG_STATE_HOME: dir('state'),
    XDG_DATA_HOME: dir('data'),
    XDG_RUNTIME_DIR: dir('run'),
    ...extraEnv,
  };
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const pages = await new Promise((resolve, reject) => {
    const found = {};
    const timer = setTimeout(() => reject(new Error(`quillmate printed no page addresses: ${stderr}`)), 30000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^(\w[\w-]*) window page: (http:\/\/127\.0\.0\.1:\d+\/\S+)$/.exec(line);
      if (!m) return;
      found[m[1]] = m[2];
      if (labels.every((l) => found[l])) {
        clearTimeout(timer);
        resolve(found);
      }
    });
    child.on('exit', (code) => reject(new Error(`quillmate exited with ${code}: ${stderr}`)));
  });
  const stop = () => {
    child.kill('SIGTERM');
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  return { child, pages, env, stop };
}

/** TAP-style checks: `check(name, condition, detail)`, `skip(name, reason)`, `summary()` (the exit code). */
export function checks() {
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  return {
    check(name, condition, detail) {
      if (condition) {
        passed += 1;
        console.log(`ok - ${name}`);
      } else {
        failed += 1;
        console.log(`not ok - ${name}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
      }
    },
    skip(name, reason) {
      skipped += 1;
      console.log(`ok - ${name} # SKIP ${reason}`);
    },
    fail(text) {
      failed += 1;
      console.log(`not ok - ${text}`);
    },
    summary() {
      console.log(`# ${passed} passed, ${failed} failed, ${skipped} skipped`);
      return failed === 0 ? 0 : 1;
    },
  };
}
