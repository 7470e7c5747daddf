// The remote page in headless Chromium: preview, host tabs, the frame address, the dialogs, the
// close request and the download panel driven by the download manager's own scripts.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, installBridge, setReply, emit, calls, screenshot,
} from './harness.mjs';

const HOST_A = 'a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90';
const HOST_B = 'b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8';
const HOST_C = 'c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00';

// A small stand-in for a microscope's web interface, so the screenshots show a realistic frame.
function hostPage(name) {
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

const session = (hostNodeId, phase, proxyUrl) => ({
  phase, connectionStage: 'ready', hostNodeId, proxyUrl, transportKind: 'P2P 直连',
});
const preferences = (recent) => ({
  defaultPort: 8088, autoOpenRemote: true, ipv4Only: false,
  recentConnections: recent.map(([hostNodeId, displayName]) => ({ hostNodeId, displayName })),
});

// The download manager's scripts, written exactly as it writes them (texts as JSON literals).
const lit = (text) => JSON.stringify(text);
const scripts = {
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
const run = (page, script) => page.evaluate((s) => { (0, eval)(s); }, script);

const MB = 1024 * 1024;

let browser;
let pages;  // serves web/
let hostA;  // stands in for host A's local proxy
let hostB;

before(async () => {
  browser = await launchBrowser();
  pages = await startServer();
  hostA = await startServer({ '/': { body: hostPage('实验室显微镜') } });
  hostB = await startServer({ '/': { body: hostPage('病理科显微镜') } });
});

after(async () => {
  await browser?.close();
  await Promise.all([pages?.close(), hostA?.close(), hostB?.close()]);
});

function defaultReplies() {
  return {
    get_viewer_sessions: [
      session(HOST_A, 'connected', hostA.base),
      session(HOST_B, 'reconnecting', `${hostB.base}/`),
      session(HOST_C, 'connecting', ''),
    ],
    get_viewer_preferences: preferences([[HOST_A, '实验室显微镜'], [HOST_B, '病理科显微镜']]),
  };
}

async function openRemote({ replies = defaultReplies(), query = '', viewport = { width: 1120, height: 740 }, bridge = true } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (bridge) await installBridge(page, replies);
  await page.goto(`${pages.base}/remote.html${query}`);
  page.errors = errors;
  return page;
}

const closePage = (page) => page.context().close();
const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const frameSrc = (page) => page.$eval('#remote-frame', (f) => f.getAttribute('src'));
const tabs = (page) => page.$$eval('.remote-tab', (list) => list.map((t) => ({
  host: t.dataset.hostId,
  active: t.classList.contains('is-active'),
  label: t.getAttribute('aria-label'),
  badge: t.querySelector('.remote-tab-badge').textContent,
  name: t.querySelector('.remote-tab-label').textContent,
  status: t.querySelector('.remote-tab-status').textContent,
  statusClass: t.querySelector('.remote-tab-status').className,
  close: t.querySelector('.remote-tab-close').getAttribute('aria-label'),
})));
const waitTabs = (page, n) => page.waitForFunction((count) => document.querySelectorAll('.remote-tab').length === count, n);
const toasts = (page) => page.$$eval('#toast-container .toast', (list) => list.map((t) => ({ text: t.textContent, cls: t.className })));
const waitToast = (page, message) => page.waitForFunction(
  (m) => Array.from(document.querySelectorAll('#toast-container .toast')).some((t) => t.textContent === m), message);
const modalOpen = (page) => page.$eval('#confirm-modal', (m) => !m.hidden);
const waitModal = (page, open) => page.waitForFunction((o) => !document.getElementById('confirm-modal').hidden === o, open);
const waitCall = (page, command, n = 1) => page.waitForFunction(
  ([c, k]) => window.__calls.filter((x) => x.command === c).length >= k, [command, n]);
const modal = (page) => page.evaluate(() => ({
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

describe('static preview', () => {
  test('without the shell API the page shows its preview and still runs the download panel', async () => {
    const page = await openRemote({ bridge: false });
    assert.equal(await page.title(), 'Zerny Viewer - 远程控制（预览）');
    assert.equal(await frameSrc(page), 'about:blank');
    assert.equal(await text(page, '#remote-tabbar'), '暂无远程设备');
    assert.equal(await text(page, '#download-list'), '暂无下载记录');
    assert.equal(await page.$eval('#download-panel', (p) => p.hidden), true);
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__zernyDownloads).sort()),
      ['add', 'clear', 'update', 'updateByUrl']);

    // Buttons that need the shell do nothing; the panel still works.
    await page.click('#btn-close');
    await page.click('#btn-downloads');
    assert.equal(await page.$eval('#download-panel', (p) => p.hidden), false);
    assert.equal(await page.$eval('#btn-downloads', (b) => b.getAttribute('aria-expanded')), 'true');
    await run(page, scripts.start('viewer_dl_1_1', 'a.txt', 'http://127.0.0.1:9/files/a.txt'));
    assert.equal(await page.$$eval('.download-item', (l) => l.length), 1);
    assert.equal(await page.$eval('#download-badge', (b) => b.textContent), '1');
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test('the document carries its fixed texts, labels and drag regions', async () => {
    const page = await openRemote({ bridge: false });
    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      body: document.body.className,
      tabbarLabel: document.getElementById('remote-tabbar').getAttribute('aria-label'),
      drag: Array.from(document.querySelectorAll('[data-drag-region]')).map((e) => e.id || e.className),
      appRegion: getComputedStyle(document.querySelector('.titlebar')).getPropertyValue('-webkit-app-region'),
      controlsRegion: getComputedStyle(document.querySelector('.titlebar-controls')).getPropertyValue('-webkit-app-region'),
      buttons: Array.from(document.querySelectorAll('.titlebar-controls button')).map((b) => [b.id, b.title, b.getAttribute('aria-label')]),
      frameTitle: document.getElementById('remote-frame').title,
      frameAllow: document.getElementById('remote-frame').getAttribute('allow'),
      panelLabel: document.getElementById('download-panel').getAttribute('aria-label'),
      panelHeading: document.querySelector('.download-panel-header h2').textContent,
      panelNote: document.querySelector('.download-panel-header p').textContent,
      clear: document.getElementById('download-clear').textContent.trim(),
      panelClose: document.getElementById('download-panel-close').getAttribute('aria-label'),
      dialog: document.querySelector('#confirm-modal [role="dialog"]').getAttribute('aria-labelledby'),
      dialogDesc: document.querySelector('#confirm-modal [role="dialog"]').getAttribute('aria-describedby'),
      inputMax: document.getElementById('confirm-modal-input').maxLength,
      live: document.getElementById('toast-container').getAttribute('aria-live'),
      stylesheets: Array.from(document.querySelectorAll('link[rel="stylesheet"]')).map((l) => l.getAttribute('href')),
    }));
    assert.equal(doc.lang, 'zh-CN');
    assert.equal(doc.body, 'viewer-app remote-app');
    assert.equal(doc.tabbarLabel, '远程设备切换');
    assert.deepEqual(doc.drag, ['titlebar remote-titlebar', 'remote-tabbar']);
    assert.deepEqual(doc.buttons, [
      ['btn-downloads', '下载管理', '下载管理'],
      ['btn-minimize', '最小化', '最小化'],
      ['btn-maximize', '最大化', '最大化'],
      ['btn-close', '关闭', '关闭'],
    ]);
    assert.equal(doc.frameTitle, '远程显微镜页面');
    assert.equal(doc.frameAllow, 'fullscreen');
    assert.equal(doc.panelLabel, '下载管理');
    assert.equal(doc.panelHeading, '下载管理');
    assert.equal(doc.panelNote, '文件默认保存到系统“下载”文件夹');
    assert.equal(doc.clear, '清空记录');
    assert.equal(doc.panelClose, '关闭下载管理');
    assert.equal(doc.dialog, 'confirm-modal-title');
    assert.equal(doc.dialogDesc, 'confirm-modal-message');
    assert.equal(doc.inputMax, 64);
    assert.equal(doc.live, 'polite');
    assert.deepEqual(doc.stylesheets, ['./styles.css']);
    await closePage(page);
  });
});

describe('host tabs and frame', () => {
  test('shows connected and reconnecting hosts, selects the requested one and loads its proxy with access=remote', async () => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_B}` });
    await waitTabs(page, 2);
    await page.waitForFunction(() => document.title !== 'Zerny Viewer - 远程控制');
    assert.deepEqual(await tabs(page), [
      { host: HOST_A, active: false, label: '切换到 实验室显微镜', badge: '实', name: '实验室显微镜', status: '已连接', statusClass: 'remote-tab-status is-connected', close: '断开 实验室显微镜' },
      { host: HOST_B, active: true, label: '切换到 病理科显微镜', badge: '病', name: '病理科显微镜', status: '恢复中', statusClass: 'remote-tab-status is-reconnecting', close: '断开 病理科显微镜' },
    ]);
    assert.equal(await page.title(), 'Zerny Viewer - 病理科显微镜');
    assert.equal(await frameSrc(page), `${hostB.base}/?access=remote`);

    // A click selects another host; Enter on a focused tab selects it back.
    await page.click(`.remote-tab[data-host-id="${HOST_A}"]`);
    assert.equal(await frameSrc(page), `${hostA.base}/?access=remote`);
    assert.equal(await page.title(), 'Zerny Viewer - 实验室显微镜');
    assert.deepEqual((await tabs(page)).map((t) => t.active), [true, false]);
    await page.focus(`.remote-tab[data-host-id="${HOST_B}"]`);
    await page.keyboard.press('Enter');
    assert.equal(await frameSrc(page), `${hostB.base}/?access=remote`);
    await page.focus(`.remote-tab[data-host-id="${HOST_A}"]`);
    await page.keyboard.press(' ');
    assert.equal(await frameSrc(page), `${hostA.base}/?access=remote`);

    // Polling never reloads the frame while the address stays the same.
    const before = hostA.requests.length;
    const polls = (await calls(page, 'get_viewer_sessions')).length;
    await waitCall(page, 'get_viewer_sessions', polls + 2);
    assert.equal(hostA.requests.length, before);
    assert.equal(hostA.requests.at(-1), '/?access=remote');
    assert.deepEqual((await calls(page, 'get_viewer_preferences')).at(-1).args, {});

    // A changed proxy address reloads the frame at the next refresh.
    const moved = defaultReplies();
    moved.get_viewer_sessions[0].proxyUrl = `${hostB.base}/?access=local&access=again&tab=2`;
    await setReply(page, 'get_viewer_sessions', moved.get_viewer_sessions);
    await page.waitForFunction((u) => document.getElementById('remote-frame').getAttribute('src') === u,
      `${hostB.base}/?access=remote&tab=2`);
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test('without a host id the first shown host is selected and the title stays', async () => {
    const page = await openRemote();
    await waitTabs(page, 2);
    await page.waitForFunction(() => document.getElementById('remote-frame').getAttribute('src'));
    assert.equal(await frameSrc(page), `${hostA.base}/?access=remote`);
    assert.equal((await tabs(page))[0].active, true);
    await closePage(page);
  });

  test('a requested host that has no session falls back to the first tab without the keep-in-recent dialog', async () => {
    const page = await openRemote({ query: '?hostNodeId=ffff&promptRecent=1' });
    await page.waitForFunction(() => document.title === 'Zerny Viewer - 实验室显微镜');
    assert.equal(await frameSrc(page), `${hostA.base}/?access=remote`);
    assert.equal(await modalOpen(page), false);
    await closePage(page);
  });

  test('the access key is set by the URL rules', async () => {
    const page = await openRemote({ bridge: false });
    const cases = [
      ['http://127.0.0.1:8088', 'http://127.0.0.1:8088/?access=remote'],
      ['http://127.0.0.1:8088/', 'http://127.0.0.1:8088/?access=remote'],
      ['http://127.0.0.1:8088/live?x=1', 'http://127.0.0.1:8088/live?x=1&access=remote'],
      ['http://127.0.0.1:8088/?access=local&b=2&access=3', 'http://127.0.0.1:8088/?access=remote&b=2'],
      ['http://127.0.0.1:8088/?q=a b#frag', 'http://127.0.0.1:8088/?q=a+b&access=remote#frag'],
      ['not a url', 'not a url'],
    ];
    for (const [input, expected] of cases) {
      assert.equal(await page.evaluate((a) => withRemoteAccessParam(a), input), expected, input);
    }
    await closePage(page);
  });

  test('a proxy address that is not plain http on 127.0.0.1 with a port is never loaded', async () => {
    for (const proxyUrl of [
      'https://127.0.0.1:8443/', 'http://localhost:8088/', 'http://evil.example:8088/', 'http://127.0.0.1/',
      'http://user:pw@127.0.0.1:8088/', 'javascript:alert(1)', 'zerny://app/index.html', 'not a url', 'http://[::1]:8088/',
    ]) {
      const page = await openRemote({
        query: `?hostNodeId=${HOST_A}`,
        replies: { get_viewer_sessions: [session(HOST_A, 'connected', proxyUrl)], get_viewer_preferences: preferences([]) },
      });
      await waitTabs(page, 1);
      assert.equal(await frameSrc(page), null, proxyUrl);
      await closePage(page);
    }
  });

  test('names from the program are shown as text, never as markup', async () => {
    const evil = '<img src=x onerror="window.__owned=1">  ';
    const page = await openRemote({
      query: `?hostNodeId=${HOST_A}`,
      replies: { get_viewer_sessions: [session(HOST_A, 'connected', hostA.base)], get_viewer_preferences: preferences([[HOST_A, evil]]) },
    });
    await waitTabs(page, 1);
    const tab = (await tabs(page))[0];
    assert.equal(tab.name, evil);
    assert.equal(tab.badge, '<');
    assert.equal(await page.$$eval('#remote-tabbar img', (l) => l.length), 0);
    assert.equal(await page.title(), `Zerny Viewer - ${evil.trim()}`);  // the title collapses blanks
    await closePage(page);

    // A name of blanks keeps its blanks and gets the product initial as badge.
    const blanks = await openRemote({
      replies: { get_viewer_sessions: [session(HOST_A, 'connected', hostA.base)], get_viewer_preferences: preferences([[HOST_A, '   ']]) },
    });
    await waitTabs(blanks, 1);
    assert.deepEqual([(await tabs(blanks))[0].badge, (await tabs(blanks))[0].name], ['Z', '   ']);
    await closePage(blanks);
  });

  test('many tabs scroll sideways on one row and never shrink', async () => {
    const many = Array.from({ length: 14 }, (_, i) => session(`host${i}`, 'connected', hostA.base));
    const names = many.map((s, i) => [s.hostNodeId, `显微镜 ${i + 1} 号 · 实验楼`]);
    const page = await openRemote({ replies: { get_viewer_sessions: many, get_viewer_preferences: preferences(names) } });
    await waitTabs(page, 14);
    const layout = await page.evaluate(() => {
      const bar = document.getElementById('remote-tabbar');
      const list = Array.from(bar.querySelectorAll('.remote-tab'));
      return {
        overflow: bar.scrollWidth > bar.clientWidth,
        rows: new Set(list.map((t) => t.getBoundingClientRect().top)).size,
        shrunk: list.some((t) => t.getBoundingClientRect().width + 0.5 < t.scrollWidth),
        controlsRight: document.querySelector('.titlebar-controls').getBoundingClientRect().right,
      };
    });
    assert.equal(layout.overflow, true);
    assert.equal(layout.rows, 1);
    assert.equal(layout.shrunk, false);
    assert.equal(layout.controlsRight, 1120);
    await closePage(page);
  });

  test('a failed first refresh selects nothing; later refreshes fill the bar and warn once per failure', async () => {
    const page = await openRemote({
      query: `?hostNodeId=${HOST_A}&promptRecent=1`,
      replies: { ...defaultReplies(), get_viewer_sessions: { error: 'boom' } },
    });
    await waitToast(page, '读取远程状态失败：boom');
    assert.equal((await toasts(page))[0].cls.includes('is-warning'), true);
    await setReply(page, 'get_viewer_sessions', defaultReplies().get_viewer_sessions);
    await waitTabs(page, 2);
    await page.waitForFunction(() => document.getElementById('remote-frame').getAttribute('src'));
    assert.equal(await page.title(), 'Zerny Viewer - 远程控制');
    assert.equal(await modalOpen(page), false);

    await setReply(page, 'get_viewer_sessions', { error: '' });
    await waitToast(page, '读取远程状态失败：unknown error');
    assert.equal(await page.$$eval('.remote-tab', (l) => l.length), 2);
    await closePage(page);
  });

  test('closing a tab asks, disconnects, reports and moves to the remaining host', async () => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_A}` });
    await waitTabs(page, 2);
    await page.waitForFunction(() => document.title === 'Zerny Viewer - 实验室显微镜');
    await page.click(`.remote-tab[data-host-id="${HOST_A}"] .remote-tab-close`);
    assert.deepEqual(await modal(page), {
      title: '断开远程设备', message: '确定断开“实验室显微镜”吗？', cancel: '取消', confirm: '断开连接',
      confirmClass: 'btn btn-danger', inputShown: false, inputValue: '', placeholder: '', focused: 'confirm-modal-cancel',
    });
    // The close button does not select its tab.
    assert.equal((await tabs(page))[0].active, true);

    // Cancel leaves everything as it was.
    await page.click('#confirm-modal-cancel');
    assert.equal(await modalOpen(page), false);
    assert.equal((await calls(page, 'disconnect_viewer_host')).length, 0);

    const remaining = [session(HOST_B, 'connected', hostB.base)];
    await setReply(page, 'disconnect_viewer_host', remaining);
    await page.click(`.remote-tab[data-host-id="${HOST_A}"] .remote-tab-close`);
    await setReply(page, 'get_viewer_sessions', remaining);
    await page.click('#confirm-modal-confirm');
    await waitToast(page, '已断开 实验室显微镜。');
    assert.deepEqual((await calls(page, 'disconnect_viewer_host'))[0].args, { hostNodeId: HOST_A });
    await waitTabs(page, 1);
    assert.equal(await frameSrc(page), `${hostB.base}/?access=remote`);
    assert.equal(await page.title(), 'Zerny Viewer - 病理科显微镜');

    // The last host: the frame is blanked.
    await page.click(`.remote-tab[data-host-id="${HOST_B}"] .remote-tab-close`);
    await setReply(page, 'get_viewer_sessions', []);
    await page.click('#confirm-modal-confirm');
    await waitToast(page, '已断开 病理科显微镜。');
    await page.waitForFunction(() => document.getElementById('remote-frame').getAttribute('src') === 'about:blank');
    assert.equal(await text(page, '#remote-tabbar'), '暂无远程设备');

    // A failing disconnect shows the failure and changes nothing.
    await setReply(page, 'get_viewer_sessions', remaining);
    await waitTabs(page, 1);
    await setReply(page, 'disconnect_viewer_host', { error: '断开失败' });
    await page.click('.remote-tab .remote-tab-close');
    await page.click('#confirm-modal-confirm');
    await waitToast(page, '操作失败：断开失败');
    assert.equal(await page.$$eval('.remote-tab', (l) => l.length), 1);
    await closePage(page);
  });

  test('title-bar buttons call the window commands', async () => {
    const page = await openRemote();
    await page.click('#btn-minimize');
    await page.click('#btn-maximize');
    await page.click('#btn-close');
    const windowCalls = (await calls(page)).filter((c) => c.command.endsWith('_window'));
    assert.deepEqual(windowCalls, [
      { command: 'minimize_window', args: {} },
      { command: 'toggle_maximize_window', args: {} },
      { command: 'close_window', args: {} },
    ]);
    await closePage(page);
  });
});

