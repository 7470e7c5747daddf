// Shared pieces of the remote page tests: the stub host page, status and preference records, the
// download manager's scripts, and helpers that open the page and read its state.
import { before, after } from 'node:test';
import { startServer, launchBrowser, installBridge, newContext, logToasts, setReply, settle, TIMEOUT } from './harness.mjs';

export const HOST_A = 'a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90';
export const HOST_B = 'b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8';
export const HOST_C = 'c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00';

// A small stand-in for a microscope's web interface, so the screenshots show a realistic frame.
export function hostPage(name) {
  return `<!DOCTYPE html><html lang="zh-CN"><head><meta charset="UTF-8"><title>${name}</title>
<style>
  html,body{margin:0;height:100%;font-family:sans-serif;background:#f5f7fa;color:#303133}
  body{display:grid;grid-template-columns:1fr 280px;grid-template-rows:48px 1fr}
  header{grid-column:1/3;display:flex;align-items:center;gap:12px;padding:0 18px;background:#fff;border-bottom:1px solid #e4e7ed;font-weight:600}
  header small{color:#909399;font-weight:400}
  .live{margin:16px;border-radius:8px;background:radial-gradient(circle at 45% 50%,#9fb8c9 0,#5d7a8f 28%,#233746 62%,#0c151c 100%);position:relative}
  .live span{position:absolute;left:14px;bottom:12px;color:#fff;font-size:12px;background:rgba(0,0,0,.35);padding:3px 8px;border-radius:4px}
  aside{margin:16px 16px 16px 0;background:#fff;border:1px solid #e4e7ed;border-radius:8px;padding:14px;font-size:13px}
  aside h2{font-size:14px;margin:0 0 12px}
  .row{display:flex;justify-content:space-between;padding:8px 0;border-bottom:1px solid #f0f2f5}
  a{color:#1688d4}
</style></head><body>
<header>${name} <small id="mode"></small></header>
<div class="live"><span>实时画面 · 40×</span></div>
<aside><h2>载物台</h2><div class="row"><span>X</span><span>12.40 mm</span></div>
<div class="row"><span>Y</span><span>8.05 mm</span></div><div class="row"><span>焦距</span><span>1.72 mm</span></div>
<p><a href="/files/slide-001.tiff" download>下载当前图像</a></p></aside>
<script>document.getElementById('mode').textContent = new URLSearchParams(location.search).get('access') || '';</script>
</body></html>`;
}

export const session = (hostNodeId, phase, proxyUrl) => ({
  phase, connectionStage: 'ready', hostNodeId, proxyUrl, transportKind: 'P2P 直连',
});
export const preferences = (recent) => ({
  defaultPort: 8088, autoOpenRemote: true, ipv4Only: false,
  recentConnections: recent.map(([hostNodeId, displayName]) => ({ hostNodeId, displayName })),
});

// The download manager's scripts, written exactly as it writes them (texts as JSON literals).
export const lit = (text) => JSON.stringify(text);
export const scripts = {
  start: (id, name, url) => `window.__zernyDownloads?.add({id:${lit(id)}, filename:${lit(name)}, url:${lit(url)}, state:'progressing', progress:0, downloadedBytes:0, totalBytes:0, size:'-'});`,
  startRefused: (id, name, url) => `window.__zernyDownloads?.add({id:${lit(id)}, filename:${lit(name)}, url:${lit(url)}, state:'failed', progress:0, size:'-', error:'下载任务初始化失败'});`,
  incomplete: (url) => `window.__zernyDownloads?.updateByUrl(${lit(url)}, {state:'failed', error:'下载未完成'});`,
  webViewFailed: (url, name) => `window.__zernyDownloads?.updateByUrl(${lit(url)}, {state:'failed', filename:${lit(name)}, error:'下载失败'});`,
  webViewCompleted: (url, name, size, path) => `window.__zernyDownloads?.updateByUrl(${lit(url)}, {state:'completed', progress:100, filename:${lit(name)}, size:${lit(size)}, savedPath:${lit(path)}});`,
  response: (id, name, total, size) => `window.__zernyDownloads?.update(${lit(id)}, {filename:${lit(name)}, totalBytes:${total}, progress:0, size:${lit(size)}});`,
  progress: (id, done, total, pct, size) => `window.__zernyDownloads?.update(${lit(id)}, {downloadedBytes:${done}, totalBytes:${total}, progress:${pct}, size:${lit(size)}});`,
  completed: (id, done, total, name, size, path) => `window.__zernyDownloads?.update(${lit(id)}, {state:'completed', progress:100, downloadedBytes:${done}, totalBytes:${total}, filename:${lit(name)}, size:${lit(size)}, savedPath:${lit(path)}});`,
  failed: (id, error) => `window.__zernyDownloads?.update(${lit(id)}, {state:'failed', error:${lit(error)}});`,
  cancelled: (id) => `window.__zernyDownloads?.update(${lit(id)}, {state:'cancelled', size:'已取消'});`,
};
// Evaluated the way the web view does it: one script text in the page's main world.
export const run = (page, script) => page.evaluate((s) => { (0, eval)(s); }, script);

