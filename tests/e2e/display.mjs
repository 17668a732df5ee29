// A private Xvfb display for the tests that watch the program's real windows, and what they do there with xdotool:
// find a window by its title, wait until it is gone, press keys as a hand does.
import { execFileSync, spawn } from 'node:child_process';

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/** Starts Xvfb on a free display number: {env, xdotool(...args), end()}. */
export async function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const displayNumber = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20000);
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  const DISPLAY = `:${displayNumber}`;
  const env = { ...process.env, DISPLAY };
  const xdotool = (...args) => execFileSync('xdotool', args, { env, encoding: 'utf8' });

  // The visible windows whose title matches the pattern (none: xdotool answers 1).
  const windowsNamed = (pattern) => {
    try {
      return xdotool('search', '--onlyvisible', '--name', pattern).split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
  // The newest visible window whose title matches, once it is there (null when it does not come).
  async function windowTitled(pattern, ms = 20000, except = []) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      const ids = windowsNamed(pattern).filter((id) => !except.includes(id));
      if (ids.length) return ids[ids.length - 1];
      await pause(150);
    }
    return null;
  }
  // Whether the windows that match the pattern (or only the window `id` among them) are gone within the time.
  async function windowGone(pattern, ms = 10000, id = null) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      const ids = windowsNamed(pattern);
      if (id ? !ids.includes(id) : ids.length === 0) return true;
      await pause(150);
    }
    return false;
  }
  // A key pressed and held as a hand does, then released; with a modifier, the modifier goes down first and up last.
  async function press(key, modifier = null) {
    if (modifier) xdotool('keydown', modifier);
    xdotool('keydown', key);
    await pause(280);
    xdotool('keyup', key);
    if (modifier) {
      await pause(60);
      xdotool('keyup', modifier);
    }
  }
  // A picture of the whole screen in `file`; nothing when the display is gone.
  const screenshot = (file) => {
    try {
      execFileSync('import', ['-window', 'root', file], { env });
    } catch {
      // the display may be gone
    }
  };
  return { DISPLAY, env, xdotool, windowsNamed, windowTitled, windowGone, press, screenshot, end: () => xvfb.kill() };
}