describe('keep-in-recent dialog', () => {
  const openPrompt = async (replies = defaultReplies()) => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_A}&promptRecent=1`, replies });
    await waitModal(page, true);
    return page;
  };

  test('offers the display name; an emptied name saves the display name', async () => {
    const page = await openPrompt();
    assert.deepEqual(await modal(page), {
      title: '添加到最近连接？', message: '保存后可以直接从最近连接列表快速访问此显微镜。', cancel: '暂不添加', confirm: '添加',
      confirmClass: 'btn btn-primary', inputShown: true, inputValue: '实验室显微镜', placeholder: '例如：实验室显微镜',
      focused: 'confirm-modal-input',
    });
    assert.equal(await text(page, '#confirm-modal-input-label'), '连接名称');
    await page.fill('#confirm-modal-input', '   ');
    await page.click('#confirm-modal-confirm');
    await waitToast(page, '已将 实验室显微镜 添加到最近连接。');
    assert.deepEqual((await calls(page, 'rename_recent_connection'))[0].args, { hostNodeId: HOST_A, displayName: '实验室显微镜' });
    assert.equal(await modalOpen(page), false);
    assert.equal(await page.$eval('#confirm-modal-input-wrap', (w) => w.hidden), true);
    assert.equal(await page.$eval('#confirm-modal-input', (i) => i.value), '');
    await closePage(page);
  });

  test('Enter in the input saves the trimmed name and the reply replaces the names', async () => {
    const page = await openPrompt();
    await setReply(page, 'rename_recent_connection', preferences([[HOST_A, '三号显微镜'], [HOST_B, '病理科显微镜']]));
    await setReply(page, 'get_viewer_preferences', preferences([[HOST_A, '三号显微镜'], [HOST_B, '病理科显微镜']]));
    await page.fill('#confirm-modal-input', '  三号显微镜 ');
    await page.press('#confirm-modal-input', 'Enter');
    await waitToast(page, '已将 三号显微镜 添加到最近连接。');
    assert.deepEqual((await calls(page, 'rename_recent_connection'))[0].args, { hostNodeId: HOST_A, displayName: '三号显微镜' });
    await page.waitForFunction(() => document.querySelector('.remote-tab-label').textContent === '三号显微镜');
    await closePage(page);
  });

  test('Escape and "暂不添加" remove the host from the recent list', async () => {
    for (const how of ['escape', 'button']) {
      const page = await openPrompt();
      if (how === 'escape') await page.keyboard.press('Escape');
      else await page.click('#confirm-modal-cancel');
      await waitCall(page, 'remove_recent_connection');
      assert.deepEqual((await calls(page, 'remove_recent_connection'))[0].args, { hostNodeId: HOST_A });
      assert.equal((await calls(page, 'rename_recent_connection')).length, 0);
      assert.equal(await modalOpen(page), false);
      await closePage(page);
    }
  });

  test('a failing save shows the failure after the dialog has closed', async () => {
    const page = await openPrompt({ ...defaultReplies(), rename_recent_connection: { error: '设备名称长度必须为 1~64 个字符' } });
    await page.click('#confirm-modal-confirm');
    await waitToast(page, '操作失败：设备名称长度必须为 1~64 个字符');
    assert.equal(await modalOpen(page), false);
    await closePage(page);
  });

  test('no dialog without promptRecent=1', async () => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_A}&promptRecent=0` });
    await page.waitForFunction(() => document.title === 'Zerny Viewer - 实验室显微镜');
    await waitCall(page, 'get_viewer_sessions', 2);
    assert.equal(await modalOpen(page), false);
    await closePage(page);
  });
});