export const MB = 1024 * 1024;

// The browser, the page server and two stand-ins for hosts' local proxies, shared by one test file.
export const env = {};

export function useRemoteEnv() {
  before(async () => {
    env.browser = await launchBrowser();
    env.pages = await startServer();
    env.hostA = await startServer({ '/': { body: hostPage('实验室显微镜') } });
    env.hostB = await startServer({ '/': { body: hostPage('病理科显微镜') } });
  });
  after(async () => {
    await env.browser?.close();
    await Promise.all([env.pages?.close(), env.hostA?.close(), env.hostB?.close()]);
  });
}

export function defaultReplies() {
  return {
    get_viewer_sessions: [
      session(HOST_A, 'connected', env.hostA.base),
      session(HOST_B, 'reconnecting', `${env.hostB.base}/`),
      session(HOST_C, 'connecting', ''),
    ],
    get_viewer_preferences: preferences([[HOST_A, '实验室显微镜'], [HOST_B, '病理科显微镜']]),
  };
}

export async function openRemote({ replies = defaultReplies(), query = '', viewport = { width: 1120, height: 740 }, bridge = true } = {}) {
  const context = await newContext(env.browser, { viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await logToasts(page);
  if (bridge) await installBridge(page, replies);
  // The page is ready once its script has run; the frame's own load matters only to the tests that
  // wait for it (waitFrameLoaded, frameAt).
  await page.goto(`${env.pages.base}/remote.html${query}`, { waitUntil: 'domcontentloaded' });
  page.errors = errors;
  return page;
}

export const closePage = (page) => page.context().close();
export const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
export const frameSrc = (page) => page.$eval('#remote-frame', (f) => f.getAttribute('src'));
export const tabs = (page) => page.$$eval('.remote-tab', (list) => list.map((t) => ({
  host: t.dataset.hostId,
  active: t.classList.contains('is-active'),
  label: t.getAttribute('aria-label'),
  badge: t.querySelector('.remote-tab-badge').textContent,
  name: t.querySelector('.remote-tab-label').textContent,
  status: t.querySelector('.remote-tab-status').textContent,
  statusClass: t.querySelector('.remote-tab-status').className,
  close: t.querySelector('.remote-tab-close').getAttribute('aria-label'),
})));
export const waitTabs = (page, n) => page.waitForFunction((count) => document.querySelectorAll('.remote-tab').length === count, n);
// Waits until the toast has been shown, even if it has left again: a step of the test can take
// longer than a toast stays.
export const waitToast = (page, message) => page.waitForFunction((m) => window.__toastLog.some((t) => t.text === m), message);

// Holds the page's refreshes while `steps` run (their replies stay pending, then answer as before):
// each refresh rebuilds the tab bar, and on a loaded machine one click can take longer than the
// refresh period, so a tab would be replaced under every attempt.
export async function holdRefreshes(page, steps) {
  const sessions = await page.evaluate(() => window.__replies.get_viewer_sessions);
  await setReply(page, 'get_viewer_sessions', { pending: true });
  try {
    await steps();
  } finally {
    await setReply(page, 'get_viewer_sessions', sessions);
    await settle(page, 'get_viewer_sessions', sessions);
  }
}
export const modalOpen = (page) => page.$eval('#confirm-modal', (m) => !m.hidden);
export const waitModal = (page, open) => page.waitForFunction((o) => !document.getElementById('confirm-modal').hidden === o, open);
export const waitCall = (page, command, n = 1) => page.waitForFunction(
  ([c, k]) => window.__calls.filter((x) => x.command === c).length >= k, [command, n]);
export const modal = (page) => page.evaluate(() => ({
  title: document.getElementById('confirm-modal-title').textContent,
  message: document.getElementById('confirm-modal-message').textContent,
  cancel: document.getElementById('confirm-modal-cancel').textContent,
  confirm: document.getElementById('confirm-modal-confirm').textContent,
  confirmClass: document.getElementById('confirm-modal-confirm').className,
  inputShown: !document.getElementById('confirm-modal-input-wrap').hidden,
  inputValue: document.getElementById('confirm-modal-input').value,
  placeholder: document.getElementById('confirm-modal-input').placeholder,
  focused: document.activeElement && document.activeElement.id,
}));

export async function waitFrameLoaded(page, prefix) {
  for (const end = Date.now() + TIMEOUT; Date.now() < end;) {
    const frame = page.frames().find((f) => f.url().startsWith(prefix));
    if (frame) return frame.waitForLoadState('load');
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no frame loaded from ${prefix}`);
}

// Waits until the remote frame has committed and loaded `url`, so that its request has reached the
// host's server before the test counts them.
export async function frameAt(page, url) {
  const frame = await (await page.$('#remote-frame')).contentFrame();
  await frame.waitForURL(url, { waitUntil: 'load' });
}

export function waitToastGone(page) {
  return page.waitForFunction(() => document.querySelectorAll('#toast-container .toast').length === 0);
}
