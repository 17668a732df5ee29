// Browser test of the reply-settings view's chat-reply actions against the real headless program: the buttons
// reach their commands, a refusal shows in the view, a reply that finds nothing on the clipboard ends in the
// capsule, and the companion customer library's status follows its snapshot file.
//   node reply.e2e.mjs <quillmate> <screenshot folder>
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, checks, startQuillmate } from './program.mjs';

const [program, shotDir] = process.argv.slice(2);
const { check, fail, summary } = checks();

fs.mkdirSync(shotDir, { recursive: true });
const { pages, env, stop } = await startQuillmate(program, { FERNCAST_API_BASE: 'http://127.0.0.1:9' });
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
const context = await browser.newContext({ viewport: { width: 1240, height: 800 }, locale: 'zh-CN' });
const shot = (page, name) => page.screenshot({ path: path.join(shotDir, `${name}.png`) });

async function openReplyView(main) {
  await main.locator('nav button[data-view="overview"]').click();
  await main.locator('main .wl-view[data-view="overview"]').waitFor();
  await main.locator('nav button[data-view="reply"]').click();
  await main.locator('main .wl-view[data-view="reply"]').waitFor({ timeout: 15000 });
}

try {
  const capsule = await context.newPage();
  await capsule.goto(pages.capsule);
  const main = await context.newPage();
  const pageErrors = [];
  main.on('pageerror', (e) => pageErrors.push(String(e)));
  await main.goto(pages.main);
  await main.locator('nav[aria-label="导航"]').waitFor({ timeout: 15000 });
  await openReplyView(main);

  const view = main.locator('main .wl-view[data-view="reply"]');
  const buttons = await view.locator('[data-reply-actions] button').allTextContents();
  check('the view offers the five reply actions', buttons.join(',') === '读取剪贴板回复,复制文字回复,复制图片回复,聊天截图,再次填入', buttons);
  const status = view.locator('[data-luchuan-status]');
  const feedback = view.locator('[data-reply-feedback]');
  await main.waitForFunction(
    () => !document.querySelector('[data-luchuan-status]')?.textContent?.includes('正在检查'), null, { timeout: 15000 });
  check('without a companion library the view says how to get one',
    (await status.textContent()) === '尚未发现鹭川客户库，请在鹭川点击“同步到输入法”' && (await status.getAttribute('data-luchuan-status')) === 'missing',
    await status.textContent());
  await shot(main, 'reply-actions');

  // Nothing kept to fill again: the command's refusal in the view.
  await view.getByRole('button', { name: '再次填入' }).click();
  await feedback.locator('.wl-error-text').waitFor({ timeout: 15000 });
  check('fill again without a kept reply shows the refusal', (await feedback.locator('.wl-error-text').textContent()) === '没有可再次填入的回复。',
    await feedback.locator('.wl-error-text').textContent());
  await shot(main, 'reply-refill-refused');

  // A reply with an empty clipboard: the start answers at once, the view follows the task and shows its failure
  // (never a success), as the capsule does.
  const emptyClipboard = '剪贴板里没有文字或图片，请先复制聊天记录。';
  for (const label of ['复制文字回复', '读取剪贴板回复']) {
    await view.getByRole('button', { name: label }).click();
    const ended = await main
      .waitForFunction(() => document.querySelector('[data-reply-feedback]')?.getAttribute('data-reply-phase') === 'failed', null, { timeout: 10000 })
      .then(() => true, () => false);
    const shown = await feedback.innerText();
    check(`${label} with an empty clipboard shows the program's failure in the view`,
      ended && (await feedback.locator('.wl-error-text').textContent()) === emptyClipboard, shown);
    check(`${label} shows no success for the failure`, (await feedback.locator('.wl-notice').count()) === 0 && !shown.includes('已开始'), shown);
    await shot(main, `reply-failed-${label}`);
    // The capsule's return to idle (2.2 s after the failure) before the next start.
    await capsule.waitForFunction(() => !document.body.innerText.includes('剪贴板里没有'), null, { timeout: 8000 }).catch(() => {});
  }
  // An image reply with no image: the capsule's failure is the view's.
  await view.getByRole('button', { name: '复制图片回复' }).click();
  const imageEnded = await main
    .waitForFunction(() => document.querySelector('[data-reply-feedback]')?.getAttribute('data-reply-phase') === 'failed', null, { timeout: 10000 })
    .then(() => true, () => false);
  const imageError = imageEnded ? await feedback.locator('.wl-error-text').textContent() : null;
  const capsuleText = await capsule.locator('body').innerText();
  check('复制图片回复 without an image shows the capsule’s failure in the view',
    Boolean(imageError) && capsuleText.includes(imageError) && (await feedback.locator('.wl-notice').count()) === 0, { imageError, capsuleText: capsuleText.slice(0, 200) });
  await shot(capsule, 'reply-capsule-empty-clipboard');

  // The companion library appears once its snapshot file is there.
  const folder = path.join(env.LOCALAPPDATA, 'Luchuan', 'bridge');
  fs.mkdirSync(folder, { recursive: true });
  const customer = {
    customerId: 'k1', displayName: '张姐', grade: 'A', score: 90, projects: ['水光针'], concerns: ['怕疼'], stage: '意向',
    followUpAdvice: '周五回访', followUpAt: '', reminderEnabled: false, followUpCompleted: false, doNotDisturb: false,
    recentSummary: '想补水', updatedAt: 1,
  };
  fs.writeFileSync(path.join(folder, 'snapshot.json'), JSON.stringify({ schema: 'luchuan.bridge.v1', generatedAt: 7, tenantId: 't', customers: [customer] }));
  await openReplyView(main);
  await main.waitForFunction(
    () => document.querySelector('[data-luchuan-status]')?.getAttribute('data-luchuan-status') === 'connected', null,
    { timeout: 15000 }).catch(() => {});
  check('with a snapshot the view counts its customers',
    (await view.locator('[data-luchuan-status]').textContent()) === '已保存 1 位鹭川客户；每 10 秒检查更新，截图时由大模型自动识别客户',
    await view.locator('[data-luchuan-status]').textContent());
  await shot(main, 'reply-luchuan-connected');
  check('no page errors', pageErrors.length === 0, pageErrors);
} catch (e) {
  fail(`unexpected: ${e?.stack ?? e}`);
} finally {
  await browser.close();
  stop();
}
process.exit(summary());