describe('close request', () => {
  test('counts every session, minimises on Escape and disconnects all on confirm', async () => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_A}` });
    await page.waitForFunction(() => document.getElementById('remote-frame').getAttribute('src'));
    await emit(page, 'viewer-remote-close-requested');
    assert.deepEqual(await modal(page), {
      title: '关闭远程窗口', message: '关闭窗口将断开当前 3 个连接。也可以最小化窗口并保持连接。', cancel: '最小化窗口',
      confirm: '断开全部连接', confirmClass: 'btn btn-danger', inputShown: false, inputValue: '', placeholder: '',
      focused: 'confirm-modal-cancel',
    });
    await page.keyboard.press('Escape');
    await waitCall(page, 'minimize_window');
    assert.equal(await modalOpen(page), false);

    await emit(page, 'viewer-remote-close-requested');
    await page.click('#confirm-modal-confirm');
    await waitCall(page, 'disconnect_all_viewer_hosts');
    await page.waitForFunction(() => document.getElementById('remote-frame').getAttribute('src') === 'about:blank');
    assert.deepEqual(await page.evaluate(() => [state.sessions.length, state.currentHostId, state.currentUrl]), [0, '', '']);
    await closePage(page);
  });

  test('with no sessions the message has no count', async () => {
    const page = await openRemote({ replies: { get_viewer_sessions: [], get_viewer_preferences: preferences([]) } });
    await waitCall(page, 'get_viewer_preferences');
    await emit(page, 'viewer-remote-close-requested');
    assert.equal((await modal(page)).message, '关闭窗口将断开当前连接。也可以最小化窗口并保持连接。');
    await closePage(page);
  });

  test('replaces an open keep-in-recent dialog whose answers then never run', async () => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_A}&promptRecent=1` });
    await waitModal(page, true);
    await emit(page, 'viewer-remote-close-requested');
    assert.equal((await modal(page)).title, '关闭远程窗口');
    assert.equal((await modal(page)).inputShown, false);
    await page.keyboard.press('Escape');
    await waitCall(page, 'minimize_window');
    assert.equal((await calls(page, 'remove_recent_connection')).length, 0);
    assert.equal((await calls(page, 'rename_recent_connection')).length, 0);
    await closePage(page);
  });

  test('a failing listener registration warns and start-up goes on', async () => {
    const context = await browser.newContext({ viewport: { width: 1120, height: 740 } });
    const page = await context.newPage();
    await installBridge(page, defaultReplies());
    await page.addInitScript(() => {
      window.__ZERNY__.event.listen = () => Promise.reject('listen refused');
    });
    await page.goto(`${pages.base}/remote.html`);
    await waitToast(page, '关闭事件监听初始化失败：listen refused');
    await waitTabs(page, 2);
    await context.close();
  });
});

