// What the page flows share: a small account service on 127.0.0.1 (sign-in, the account record with its devices,
// customer profiles with their timelines), the files that hold a text, and the main window's navigation.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

/**
 * Starts the account service. `account` is the record sign-in and bootstrap answer, `token` the only one it
 * takes, `devices` the bootstrap's device list, `noteTime` the time it gives a new timeline entry, `client` the
 * version policy, `password` (when given) the only password sign-in takes. `control.refusing` makes it refuse
 * every signed-in request, as a service does when it revokes a session (`control.noCustomerChanges` takes away
 * the change of a customer); `requests` lists what it was asked. Its
 * refusals of a sign-in and of a customer number already taken are worded in English, as the real service does.
 * Customers are listed, made, changed (PATCH) and have timelines.
 */
export function startAccountService({ account, token, devices = [], noteTime, client = {}, password = null }) {
  const customers = [];
  const timelines = {};
  const requests = [];
  // `noCustomerChanges`: the service has no call to change a saved customer (an older one), and answers its
  // PATCH with a 404 worded in English.
  const control = { refusing: false, noCustomerChanges: false };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body, auth: req.headers.authorization });
      res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
      res.setHeader('Access-Control-Allow-Headers', 'Accept, Content-Type, Authorization, X-Client-Platform, X-Client-Version, X-Device-Id');
      res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PATCH');
      if (req.method === 'OPTIONS') return res.end();
      res.setHeader('Content-Type', 'application/json');
      const send = (value, status = 200) => {
        res.statusCode = status;
        res.end(JSON.stringify(value));
      };
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname === '/v1/client/version') return send({ ok: true, client });
      if (req.method === 'POST' && url.pathname === '/v1/auth/login') {
        if (password !== null && JSON.parse(body || '{}').password !== password)
          return send({ ok: false, error: { code: 'invalid_credentials', message: 'invalid credentials' } }, 401);
        return send({ ok: true, token, expiresAt: '2030-01-01T00:00:00+00:00', account });
      }
      if (req.headers.authorization !== `Bearer ${token}` || control.refusing) return send({ ok: false, error: { code: 'unauthorized', message: '登录已过期' } }, 401);
      if (url.pathname === '/v1/client/bootstrap') return send({ ok: true, account, devices });
      if (url.pathname === '/v1/devices/bind' && req.method === 'POST') return send({ ok: true });
      if (url.pathname === '/v1/customers' && req.method === 'GET') {
        const q = url.searchParams.get('q') ?? '';
        return send({ ok: true, customers: customers.filter((c) => !q || JSON.stringify(c).includes(q)) });
      }
      if (url.pathname === '/v1/customers' && req.method === 'POST') {
        const customer = { id: `cus-${customers.length + 1}`, ...JSON.parse(body || '{}') };
        if (customers.some((c) => c.customerNo === customer.customerNo))
          return send({ ok: false, error: { code: 'customer_no_taken', message: 'customer number already exists' } }, 409);
        customers.push(customer);
        return send({ ok: true, customer });
      }
      const one = /^\/v1\/customers\/([^/]+)$/.exec(url.pathname);
      if (one && req.method === 'PATCH' && control.noCustomerChanges)
        return send({ ok: false, error: { code: 'not_found', message: 'Not Found' } }, 404);
      if (one && req.method === 'PATCH') {
        const customer = customers.find((c) => c.id === decodeURIComponent(one[1]));
        if (!customer) return send({ ok: false, error: { code: 'not_found', message: '没有这个客户' } }, 404);
        Object.assign(customer, JSON.parse(body || '{}'), { id: customer.id });
        return send({ ok: true, customer });
      }
      const timeline = /^\/v1\/customers\/([^/]+)\/timeline$/.exec(url.pathname);
      if (timeline) {
        const id = decodeURIComponent(timeline[1]);
        timelines[id] ??= [];
        if (req.method === 'POST') {
          const entry = { id: `note-${timelines[id].length + 1}`, ...JSON.parse(body || '{}'), createdAt: noteTime };
          timelines[id].push(entry);
          return send({ ok: true, entry });
        }
        return send({ ok: true, timeline: timelines[id] });
      }
      send({ ok: false, error: { code: 'not_found', message: '没有这个接口' } }, 404);
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ server, control, customers, timelines, requests, base: `http://127.0.0.1:${server.address().port}` })));
}

/** The file's text when it is small enough to read whole; null when it is larger or has gone meanwhile. */
export function smallFileText(file, limit = 2_000_000) {
  try {
    if (fs.statSync(file).size >= limit) return null;
    return fs.readFileSync(file, 'utf8');
  } catch (error) {
    // The program writes its files atomically: a temporary file listed a moment ago may have been renamed since.
    if (error.code === 'ENOENT') return null;
    throw error;
  }
}

/** Every text file below a folder that holds the text. */
export function filesHolding(dir, text) {
  const out = [];
  if (!fs.existsSync(dir)) return out;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    if (smallFileText(file)?.includes(text)) out.push(file);
  }
  return out;
}

/** Opens the main window's page afresh (the address may differ from the open one only in its window token). */
export async function openMain(page, address) {
  await page.goto('about:blank');
  await page.goto(address);
  await page.waitForFunction(() => window.__medicalBootRendered === true, null, { timeout: 15000 });
  await page.locator('nav[aria-label="导航"]').waitFor({ timeout: 15000 });
}

/** Goes to a view by its navigation button and waits until it is drawn. */
export async function showView(page, id) {
  await page.locator(`nav button[data-view="${id}"]`).click();
  await page.locator(`main .wl-view[data-view="${id}"]`).waitFor({ timeout: 15000 });
}

// The language the phone page on `port` is served in (its <html lang>); null while the phone server does not
// answer.
export function phonePageLanguage(port) {
  return new Promise((resolve) => {
    const req = https.get({ host: '127.0.0.1', port, path: '/', rejectUnauthorized: false, timeout: 3000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve(/<html lang="([^"]*)"/.exec(body)?.[1] ?? null));
    });
    req.on('error', () => resolve(null));
    req.on('timeout', () => req.destroy());
  });
}

/** Every page of the context keeps each toast a settings view announces, in order, in `window.__toasts`. */
export function collectToasts(context) {
  return context.addInitScript(() => {
    window.__toasts = [];
    document.addEventListener('quillmate:saved-toast', (e) => window.__toasts.push(e.detail));
  });
}

/** Asks `done` every tenth of a second until it holds (true) or `ms` went by (false). */
export async function pollUntil(page, done, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await done()) return true;
    if (Date.now() >= end) return false;
    await page.waitForTimeout(100);
  }
}

/**
 * Waits until the program has answered what the page asked for so far (it answers a page's calls in order) and the
 * page has drawn what it made of the answers.
 */
export async function settled(page) {
  await page.evaluate(async () => (await import('/bridge/qm-bridge.js')).invoke('list_history', {}));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}
