// Starts the real quillmate headless for the page tests and the page benchmark: private folders for every place
// the program writes, and the page address each window prints (main, capsule, qa) with its own token.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const CHROMIUM = process.env.QM_CHROMIUM ?? '/usr/bin/chromium';

/** Private folders for every place the program writes, and the environment that points it there. */
export function privateFolders(extraEnv = {}) {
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
    // Model downloads never leave this machine in the page tests: a closed loopback port unless a test names its
    // own fake hub.
    QUILLMATE_MODEL_HUB: 'http://127.0.0.1:9',
    ...extraEnv,
  };
  return { tmp, env, remove: () => fs.rmSync(tmp, { recursive: true, force: true }) };
}

/** Runs the program with the given environment until it printed the page address of each labelled window. */
export async function launchQuillmate(program, env, labels = ['main', 'capsule', 'qa']) {
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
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
  /** Ends the program (as the system does at log-out) and waits until it is gone. */
  const end = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await Promise.race([exited, new Promise((r) => setTimeout(r, 30000).unref())]);
  };
  return { child, pages, end };
}

export async function startQuillmate(program, extraEnv = {}, labels = ['main', 'capsule', 'qa'], seed = null) {
  const folders = privateFolders(extraEnv);
  if (seed) seed(folders.env);
  const run = await launchQuillmate(program, folders.env, labels);
  const stop = () => {
    run.child.kill('SIGTERM');
    folders.remove();
  };
  return { child: run.child, pages: run.pages, env: folders.env, stop };
}

// A one-second 16 kHz tone as the microphone: the program lists it as the device "WAV: mic.wav".
export function writeToneWav(file) {
  const rate = 16000;
  const samples = rate;
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + samples * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) buf.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  fs.writeFileSync(file, buf);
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

/**
 * Waits for a condition of a page, a file or a peer to hold (true), asking it every tenth of a second, or gives up
 * after `ms` (false): the bound only ends a wait whose event never comes, so it is generous for a busy machine.
 */
export async function until(done, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await done()) return true;
    if (Date.now() >= end) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Waits (bounded, as `until`) until a file exists. */
export function fileAppears(file, ms = 30000) {
  return until(() => fs.existsSync(file), ms);
}

/** The check that the program's standard error holds no memory or undefined-behaviour report. */
export function checkNoSanitizerReport(check, stderr) {
  const report = /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/.exec(stderr);
  check('the program ended without a memory or undefined-behaviour report', !report, report ? stderr.slice(report.index, report.index + 3000) : undefined);
}