describe('download panel', () => {
  const URL_A = 'http://127.0.0.1:8088/files/slide-001.tiff';
  const items = (page) => page.$$eval('.download-item', (list) => list.map((el) => ({
    cls: el.className,
    name: el.querySelector('.download-filename').textContent,
    title: el.querySelector('.download-filename').title,
    status: el.querySelector('.download-status').textContent,
    size: el.querySelector('.download-size').textContent,
    bar: el.querySelector('.download-progress-bar')?.style.width ?? null,
    error: el.querySelector('.download-error')?.textContent ?? null,
    folder: el.querySelector('.download-location')?.textContent ?? null,
    action: el.querySelector('.download-cancel, .download-remove').textContent,
  })));
  const badge = (page) => page.$eval('#download-badge', (b) => ({ hidden: b.hidden, text: b.textContent }));
  const panelOpen = (page) => page.$eval('#download-panel', (p) => !p.hidden);

  test('an app download: start, response, progress, completed and the folder link', async () => {
    const page = await openRemote();
    await run(page, scripts.start('viewer_dl_1_1', 'slide-001.tiff', URL_A));
    assert.equal(await panelOpen(page), true);
    assert.equal(await page.$eval('#btn-downloads', (b) => b.getAttribute('aria-expanded')), 'true');
    assert.deepEqual(await badge(page), { hidden: false, text: '1' });
    assert.equal(await page.$eval('#btn-downloads', (b) => b.classList.contains('has-downloads')), true);
    assert.deepEqual(await items(page), [{
      cls: 'download-item is-progressing', name: 'slide-001.tiff', title: 'slide-001.tiff', status: '下载中 0%', size: '-',
      bar: null, error: null, folder: null, action: '取消',
    }]);

    await run(page, scripts.response('viewer_dl_1_1', 'slide-001.tiff', 2 * MB, '0 B / 2.00 MB'));
    assert.deepEqual((await items(page))[0].size, '0 B / 2.00 MB');
    assert.deepEqual((await items(page))[0].bar, '0%');
    await run(page, scripts.progress('viewer_dl_1_1', MB, 2 * MB, 50, '1.00 MB / 2.00 MB'));
    assert.deepEqual((await items(page))[0].status, '下载中 50%');
    assert.deepEqual((await items(page))[0].bar, '50%');
    await run(page, scripts.completed('viewer_dl_1_1', 2 * MB, 2 * MB, 'slide-001 (1).tiff', '2.00 MB / 2.00 MB',
      '/home/user/Downloads/slide-001 (1).tiff'));
    assert.deepEqual(await items(page), [{
      cls: 'download-item is-completed', name: 'slide-001 (1).tiff', title: 'slide-001 (1).tiff', status: '已完成',
      size: '2.00 MB / 2.00 MB', bar: null, error: null, folder: '打开文件所在目录', action: '×',
    }]);
    assert.deepEqual(await badge(page), { hidden: true, text: '' });
    assert.equal(await page.$eval('#btn-downloads', (b) => b.classList.contains('has-downloads')), false);

    await page.click('.download-location');
    await waitCall(page, 'open_download_folder');
    assert.deepEqual((await calls(page, 'open_download_folder'))[0].args, { path: '/home/user/Downloads/slide-001 (1).tiff' });
    assert.equal(await panelOpen(page), true);

    await setReply(page, 'open_download_folder', { error: '无法打开下载文件夹：no file manager' });
    await page.click('.download-location');
    await waitToast(page, '打开文件夹失败：无法打开下载文件夹：no file manager');
    await closePage(page);
  });

  test('failed, start-refused and downloads without a declared length', async () => {
    const page = await openRemote();
    await run(page, scripts.startRefused('viewer_dl_1_2', 'refused.bin', 'http://127.0.0.1:8088/files/refused.bin'));
    assert.equal(await panelOpen(page), false);
    assert.deepEqual(await badge(page), { hidden: true, text: '' });
    assert.deepEqual(await items(page), [{
      cls: 'download-item is-failed', name: 'refused.bin', title: 'refused.bin', status: '下载失败', size: '-',
      bar: null, error: '下载任务初始化失败', folder: null, action: '×',
    }]);

    await run(page, scripts.start('viewer_dl_1_3', 'stream.log', 'http://127.0.0.1:8088/files/stream.log'));
    await run(page, scripts.response('viewer_dl_1_3', 'stream.log', 0, '-'));
    await run(page, scripts.progress('viewer_dl_1_3', 5000, 0, 0, '4.88 KB'));
    let first = (await items(page))[0];
    assert.deepEqual([first.status, first.size, first.bar], ['下载中 0%', '4.88 KB', null]);
    await run(page, scripts.failed('viewer_dl_1_3', '下载响应长度不完整'));
    first = (await items(page))[0];
    assert.deepEqual([first.cls, first.status, first.error, first.action], ['download-item is-failed', '下载失败', '下载响应长度不完整', '×']);
    await closePage(page);
  });

  test('cancel: cancelling, then cancelled by the program; a failed cancel marks the record failed', async () => {
    const page = await openRemote();
    await run(page, scripts.start('viewer_dl_1_4', 'big.raw', 'http://127.0.0.1:8088/files/big.raw'));
    await run(page, scripts.progress('viewer_dl_1_4', 3 * MB, 8 * MB, 37, '3.00 MB / 8.00 MB'));
    await page.click('.download-cancel');
    await waitCall(page, 'cancel_viewer_download');
    assert.deepEqual((await calls(page, 'cancel_viewer_download'))[0].args, { id: 'viewer_dl_1_4' });
    let first = (await items(page))[0];
    assert.deepEqual([first.cls, first.status, first.action], ['download-item is-cancelling', '正在取消', '×']);
    assert.deepEqual(await badge(page), { hidden: true, text: '' });
    assert.equal(await panelOpen(page), true);
    await run(page, scripts.cancelled('viewer_dl_1_4'));
    first = (await items(page))[0];
    assert.deepEqual([first.cls, first.status, first.size], ['download-item is-cancelled', '已取消', '3.00 MB / 8.00 MB']);

    // A web-view download has no task: the cancel fails and its later completion finds nothing.
    const url = 'http://127.0.0.1:8088/other/report.pdf';
    await setReply(page, 'cancel_viewer_download', { error: 'download task not found or already finished' });
    await run(page, scripts.start('viewer_dl_1_5', 'report.pdf', url));
    await page.click('.download-cancel');
    await page.waitForFunction(() => document.querySelector('.download-item').classList.contains('is-failed'));
    first = (await items(page))[0];
    assert.deepEqual([first.status, first.error], ['下载失败', 'download task not found or already finished']);
    await run(page, scripts.webViewCompleted(url, 'report.pdf', '1.00 MB', '/home/user/Downloads/report.pdf'));
    assert.equal((await items(page))[0].status, '下载失败');

    await setReply(page, 'cancel_viewer_download', { error: '' });
    await run(page, scripts.start('viewer_dl_1_6', 'x.bin', 'http://127.0.0.1:8088/files/x.bin'));
    await page.click('.download-cancel');
    await page.waitForFunction(() => document.querySelector('.download-item').classList.contains('is-failed'));
    assert.equal((await items(page))[0].error, '取消失败');
    await closePage(page);
  });

  test('web-view downloads finish by URL; a second add for a running URL merges and keeps the first id', async () => {
    const page = await openRemote();
    const url = 'http://127.0.0.1:8088/export/table.csv';
    await run(page, scripts.start('viewer_dl_2_1', 'table.csv', url));
    await run(page, scripts.start('viewer_dl_2_2', 'table-again.csv', url));
    assert.equal((await items(page)).length, 1);
    assert.equal((await items(page))[0].name, 'table-again.csv');
    await run(page, scripts.failed('viewer_dl_2_2', 'ignored'));
    assert.equal((await items(page))[0].status, '下载中 0%');
    await run(page, scripts.webViewCompleted(url, 'table (2).csv', '12.50 KB', '/home/user/Downloads/table (2).csv'));
    assert.deepEqual((await items(page))[0], {
      cls: 'download-item is-completed', name: 'table (2).csv', title: 'table (2).csv', status: '已完成', size: '12.50 KB',
      bar: null, error: null, folder: '打开文件所在目录', action: '×',
    });
    assert.deepEqual(await page.evaluate(() => state.downloads.map((d) => d.id)), ['viewer_dl_2_1']);

    await run(page, scripts.start('viewer_dl_2_3', 'a.zip', 'http://127.0.0.1:8088/a.zip'));
    await run(page, scripts.incomplete('http://127.0.0.1:8088/a.zip'));
    await run(page, scripts.start('viewer_dl_2_4', 'b.zip', 'http://127.0.0.1:8088/b.zip'));
    await run(page, scripts.webViewFailed('http://127.0.0.1:8088/b.zip', 'b (1).zip'));
    const list = await items(page);
    assert.deepEqual(list.map((i) => [i.name, i.status, i.error]), [
      ['b (1).zip', '下载失败', '下载失败'],
      ['a.zip', '下载失败', '下载未完成'],
      ['table (2).csv', '已完成', null],
    ]);
    await closePage(page);
  });

  test('clear keeps running and cancelling records; remove drops one and leaves the panel open', async () => {
    const page = await openRemote({ replies: { ...defaultReplies(), cancel_viewer_download: { pending: true } } });
    await run(page, scripts.start('d1', 'done.txt', 'http://127.0.0.1:8088/1'));
    await run(page, scripts.completed('d1', 10, 10, 'done.txt', '10 B / 10 B', '/tmp/done.txt'));
    await run(page, scripts.start('d2', 'gone.txt', 'http://127.0.0.1:8088/2'));
    await run(page, scripts.failed('d2', 'x'));
    await run(page, scripts.start('d3', 'stopping.txt', 'http://127.0.0.1:8088/3'));
    await page.click('[data-cancel-download="d3"]');
    await run(page, scripts.start('d4', 'running.txt', 'http://127.0.0.1:8088/4'));
    await run(page, scripts.start('d5', 'old.txt', 'http://127.0.0.1:8088/5'));
    await run(page, scripts.cancelled('d5'));

    await page.click('[data-remove-download="d5"]');
    assert.equal(await panelOpen(page), true);
    assert.deepEqual((await items(page)).map((i) => i.name), ['running.txt', 'stopping.txt', 'gone.txt', 'done.txt']);
    await page.click('#download-clear');
    assert.deepEqual((await items(page)).map((i) => i.name), ['running.txt', 'stopping.txt']);
    await page.evaluate(() => window.__zernyDownloads.clear());
    assert.equal((await items(page)).length, 2);
    assert.equal(await panelOpen(page), true);
    await page.click('[data-remove-download="d3"]');
    await run(page, scripts.completed('d4', 1, 1, 'running.txt', '1 B / 1 B', '/tmp/running.txt'));
    await page.click('#download-clear');
    assert.equal(await text(page, '#download-list'), '暂无下载记录');
    await closePage(page);
  });

  test('texts from the program reach the panel unchanged and never as markup', async () => {
    const page = await openRemote();
    const name = 'a "quoted" \\ back\nline <b>bold</b> & \'x\'.txt';
    const url = 'http://127.0.0.1:8088/files/"><img src=x onerror=window.__owned=1>';
    await run(page, scripts.start('viewer_dl_"><i>', name, url));
    await run(page, scripts.failed('viewer_dl_"><i>', '<script>window.__owned=1</script>'));
    const first = (await items(page))[0];
    assert.equal(first.name, name);
    assert.equal(first.title, name);
    assert.equal(first.error, '<script>window.__owned=1</script>');
    assert.equal(await page.$$eval('#download-list img, #download-list b, #download-list i, #download-list script', (l) => l.length), 0);
    await page.click('.download-remove');
    assert.equal(await text(page, '#download-list'), '暂无下载记录');
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await closePage(page);
  });

  test('showing and hiding: button toggles, close, Escape and a click elsewhere hide', async () => {
    const page = await openRemote();
    await waitTabs(page, 2);
    const expanded = () => page.$eval('#btn-downloads', (b) => b.getAttribute('aria-expanded'));
    await page.click('#btn-downloads');
    assert.deepEqual([await panelOpen(page), await expanded()], [true, 'true']);
    assert.equal(await text(page, '#download-list'), '暂无下载记录');
    await page.click('#btn-downloads');
    assert.deepEqual([await panelOpen(page), await expanded()], [false, 'false']);
    await page.click('#btn-downloads');
    await page.click('.download-panel-header');
    assert.equal(await panelOpen(page), true);
    await page.click('#download-panel-close');
    assert.deepEqual([await panelOpen(page), await expanded()], [false, 'false']);
    await page.click('#btn-downloads');
    await page.click('.remote-tab');
    assert.equal(await panelOpen(page), false);
    await page.click('#btn-downloads');
    await page.keyboard.press('Escape');
    assert.equal(await panelOpen(page), false);

    // One Escape cancels an open dialog and hides the panel.
    await page.click('#btn-downloads');
    await emit(page, 'viewer-remote-close-requested');
    await page.keyboard.press('Escape');
    assert.deepEqual([await panelOpen(page), await modalOpen(page)], [false, false]);
    await waitCall(page, 'minimize_window');

    // An add of a running download reopens the panel the user closed.
    await run(page, scripts.start('viewer_dl_9_1', 'x.txt', 'http://127.0.0.1:8088/x'));
    assert.equal(await panelOpen(page), true);
    await closePage(page);
  });

  test('sizes follow the program\'s steps', async () => {
    const page = await openRemote({ bridge: false });
    const cases = [
      [0, '0 B'], [1023, '1023 B'], [1024, '1.00 KB'], [1048575, '1024.00 KB'], [1048576, '1.00 MB'],
      [1073741823, '1024.00 MB'], [1073741824, '1.00 GB'], [-1, '-'], [Number.NaN, '-'], ['12', '-'],
    ];
    for (const [bytes, expected] of cases) {
      assert.equal(await page.evaluate((b) => formatDownloadSize(b), bytes), expected, String(bytes));
    }
    assert.equal(await page.evaluate(() => escapeHtml(`<a href="x">'&'</a>`)), '&lt;a href=&quot;x&quot;&gt;&#039;&amp;&#039;&lt;/a&gt;');
    assert.equal(await page.evaluate(() => escapeHtml(undefined)), '');
    await closePage(page);
  });

  test('the panel stays inside the window and scrolls its list', async () => {
    const page = await openRemote({ viewport: { width: 1120, height: 500 } });
    for (let i = 1; i <= 12; i += 1) {
      await run(page, scripts.start(`viewer_dl_3_${i}`, `image-${i}.tiff`, `http://127.0.0.1:8088/files/image-${i}.tiff`));
    }
    const box = await page.evaluate(() => {
      const p = document.getElementById('download-panel').getBoundingClientRect();
      const list = document.getElementById('download-list');
      return { height: p.height, bottom: p.bottom, scrolls: list.scrollHeight > list.clientHeight };
    });
    assert.ok(box.height <= 500 - 54, `panel height ${box.height}`);
    assert.equal(box.scrolls, true);
    await closePage(page);
  });
});

