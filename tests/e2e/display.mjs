// A private Xvfb display for the tests that watch the program's real windows, and what they do there with xdotool:
// find a window by its title, wait until it is gone, press keys as a hand does, read what a text field holds.
import { execFileSync, spawn } from 'node:child_process';

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// What `probe` answers once it answers something (looked at every 100 ms, at most `ms`); null when it never does.
async function once(probe, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const found = probe();
    if (found !== null && found !== undefined && found !== false) return found;
    if (Date.now() >= end) return null;
    await pause(100);
  }
}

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
  const found = (...args) => {
    try {
      return xdotool('search', '--onlyvisible', ...args).split('\n').filter(Boolean);
    } catch {
      return [];  // none: xdotool answers 1
    }
  };

  // The visible windows whose title matches the pattern.
  const windowsNamed = (pattern) => found('--name', pattern);
  // The newest visible window whose title matches, once it is there (null when it does not come).
  const windowTitled = (pattern, ms = 20000, except = []) =>
    once(() => windowsNamed(pattern).filter((id) => !except.includes(id)).at(-1), ms);
  // Whether the windows that match the pattern (or only the window `id` among them) are gone within the time.
  const windowGone = async (pattern, ms = 10000, id = null) =>
    (await once(() => {
      const ids = windowsNamed(pattern);
      return id ? !ids.includes(id) : ids.length === 0;
    }, ms)) === true;
  // The visible windows of the process `pid`, with their titles ([{id, title}]).
  const windowsOf = (pid) =>
    found('--pid', String(pid)).flatMap((id) => {
      try {
        return [{ id, title: xdotool('getwindowname', id).replace(/\n$/, '') }];
      } catch {
        return [];  // gone meanwhile
      }
    });
  // The newest visible untitled window of the process once it is there (null when none comes): GTK asks its own
  // questions in such a window.
  const untitledWindowOf = (pid, ms = 20000) => once(() => windowsOf(pid).filter((w) => w.title === '').at(-1)?.id, ms);
  // Whether the window `id` of the process is gone within the time.
  const windowOfGone = async (pid, id, ms = 10000) =>
    (await once(() => !windowsOf(pid).some((w) => w.id === id), ms)) === true;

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
  // The clipboard's text (null when nobody holds it); with `text`, the clipboard is taken with that text instead.
  const clipboard = (text) => {
    const xclip = (args, options) => execFileSync('xclip', ['-selection', 'clipboard', ...args], { env, ...options });
    try {
      if (text === undefined) return xclip(['-o'], { encoding: 'utf8', timeout: 10000 });
      xclip(['-i'], { input: text, stdio: ['pipe', 'ignore', 'ignore'] });
    } catch {
      // nobody holds the clipboard
    }
    return null;
  };
  // What the focused text field holds, read as a user copies it: a marker on the clipboard first (once the clipboard
  // answers it), then Ctrl+A and Ctrl+C, and the clipboard's text once it is no longer the marker (null when the
  // field's text does not come). The text stays selected.
  async function focusedText(ms = 20000) {
    const marker = `marker ${process.pid} ${Date.now()}`;
    clipboard(marker);
    if (!(await once(() => clipboard() === marker, ms))) return null;
    await press('a', 'ctrl');
    await press('c', 'ctrl');
    return once(() => {
      const text = clipboard();
      return text !== marker ? text : null;
    }, ms);
  }
  // A picture of the whole screen in `file`; nothing when the display is gone.
  const screenshot = (file) => {
    try {
      execFileSync('import', ['-window', 'root', file], { env });
    } catch {
      // the display may be gone
    }
  };
  return {
    DISPLAY, env, xdotool, windowsNamed, windowTitled, windowGone, windowsOf, untitledWindowOf, windowOfGone, press,
    clipboard, focusedText, screenshot, end: () => xvfb.kill(),
  };
}