describe('screenshots', () => {
  for (const viewport of [{ width: 1120, height: 740 }, { width: 1440, height: 960 }]) {
    const size = `${viewport.width}x${viewport.height}`;
    test(`remote page at ${size}`, async () => {
      const page = await openRemote({ query: `?hostNodeId=${HOST_A}`, viewport });
      await waitTabs(page, 2);
      await page.waitForFunction(() => document.getElementById('remote-frame').getAttribute('src'));
      await waitFrameLoaded(page, hostA.base);
      await screenshot(page, `remote-${size}`);

      await run(page, scripts.start('viewer_dl_5_1', '样本切片-2026-12-15-高倍率扫描结果（最终版）.tiff', 'http://127.0.0.1:8088/files/s1.tiff'));
      await run(page, scripts.response('viewer_dl_5_1', '样本切片-2026-12-15-高倍率扫描结果（最终版）.tiff', 384 * MB, '0 B / 384.00 MB'));
      await run(page, scripts.progress('viewer_dl_5_1', 161 * MB, 384 * MB, 41, '161.00 MB / 384.00 MB'));
      await run(page, scripts.start('viewer_dl_5_2', 'report.pdf', 'http://127.0.0.1:8088/files/report.pdf'));
      await run(page, scripts.completed('viewer_dl_5_2', 1288490, 1288490, 'report.pdf', '1.23 MB / 1.23 MB', '/home/user/Downloads/report.pdf'));
      await run(page, scripts.start('viewer_dl_5_3', 'stack-z.zip', 'http://127.0.0.1:8088/files/stack-z.zip'));
      await run(page, scripts.failed('viewer_dl_5_3', '下载响应长度不完整：收到 10.00 MB，应为 52.00 MB'));
      await run(page, scripts.start('viewer_dl_5_4', 'calibration.json', 'http://127.0.0.1:8088/files/calibration.json'));
      await run(page, scripts.cancelled('viewer_dl_5_4'));
      await page.evaluate(() => document.getElementById('download-panel').hidden = false);
      await screenshot(page, `remote-downloads-${size}`);
      const cut = await page.evaluate(() => Array.from(document.querySelectorAll('.download-panel-header *, .download-status, .download-location, .download-cancel, .download-remove, .remote-tab *'))
        .filter((el) => el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).textOverflow !== 'ellipsis')
        .map((el) => el.className || el.tagName));
      assert.deepEqual(cut, []);

      await page.keyboard.press('Escape');
      await emit(page, 'viewer-remote-close-requested');
      await screenshot(page, `remote-close-dialog-${size}`);
      await page.keyboard.press('Escape');
      await waitModal(page, false);
      await closePage(page);

      const prompt = await openRemote({ query: `?hostNodeId=${HOST_B}&promptRecent=1`, viewport });
      await waitModal(prompt, true);
      await waitToastGone(prompt);
      await screenshot(prompt, `remote-keep-recent-${size}`);
      await closePage(prompt);

      const preview = await openRemote({ bridge: false, viewport });
      await screenshot(preview, `remote-preview-${size}`);
      await closePage(preview);
    });
  }
});

async function waitFrameLoaded(page, prefix) {
  for (;;) {
    const frame = page.frames().find((f) => f.url().startsWith(prefix));
    if (frame) return frame.waitForLoadState('load');
    await new Promise((r) => setTimeout(r, 50));
  }
}

function waitToastGone(page) {
  return page.waitForFunction(() => document.querySelectorAll('#toast-container .toast').length === 0);
}
