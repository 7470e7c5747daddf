// Main window page in headless Chromium with a recording stub of the shell bridge.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, installBridge, setReply, settle, emit, calls, screenshot, resolved, newContext, logToasts, PAGE_CONCURRENCY,
  watchMutations, takeMutations, watchElementsMade, takeElementsMade,
} from './harness.mjs';

const HOST_A = '3f9c2a71d04be8c6f15a92e07d3b6c48a1e5f9027bd4c63e8a0f17d25c9b4e61';
const HOST_B = '8d21e4f0b7c35a96d0e2f41b8c7a5d39e6f02b14c8d7a95e3f1b60c2d4a87e09';
const HOST_C = 'c07e5b2a9d41f38e6a0c27b5d94e1f83a6c2d07b5e9f41a8c3d6b20e7f5a19c4';
const NOW = Date.parse('2026-12-15T09:00:00Z');
const NOW_S = Math.floor(NOW / 1000);

const idle = {
  phase: 'idle', phaseLabel: '未连接', message: '等待用户输入配对码。', detail: '', port: 8088,
  proxyUrl: 'http://127.0.0.1:8088', transportKind: null, transportDetail: null, hostNodeId: null,
  error: null, savedPort: 8088, reconnectCount: 0, lastHealthCheck: null, connectionStage: null,
  connectionStartedAt: null,
};
const connecting = (startedAt, message = '正在建立加密连接', detail = '正在尝试 P2P 直连，必要时会自动使用中继。') => ({
  ...idle, phase: 'connecting', phaseLabel: '正在连接', message, detail,
  connectionStage: 'transport', connectionStartedAt: startedAt,
});
const session = (host, phase = 'connected', extra = {}) => ({
  ...idle,
  phase,
  phaseLabel: phase === 'connected' ? '已连接' : '正在恢复连接',
  message: phase === 'connected' ? '远程访问已就绪。' : '远程连接已中断，正在自动恢复。',
  detail: '本地代理已监听 http://127.0.0.1:8089，tcp_send_buffer=65536',
  port: 8089, proxyUrl: 'http://127.0.0.1:8089', transportKind: 'P2P 直连',
  transportDetail: '192.168.31.20:40112', hostNodeId: host, savedPort: 8089, reconnectCount: 1,
  lastHealthCheck: NOW_S - 30, connectionStage: 'ready', connectionStartedAt: NOW_S - 300,
  ...extra,
});
const recent = (host, name, quick = true, extra = {}) => ({
  hostNodeId: host, displayName: name, lastConnectedAt: NOW_S - 3600, lastPort: 8089,
  lastTransportKind: 'P2P 直连', quickConnectAvailable: quick, ...extra,
});
const prefs = (recentConnections = [], extra = {}) => ({
  defaultPort: 8088, ipv4Only: false, recentConnections,
  configPath: 'C:\\Users\\lab\\AppData\\Roaming\\Zerny Viewer\\viewer-config.json', ...extra,
});

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the main page; with `replies` the stub bridge is installed, without it the page has none.
async function openMain({ replies, viewport = { width: 1120, height: 740 }, fixedTime = true } = {}) {
  const context = await newContext(browser, { viewport, locale: 'zh-CN', timezoneId: 'Asia/Shanghai' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (fixedTime) await page.clock.setFixedTime(new Date(NOW));
  await logToasts(page);
  if (replies) {
    await installBridge(page, {
      get_viewer_status: resolved(idle), get_viewer_sessions: [], get_viewer_preferences: prefs(), ...replies,
    });
  }
  await page.goto(`${server.base}/index.html`);
  page.errors = errors;
  page.done = async () => {
    assert.deepEqual(errors.map(String), []);
    await context.close();
  };
  return page;
}

// A ViewerStatus carries an `error` key, so status replies go through the stub's resolve wrapper.
const setStatus = (page, status) => setReply(page, 'get_viewer_status', resolved(status));

// Clicks connect the way the program sees it: polls in flight during the click are held, then answer
// with the attempt's status. (A poll answering "connecting" before the click would rightly disable the
// button; one answering the previous status after it would replace the page's own record.)
// The same holds for any other start of an attempt (a recent row's button, an invitation link).
async function startAttempt(page, status, start) {
  await setReply(page, 'get_viewer_status', { pending: true });
  await start();
  await setStatus(page, status);
  await settle(page, 'get_viewer_status', resolved(status));
}
const clickConnect = (page, status) => startAttempt(page, status, () => page.click('#connect-btn'));
const text = (page, selector) => page.$eval(selector, (e) => e.textContent.trim());
const isHidden = (page, selector) => page.$eval(selector, (e) => e.hidden);
const until = (page, fn, arg) => page.waitForFunction(fn, arg);
const untilText = (page, selector, expected) =>
  until(page, ([s, t]) => document.querySelector(s)?.textContent.trim() === t, [selector, expected]);
const untilCalls = (page, command, count) =>
  until(page, ([c, n]) => window.__calls.filter((x) => x.command === c).length >= n, [command, count]);
const toastLog = (page) => page.evaluate(() => window.__toastLog);
const untilToast = (page, message) =>
  until(page, (m) => window.__toastLog.some((t) => t.text === m), message);
// Waits until the page has made `n` more status polls, so that a state is known to survive them.
async function pollsPass(page, n = 2) {
  const seen = (await calls(page, 'get_viewer_sessions')).length;
  await untilCalls(page, 'get_viewer_sessions', seen + n);
}
// Waits for running transitions (fades, the settings chevron) to end, so screenshots show the rest state.
const settled = (page) =>
  until(page, () => document.getAnimations().every((a) => !(a instanceof CSSTransition)));
const rowNames = (page) => page.$$eval('#connection-list .connection-item', (rows) =>
  rows.map((r) => ({
    host: r.dataset.hostNodeId,
    name: r.querySelector('.conn-name').textContent,
    active: r.classList.contains('is-active'),
    button: r.querySelector('.conn-primary-btn').textContent,
  })));
const row = (page, host) => page.locator(`.connection-item[data-host-node-id="${host}"]`);
async function menuItem(page, host, label) {
  await row(page, host).locator('.conn-more-btn').click();
  await row(page, host).locator('.conn-dropdown-item', { hasText: label }).click();
}

// The browser has one clipboard for all its pages: the tests that use it take turns.
let clipboardTurn = Promise.resolve();
function withClipboard(body) {
  const turn = clipboardTurn.then(body);
  clipboardTurn = turn.catch(() => {});
  return turn;
}

// Each test has its own browser context; a few run at once to keep the file's time short.
describe('main page', { concurrency: PAGE_CONCURRENCY }, () => {
  test('outside the shell the page shows its static preview', async () => {
    const page = await openMain();
    assert.equal(await page.inputValue('#port-input'), '8088');
    assert.equal(await text(page, '#toggle-ipv4'), '自动网络');
    assert.equal(await text(page, '#connection-list .empty-state'), '粘贴连接码开始连接设备');
    assert.equal(await text(page, '#online-badge'), '0 个在线');
    assert.equal(await isHidden(page, '#connect-progress'), true);
    assert.equal(await page.isDisabled('#connect-btn'), false);
    assert.equal(await page.isDisabled('#clear-recent-btn'), true);
    assert.equal(await text(page, '#connect-btn'), '连接');
    assert.equal(await page.title(), 'Zerny Viewer');
    assert.equal(await page.$eval('html', (e) => e.lang), 'zh-CN');
    assert.equal(await page.$eval('.titlebar', (e) => e.hasAttribute('data-drag-region')), true);
    assert.equal(await page.$eval('.titlebar-home', (e) => e.hasAttribute('data-drag-region')), true);
    assert.equal(await page.$eval('.titlebar-controls', (e) => e.hasAttribute('data-no-drag')), true);
    assert.equal(await page.getAttribute('#btn-maximize', 'title'), '最大化');

    // Commands fail through the wrapper, and handlers that show failures show its text.
    await page.click('.advanced-panel summary');
    await page.click('#export-diagnostics-btn');
    await until(page, () => document.querySelector('#diagnostic-result').textContent.startsWith('导出诊断文件失败：'));
    assert.match(await text(page, '#diagnostic-result'), /^导出诊断文件失败：Error: .+/);
    assert.equal(await text(page, '#diagnostic-path'), '尚未导出文件。');
    await page.done();
  });

  test('start-up loads the preferences, then polls status and then sessions', async () => {
    const page = await openMain({ replies: { get_viewer_preferences: prefs([recent(HOST_B, '二号显微镜')]) } });
    await untilCalls(page, 'get_viewer_status', 3);
    const order = (await calls(page)).map((c) => c.command);
    assert.equal(order[0], 'get_viewer_preferences');
    assert.equal(order[1], 'get_viewer_status');
    assert.equal(order[2], 'get_viewer_sessions');
    for (const c of await calls(page)) assert.deepEqual(c.args, {}, c.command);
    assert.deepEqual((await rowNames(page)).map((r) => r.name), ['二号显微镜']);

    // Title-bar buttons call their window commands; the answers are ignored.
    await setReply(page, 'toggle_maximize_window', { error: 'not available' });
    await page.click('#btn-minimize');
    await page.click('#btn-maximize');
    await page.click('#btn-close');
    await untilCalls(page, 'close_window', 1);
    assert.equal((await calls(page, 'minimize_window')).length, 1);
    assert.equal((await calls(page, 'toggle_maximize_window')).length, 1);
    assert.equal(await page.getAttribute('#btn-maximize', 'title'), '最大化');
    assert.deepEqual(await toastLog(page), []);
    await page.done();
  });

  test('the pairing code is taken out of pasted text and typed text', async () => {
    const page = await openMain({ replies: {} });
    const cases = [
      ['请在 Viewer 中粘贴 ZR1.eyJuIjoiYWJj_-9 然后点击连接。', 'ZR1.eyJuIjoiYWJj_-9'],
      ['ZR1.abcDEF\nghi', 'ZR1.abcDEF'],
      ['ZR1.abc def', 'ZR1.abc'],
      ['  no code here  ', '  no code here  '],
    ];
    for (const [input, expected] of cases) {
      await page.fill('#pairing-code', input);
      assert.equal(await page.inputValue('#pairing-code'), expected, JSON.stringify(input));
    }
    await page.done();
  });

  test('connect: arguments, progress with seconds and both hints, success', async () => {
    const page = await openMain({
      replies: { connect_viewer: { pending: true }, get_viewer_preferences: prefs([], { defaultPort: 9000 }) },
    });
    await untilCalls(page, 'get_viewer_sessions', 1);
    await page.click('.advanced-panel summary');
    await page.fill('#port-input', '8123.7');
    await page.fill('#pairing-code', '连接码：ZR1.eyJuIjoiM2Y5YyJ9 （十分钟内有效）');
    await clickConnect(page, connecting(NOW_S, '正在验证连接码', '正在读取显微镜地址和访问凭据。'));

    const [call] = await calls(page, 'connect_viewer');
    assert.deepEqual(call.args, { pairingCode: 'ZR1.eyJuIjoiM2Y5YyJ9', preferredPort: 8123, autoOpenRemote: true });
    assert.equal(await isHidden(page, '#connect-progress'), false);
    assert.equal(await text(page, '#connect-elapsed'), '0 秒');
    assert.equal(await text(page, '#connect-progress-title'), '正在验证连接码');
    assert.equal(await text(page, '#connect-progress-detail'), '正在读取显微镜地址和访问凭据。');
    assert.equal(await isHidden(page, '#connect-slow-hint'), true);
    assert.equal(await page.isDisabled('#connect-btn'), true);
    assert.equal(await text(page, '#connect-btn .btn-label'), '正在连接');
    assert.equal(await page.getAttribute('#connect-btn', 'aria-busy'), 'true');

    // The polls bring the program's stages; elapsed time and hints follow connectionStartedAt.
    await setStatus(page, connecting(NOW_S - 20));
    await untilText(page, '#connect-elapsed', '20 秒');
    assert.equal(await text(page, '#connect-progress-title'), '正在建立加密连接');
    assert.equal(await text(page, '#connect-slow-hint'), '连接所需时间比平时稍长，正在继续尝试可用路径。');
    assert.equal(await isHidden(page, '#connect-slow-hint'), false);
    await setStatus(page, connecting(NOW_S - 40));
    await untilText(page, '#connect-elapsed', '40 秒');
    assert.equal(await text(page, '#connect-slow-hint'), '仍在尝试可用路径；可取消后检查双方网络或切换网络模式。');
    await screenshot(page, 'main-connecting-1120x740');

    // Escape leaves the progress modal alone.
    await page.keyboard.press('Escape');
    assert.equal(await isHidden(page, '#connect-progress'), false);

    const prefsBefore = (await calls(page, 'get_viewer_preferences')).length;
    await setStatus(page, session(HOST_A));
    await setReply(page, 'get_viewer_sessions', [session(HOST_A)]);
    await settle(page, 'connect_viewer', resolved(session(HOST_A)));
    await untilToast(page, '远程访问已就绪，可以开始使用显微镜。');
    assert.equal(await isHidden(page, '#connect-progress'), true);
    assert.equal(await page.isDisabled('#connect-btn'), false);
    assert.equal(await text(page, '#connect-btn'), '连接');
    await untilCalls(page, 'get_viewer_preferences', prefsBefore + 1);
    await untilText(page, '#online-badge', '1 个在线');
    await until(page, () => document.querySelector('#port-input').value === '9000');
    await page.done();
  });

  test('connect: empty field warns without calling; a failure opens the error modal without its text', async () => {
    const page = await openMain({ replies: { connect_viewer: { error: '配对码格式错误(应以 ZR1. 开头)' } } });
    await untilCalls(page, 'get_viewer_sessions', 1);
    await page.fill('#pairing-code', '   ');
    await page.click('#connect-btn');
    await untilToast(page, '请复制显微镜端生成的完整连接码，然后粘贴到输入框中。');
    assert.ok((await toastLog(page)).find((t) => t.text === '请复制显微镜端生成的完整连接码，然后粘贴到输入框中。').kinds.includes('is-warning'));
    assert.equal(await page.$eval('#pairing-code', (e) => e === document.activeElement), true);
    assert.equal((await calls(page, 'connect_viewer')).length, 0);

    // A text without the prefix goes to the program as it is (trimmed); Ctrl+Enter connects.
    await page.fill('#pairing-code', '  abc123  ');
    await page.press('#pairing-code', 'Control+Enter');
    await until(page, () => !document.querySelector('#error-modal').hidden);
    assert.equal((await calls(page, 'connect_viewer'))[0].args.pairingCode, 'abc123');
    assert.equal(await page.inputValue('#pairing-code'), 'abc123');
    assert.equal(await text(page, '#error-modal h3'), '连接失败');
    assert.equal(await page.$$eval('#error-modal li', (l) => l.length), 4);
    assert.equal(await isHidden(page, '#connect-progress'), true);
    assert.ok(!(await page.evaluate(() => document.body.innerText)).includes('配对码格式错误'));
    await screenshot(page, 'main-error-1120x740');

    // A click inside the card keeps it; "重新输入连接码" closes it and focuses the field.
    await page.click('#error-modal .modal-causes');
    assert.equal(await isHidden(page, '#error-modal'), false);
    await page.click('#error-modal-retry');
    assert.equal(await isHidden(page, '#error-modal'), true);
    assert.equal(await page.$eval('#pairing-code', (e) => e === document.activeElement), true);

    // The overlay and Escape close it too.
    await emit(page, 'viewer-deep-link-error', '邀请链接缺少连接信息。');
    assert.equal(await isHidden(page, '#error-modal'), false);
    assert.ok(!(await page.evaluate(() => document.body.innerText)).includes('邀请链接缺少连接信息'));
    await page.mouse.click(5, 60);
    assert.equal(await isHidden(page, '#error-modal'), true);
    await emit(page, 'viewer-deep-link-error', 'x');
    await page.keyboard.press('Escape');
    assert.equal(await isHidden(page, '#error-modal'), true);
    await page.done();
  });

  test('cancel: one call, the modal closes, the cancelled connect shows nothing', async () => {
    const page = await openMain({
      replies: { connect_viewer: { pending: true }, cancel_viewer_connection: { pending: true } },
    });
    await untilCalls(page, 'get_viewer_sessions', 1);
    await page.fill('#pairing-code', 'ZR1.abc');
    await clickConnect(page, connecting(NOW_S - 3));
    await page.click('#cancel-connect-btn');
    assert.equal(await text(page, '#cancel-connect-btn'), '正在取消');
    assert.equal(await page.isDisabled('#cancel-connect-btn'), true);
    await page.$eval('#cancel-connect-btn', (b) => { b.disabled = false; b.click(); });
    assert.equal((await calls(page, 'cancel_viewer_connection')).length, 1);

    await setStatus(page, idle);
    await settle(page, 'cancel_viewer_connection', true);
    await untilToast(page, '已取消本次连接。');
    assert.equal(await isHidden(page, '#connect-progress'), true);
    await settle(page, 'connect_viewer', { error: '连接已取消' });
    await until(page, () => document.querySelector('#connect-btn').textContent.trim() === '连接');
    await pollsPass(page, 1);
    assert.equal(await isHidden(page, '#error-modal'), true);
    assert.ok(!(await toastLog(page)).some((t) => t.text.includes('连接已取消')));

    // Cancel after the attempt has ended: false, the button is back, no toast.
    await setReply(page, 'cancel_viewer_connection', false);
    await setReply(page, 'connect_viewer', { pending: true });
    await clickConnect(page, connecting(NOW_S));
    const before = (await toastLog(page)).length;
    await page.click('#cancel-connect-btn');
    await untilText(page, '#cancel-connect-btn', '取消连接');
    assert.equal(await page.isDisabled('#cancel-connect-btn'), false);
    assert.equal((await toastLog(page)).length, before);

    // A failing cancel keeps the modal and says so.
    await setReply(page, 'cancel_viewer_connection', { error: 'boom' });
    await page.click('#cancel-connect-btn');
    await untilToast(page, '取消连接失败：boom');
    assert.equal(await isHidden(page, '#connect-progress'), false);
    await page.done();
  });

  test('an invitation link start opens the progress at 0 seconds', async () => {
    const page = await openMain({ replies: {} });
    await untilCalls(page, 'get_viewer_sessions', 1);
    await startAttempt(page, connecting(NOW_S, '正在验证连接码', '正在读取显微镜地址和访问凭据。'),
      () => emit(page, 'viewer-deep-link-start'));
    assert.equal(await isHidden(page, '#connect-progress'), false);
    assert.equal(await text(page, '#connect-elapsed'), '0 秒');
    assert.equal(await text(page, '#connect-progress-title'), '正在验证连接码');
    await page.done();
  });

  test('toasts on connected and reconnecting, none for the first status', async () => {
    const page = await openMain({ replies: { get_viewer_status: resolved(session(HOST_A)), get_viewer_sessions: [session(HOST_A)] } });
    await pollsPass(page, 2);
    assert.deepEqual(await toastLog(page), []);

    await setStatus(page, session(HOST_A, 'reconnecting'));
    await untilToast(page, '远程连接已中断，正在自动恢复。');
    assert.ok((await toastLog(page))[0].kinds.includes('is-warning'));
    await until(page, () => window.__toastLog[0].faded);
    assert.equal(await page.isDisabled('#connect-btn'), true);
    assert.equal(await text(page, '#connect-btn'), '正在连接');
    assert.equal(await isHidden(page, '#connect-progress'), true);

    await setStatus(page, session(HOST_A));
    await untilToast(page, '远程访问已就绪，可以开始使用显微镜。');
    const shown = await toastLog(page);
    assert.equal(shown.length, 2);
    assert.equal(shown[0].text, '远程连接已中断，正在自动恢复。');
    assert.ok(shown[1].kinds.includes('is-success'));
    assert.equal(await page.isDisabled('#connect-btn'), false);
    await page.done();
  });

  test('connection list: active first, then recent, counts and the empty state', async () => {
    const page = await openMain({
      replies: {
        get_viewer_sessions: [session(HOST_A), session(HOST_C, 'reconnecting')],
        get_viewer_preferences: prefs([recent(HOST_A, '一号显微镜'), recent(HOST_B, '二号显微镜', true, { lastTransportKind: null }), recent(HOST_C, '三号', false)]),
      },
    });
    await untilText(page, '#online-badge', '2 个在线');
    assert.deepEqual(await rowNames(page), [
      { host: HOST_A, name: '一号显微镜', active: true, button: '打开远程页' },
      { host: HOST_C, name: '三号', active: true, button: '打开远程页' },
      { host: HOST_B, name: '二号显微镜', active: false, button: '连接' },
    ]);
    assert.equal(await page.$eval('#online-badge', (e) => e.classList.contains('has-online')), true);
    assert.equal(await text(page, '#overview-online'), '2');
    assert.equal(await text(page, '#overview-saved'), '3');
    assert.equal(await page.isDisabled('#clear-recent-btn'), false);

    // The restoring host: warning dot, open button disabled, its label in the meta line.
    assert.equal(await row(page, HOST_C).locator('.conn-dot').getAttribute('class'), 'conn-dot is-warn');
    assert.equal(await row(page, HOST_C).locator('.conn-primary-btn').isDisabled(), true);
    assert.equal(await row(page, HOST_C).locator('.conn-meta').innerText(), '正在恢复连接 · P2P 直连');
    assert.equal(await row(page, HOST_A).locator('.conn-dot').getAttribute('class'), 'conn-dot is-ok');
    assert.match(await row(page, HOST_B).locator('.conn-meta').innerText(), /^.+ · 端口 8089 · 已记录$/);

    // Open and disconnect call their commands with the host.
    // A poll may rebuild the list under a slow click; the user would click the new button again.
    for (let i = 0; i < 5 && (await calls(page, 'open_remote_window_for_host')).length === 0; i += 1) {
      await row(page, HOST_A).locator('.conn-primary-btn').click();
      await page.waitForFunction(() => window.__calls.some((x) => x.command === 'open_remote_window_for_host'),
        null, { timeout: 5000 }).catch(() => {});
    }
    assert.deepEqual((await calls(page, 'open_remote_window_for_host'))[0].args, { hostNodeId: HOST_A });
    await setReply(page, 'disconnect_viewer_host', []);
    const statusCalls = (await calls(page, 'get_viewer_status')).length;
    await row(page, HOST_A).locator('.conn-disconnect-btn').click();
    await untilCalls(page, 'get_viewer_status', statusCalls + 1);
    assert.deepEqual((await calls(page, 'disconnect_viewer_host'))[0].args, { hostNodeId: HOST_A });

    // An active host without a recent entry: "远程显微镜", clear disabled; nothing at all: empty state.
    await setReply(page, 'get_viewer_preferences', prefs([]));
    await setReply(page, 'get_viewer_sessions', [session(HOST_A)]);
    await emit(page, 'viewer-preferences-changed');
    await until(page, () => document.querySelectorAll('.connection-item').length === 1);
    assert.equal((await rowNames(page))[0].name, '远程显微镜');
    assert.equal(await page.isDisabled('#clear-recent-btn'), true);
    await setReply(page, 'get_viewer_sessions', []);
    await until(page, () => document.querySelector('#connection-list .empty-state') !== null);
    assert.equal(await text(page, '#online-badge'), '0 个在线');
    assert.equal(await page.$eval('#online-badge', (e) => e.classList.contains('has-online')), false);
    await page.done();
  });

  test('connection list: menus and expanded rows survive rebuilds', () => withClipboard(async () => {
    const page = await openMain({
      replies: {
        get_viewer_sessions: [session(HOST_A)],
        get_viewer_preferences: prefs([recent(HOST_A, '一号显微镜'), recent(HOST_B, '二号显微镜')]),
      },
    });
    await untilText(page, '#online-badge', '1 个在线');
    await row(page, HOST_B).locator('.conn-more-btn').click();
    await pollsPass(page, 2);
    assert.equal(await row(page, HOST_B).locator('.conn-dropdown').getAttribute('class'), 'conn-dropdown is-open');
    // Another menu button switches menus; a click elsewhere closes them.
    await row(page, HOST_A).locator('.conn-more-btn').click();
    assert.equal(await page.locator('.conn-dropdown.is-open').count(), 1);
    assert.equal(await row(page, HOST_A).locator('.conn-dropdown.is-open').count(), 1);
    await page.click('.page-header h1');
    assert.equal(await page.locator('.conn-dropdown.is-open').count(), 0);

    // Expanding an active row shows its details, which stay through the polls.
    await row(page, HOST_A).locator('.conn-name').click();
    await pollsPass(page, 2);
    const details = await row(page, HOST_A).locator('.kv-row').evaluateAll((rows) =>
      rows.map((r) => [r.querySelector('dt').textContent, r.querySelector('dd').textContent]));
    assert.deepEqual(details.map(([k]) => k), ['状态', '连接方式', '本地端口', '本地地址', '远程主机', '连接详情', '自动恢复', '最近检查', '错误信息']);
    assert.deepEqual(details.slice(0, 7).map(([, v]) => v), ['已连接', 'P2P 直连', '8089', 'http://127.0.0.1:8089', HOST_A, '192.168.31.20:40112', '1 次']);
    assert.equal(details[8][1], '-');
    await screenshot(page, 'main-expanded-1120x740');
    await row(page, HOST_A).locator('dd.is-copyable').click();
    await untilToast(page, '本地地址已复制。');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://127.0.0.1:8089');

    // A host that leaves and comes back returns collapsed.
    await setReply(page, 'get_viewer_sessions', []);
    await until(page, () => document.querySelectorAll('.connection-item.is-active').length === 0);
    await setReply(page, 'get_viewer_sessions', [session(HOST_A)]);
    await until(page, () => document.querySelectorAll('.connection-item.is-active').length === 1);
    assert.equal(await page.locator('.conn-detail').count(), 0);
    await page.done();
  }));

  test('connection list: a slow press on a row\'s menu button opens the menu, whatever the polls do meanwhile', async () => {
    const page = await openMain({
      replies: {
        get_viewer_sessions: [session(HOST_A)],
        get_viewer_preferences: prefs([recent(HOST_A, '一号显微镜'), recent(HOST_B, '二号显微镜')]),
      },
    });
    await untilText(page, '#online-badge', '1 个在线');
    for (const host of [HOST_A, HOST_B]) {
      // A real press and release with two polls, each a rebuild of the list, between them.
      const box = await row(page, host).locator('.conn-more-btn').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await pollsPass(page, 2);
      await page.mouse.up();
      assert.equal(await row(page, host).locator('.conn-dropdown.is-open').count(), 1, host);
      await page.click('.page-header h1');
    }
    // A changed record still reaches the list.
    await setReply(page, 'get_viewer_sessions', [session(HOST_A, 'reconnecting')]);
    await until(page, () => document.querySelector('.conn-dot').className === 'conn-dot is-warn');
    await page.done();
  });

  // Every part of the page a status poll writes, in each state it can find the page in: a poll that
  // brings nothing new writes no node (WebKit drops the click of a press whose text node a poll
  // replaced) and builds none either (rows built only to be found equal made the shown window lay
  // out and paint at every poll), and a changed record changes only its own nodes.
  test('a poll with nothing new changes no node of the page and builds none, in every state a poll writes', async () => {
    const listed = {
      get_viewer_sessions: [session(HOST_A)],
      get_viewer_preferences: prefs([recent(HOST_A, '一号显微镜'), recent(HOST_B, '二号显微镜'), recent(HOST_C, '三号', false)]),
    };
    const cases = [
      ['the idle page with no host', {}, async () => {}],
      ['a connected row expanded, a recent row\'s menu open, a paste-again row', listed, async (page) => {
        await untilText(page, '#online-badge', '1 个在线');
        await row(page, HOST_A).locator('.conn-name').click();
        await row(page, HOST_B).locator('.conn-more-btn').click();
      }],
      ['connecting: the progress, its seconds and 取消连接', { connect_viewer: { pending: true } }, async (page) => {
        await page.fill('#pairing-code', 'ZR1.abc');
        await clickConnect(page, connecting(NOW_S - 20));
        await untilText(page, '#connect-elapsed', '20 秒');
      }],
      ['cancelling: 正在取消', { connect_viewer: { pending: true }, cancel_viewer_connection: { pending: true } }, async (page) => {
        await page.fill('#pairing-code', 'ZR1.abc');
        await clickConnect(page, connecting(NOW_S - 3));
        await page.click('#cancel-connect-btn');
        await untilText(page, '#cancel-connect-btn', '正在取消');
      }],
      ['a recent row\'s quick connect', { ...listed, connect_recent_viewer: { pending: true } }, async (page) => {
        await untilText(page, '#overview-saved', '3');
        await startAttempt(page, connecting(NOW_S), () => row(page, HOST_B).locator('.conn-primary-btn').click());
        await until(page, (h) => document.querySelector(`.connection-item[data-host-node-id="${h}"] .conn-primary-btn`)
          .textContent === '正在连接', HOST_B);
      }],
    ];
    for (const [name, replies, reach] of cases) {
      const page = await openMain({ replies });
      await untilCalls(page, 'get_viewer_sessions', 1);
      await reach(page);
      await pollsPass(page, 1);
      await watchMutations(page);
      await watchElementsMade(page);
      await pollsPass(page, 2);
      assert.deepEqual(await takeMutations(page), [], name);
      assert.equal(await takeElementsMade(page), 0, `elements made by two polls: ${name}`);
      await page.done();
    }

    // A record that changes changes its own text; every button stays the node it was.
    const page = await openMain({ replies: listed });
    await untilText(page, '#online-badge', '1 个在线');
    await row(page, HOST_A).locator('.conn-name').click();
    await pollsPass(page, 1);
    await page.evaluate(() => { window.__buttons = [...document.querySelectorAll('button')]; });
    await watchMutations(page);
    await setReply(page, 'get_viewer_sessions', [session(HOST_A, 'connected', { reconnectCount: 2 })]);
    await until(page, () => [...document.querySelectorAll('.kv-row dd')].some((d) => d.textContent === '2 次'));
    await pollsPass(page, 1);
    assert.deepEqual(await takeMutations(page), ['characterData on dd "2 次"']);
    assert.equal(await page.evaluate(() => window.__buttons.every((b) => b.isConnected)), true);
    await page.done();
  });

  test('the shared redraw draws only for what it has not been given yet, and every value a row shows redraws it', async () => {
    // The draw's key is what it is given: the same arguments draw nothing, any other draws once.
    const page = await openMain({ replies: {} });
    assert.deepEqual(await page.evaluate(() => {
      const drawn = [];
      const draw = zernyPatch.drawnFrom((rows, selected) => drawn.push([rows.length, selected]));
      const told = [draw([{ a: 1 }], 'x'), draw([{ a: 1 }], 'x'), draw([{ a: 2 }], 'x'), draw([{ a: 2 }], 'y'),
        draw([{ a: 2 }], 'y')];
      return { told, drawn };
    }), { told: [true, false, true, true, false], drawn: [[1, 'x'], [1, 'x'], [1, 'y']] });
    await page.done();

    // Each value a row shows, changed alone from one poll to the next, reaches its row.
    const base = {
      get_viewer_sessions: [session(HOST_A)],
      get_viewer_preferences: prefs([recent(HOST_A, '一号显微镜'), recent(HOST_B, '二号显微镜')]),
    };
    const cases = [
      ['a session\'s phase', 'get_viewer_sessions', [session(HOST_A, 'reconnecting')], HOST_A, '.conn-meta', '正在恢复连接 · P2P 直连'],
      ['a session\'s path', 'get_viewer_sessions', [session(HOST_A, 'connected', { transportKind: '中继' })], HOST_A, '.conn-meta', '已连接 · 中继'],
      ['the name a record gives a connected host', 'get_viewer_preferences',
        prefs([recent(HOST_A, '改名的显微镜'), recent(HOST_B, '二号显微镜')]), HOST_A, '.conn-name', '改名的显微镜'],
      ['a record\'s port', 'get_viewer_preferences',
        prefs([recent(HOST_A, '一号显微镜'), recent(HOST_B, '二号显微镜', true, { lastPort: 9100 })]), HOST_B, '.conn-meta', /端口 9100/],
      ['a record\'s quick connect', 'get_viewer_preferences',
        prefs([recent(HOST_A, '一号显微镜'), recent(HOST_B, '二号显微镜', false)]), HOST_B, '.conn-primary-btn', '重新粘贴'],
    ];
    for (const [name, command, reply, host, selector, shown] of cases) {
      const each = await openMain({ replies: base });
      await untilText(each, '#overview-saved', '2');
      await pollsPass(each, 1);
      await setReply(each, command, reply);
      if (command === 'get_viewer_preferences') await emit(each, 'viewer-preferences-changed');
      await until(each, ([h, s, t, pattern]) => {
        const shownText = document.querySelector(`.connection-item[data-host-node-id="${h}"] ${s}`)?.textContent.trim();
        return pattern ? new RegExp(t).test(shownText ?? '') : shownText === t;
      }, [host, selector, shown instanceof RegExp ? shown.source : shown, shown instanceof RegExp])
        .catch((e) => { throw new Error(`${name} never reached its row: ${e.message}`); });
      await each.done();
    }
  });

  test('rename: trimmed name sent, empty refused, failure shown', async () => {
    const renamed = prefs([recent(HOST_B, '样品台显微镜')]);
    const page = await openMain({
      replies: {
        get_viewer_sessions: [session(HOST_A)],
        get_viewer_preferences: prefs([recent(HOST_B, '二号显微镜')]),
        rename_recent_connection: renamed,
      },
    });
    await untilText(page, '#online-badge', '1 个在线');
    await menuItem(page, HOST_B, '重命名');
    assert.equal(await isHidden(page, '#rename-modal'), false);
    assert.equal(await page.inputValue('#rename-input'), '二号显微镜');
    assert.equal(await page.getAttribute('#rename-input', 'maxlength'), '64');
    assert.equal(await page.$eval('#rename-input', (e) => e === document.activeElement), true);
    await screenshot(page, 'main-rename-1120x740');

    await page.fill('#rename-input', '   ');
    await page.click('#rename-modal-save');
    assert.equal(await text(page, '#rename-modal-message'), '连接名称不能为空。');
    assert.equal((await calls(page, 'rename_recent_connection')).length, 0);
    // The overlay does not close the rename modal.
    await page.mouse.click(5, 60);
    assert.equal(await isHidden(page, '#rename-modal'), false);

    await page.fill('#rename-input', '  样品台显微镜  ');
    await page.press('#rename-input', 'Enter');
    await untilToast(page, '设备名称已更新。');
    assert.deepEqual((await calls(page, 'rename_recent_connection'))[0].args, { hostNodeId: HOST_B, displayName: '样品台显微镜' });
    assert.equal(await isHidden(page, '#rename-modal'), true);
    assert.equal((await rowNames(page))[1].name, '样品台显微镜');

    // The active host has no recent entry: the program refuses, the modal says so.
    await setReply(page, 'rename_recent_connection', { error: '未找到该连接记录' });
    await menuItem(page, HOST_A, '重命名');
    assert.equal(await page.inputValue('#rename-input'), '远程显微镜');
    await page.click('#rename-modal-save');
    await untilText(page, '#rename-modal-message', '重命名失败：未找到该连接记录');
    assert.equal(await page.isDisabled('#rename-modal-save'), false);
    await page.keyboard.press('Escape');
    assert.equal(await isHidden(page, '#rename-modal'), true);
    await page.done();
  });

  test('remove and clear ask first and render the answer', async () => {
    const page = await openMain({
      replies: {
        get_viewer_sessions: [session(HOST_A)],
        get_viewer_preferences: prefs([recent(HOST_B, '二号显微镜'), recent(HOST_C, '三号显微镜')]),
        remove_recent_connection: prefs([recent(HOST_C, '三号显微镜')]),
        clear_recent_connections: prefs([]),
      },
    });
    await untilText(page, '#overview-saved', '2');
    await menuItem(page, HOST_B, '删除');
    assert.equal(await text(page, '#confirm-modal-title'), '删除连接记录');
    assert.equal(await text(page, '#confirm-modal-message'), '确定删除“二号显微镜”的连接记录吗？');
    assert.equal(await text(page, '#confirm-modal-confirm'), '删除');
    assert.equal(await page.$eval('#confirm-modal-cancel', (e) => e === document.activeElement), true);
    await screenshot(page, 'main-confirm-1120x740');
    await page.click('#confirm-modal-confirm');
    await untilText(page, '#diagnostic-result', '设备记录已删除。');
    assert.deepEqual((await calls(page, 'remove_recent_connection'))[0].args, { hostNodeId: HOST_B });
    assert.equal(await isHidden(page, '#confirm-modal'), true);
    assert.equal(await text(page, '#overview-saved'), '1');

    // Escape and the overlay close without acting.
    await page.click('#clear-recent-btn');
    assert.equal(await text(page, '#confirm-modal-title'), '清空最近连接');
    await page.keyboard.press('Escape');
    assert.equal(await isHidden(page, '#confirm-modal'), true);
    await page.click('#clear-recent-btn');
    await page.mouse.click(5, 60);
    assert.equal(await isHidden(page, '#confirm-modal'), true);
    assert.equal((await calls(page, 'clear_recent_connections')).length, 0);

    await page.click('#clear-recent-btn');
    assert.equal(await text(page, '#confirm-modal-message'), '确定清空全部最近连接记录吗？');
    assert.equal(await text(page, '#confirm-modal-confirm'), '清空');
    await page.click('#confirm-modal-confirm');
    await untilText(page, '#diagnostic-result', '最近连接记录已清空。');
    assert.equal(await page.isDisabled('#clear-recent-btn'), true);
    assert.deepEqual((await rowNames(page)).map((r) => r.host), [HOST_A]);

    // A failing action shows a warning toast.
    await setReply(page, 'get_viewer_preferences', prefs([recent(HOST_B, '二号显微镜')]));
    await emit(page, 'viewer-preferences-changed');
    await untilText(page, '#overview-saved', '1');
    await setReply(page, 'remove_recent_connection', { error: '保存配置失败: disk full' });
    await menuItem(page, HOST_B, '删除');
    await page.click('#confirm-modal-confirm');
    await untilToast(page, '操作失败：保存配置失败: disk full');
    await page.done();
  });

  test('quick connect from a recent row, and the paste-again entry', async () => {
    const page = await openMain({
      replies: {
        connect_recent_viewer: { pending: true },
        get_viewer_preferences: prefs([recent(HOST_B, '二号显微镜'), recent(HOST_C, '三号', false)]),
      },
    });
    await untilText(page, '#overview-saved', '2');
    const old = row(page, HOST_C).locator('.conn-primary-btn');
    assert.equal(await old.innerText(), '重新粘贴');
    assert.equal(await old.getAttribute('class'), 'conn-primary-btn is-reconnect');
    await old.click();
    await untilToast(page, '此历史记录需要重新粘贴连接码连接一次，之后即可使用快速连接。');
    assert.equal((await calls(page, 'connect_recent_viewer')).length, 0);
    assert.equal(await page.$eval('#pairing-code', (e) => e === document.activeElement), true);

    await startAttempt(page, connecting(NOW_S, '正在验证连接信息', '正在读取本机安全保存的连接凭据。'),
      () => row(page, HOST_B).locator('.conn-primary-btn').click());
    assert.deepEqual((await calls(page, 'connect_recent_viewer'))[0].args, { hostNodeId: HOST_B });
    assert.equal(await text(page, '#connect-progress-title'), '正在验证连接信息');
    assert.equal(await text(page, '#connect-progress-detail'), '正在读取本机安全保存的连接凭据。');
    await pollsPass(page, 1);
    const busy = row(page, HOST_B).locator('.conn-primary-btn');
    assert.equal(await busy.innerText(), '正在连接');
    assert.equal(await busy.getAttribute('aria-busy'), 'true');
    assert.ok((await busy.getAttribute('class')).includes('is-loading'));
    assert.equal(await page.isDisabled('#connect-btn'), true);
    assert.equal(await text(page, '#connect-btn'), '连接');

    await setStatus(page, idle);
    await settle(page, 'connect_recent_viewer', { error: '保存的快速连接凭据格式无效' });
    await until(page, () => !document.querySelector('#error-modal').hidden);
    assert.ok(!(await page.evaluate(() => document.body.innerText)).includes('保存的快速连接凭据格式无效'));
    await until(page, () => !document.querySelector('#connect-btn').disabled);
    assert.equal(await row(page, HOST_B).locator('.conn-primary-btn').innerText(), '连接');
    await page.done();
  });

  test('settings: a refused port shows the failure and the field keeps its value', async () => {
    const page = await openMain({
      replies: { save_viewer_preferences: { error: '默认端口必须在 1024~65535 之间' } },
    });
    await untilCalls(page, 'get_viewer_sessions', 1);
    await page.click('.advanced-panel summary');
    await page.fill('#port-input', '80');
    await page.press('#port-input', 'Tab');
    await untilText(page, '#diagnostic-result', '保存设置失败：默认端口必须在 1024~65535 之间');
    assert.deepEqual((await calls(page, 'save_viewer_preferences'))[0].args, { defaultPort: 80, autoOpenRemote: true, ipv4Only: false });
    assert.equal(await page.inputValue('#port-input'), '80');

    // The toggle flips at once and keeps its new label after a refused save.
    await page.click('#toggle-ipv4');
    assert.equal(await text(page, '#toggle-ipv4'), '优先 IPv4');
    await untilCalls(page, 'save_viewer_preferences', 2);
    assert.deepEqual((await calls(page, 'save_viewer_preferences'))[1].args, { defaultPort: 80, autoOpenRemote: true, ipv4Only: true });
    assert.equal(await text(page, '#diagnostic-result'), '保存设置失败：默认端口必须在 1024~65535 之间');
    assert.equal(await page.$eval('#toggle-ipv4', (e) => e.classList.contains('is-on')), true);

    // Accepted saves render the answer and say when they take effect.
    await setReply(page, 'save_viewer_preferences', prefs([], { defaultPort: 9100, ipv4Only: true }));
    await page.fill('#port-input', '9100');
    await page.press('#port-input', 'Tab');
    await untilText(page, '#diagnostic-result', '首选端口已保存，重新连接后生效（被占用时自动顺延）。');
    assert.equal((await calls(page, 'save_viewer_preferences'))[2].args.defaultPort, 9100);
    await setReply(page, 'save_viewer_preferences', prefs([], { defaultPort: 9100, ipv4Only: false }));
    await page.click('#toggle-ipv4');
    await untilText(page, '#diagnostic-result', '网络模式已保存，重新连接后生效。');
    assert.equal(await text(page, '#toggle-ipv4'), '自动网络');
    await page.done();
  });

  test('diagnostics: copy, export, check and the diagnosis modal', () => withClipboard(async () => {
    const report = 'Zerny Viewer diagnostics\nversion: 0.1.8\nphase: idle';
    const page = await openMain({
      replies: {
        get_viewer_diagnostics: report,
        export_viewer_diagnostics: 'C:\\Users\\lab\\AppData\\Roaming\\Zerny Viewer\\diagnostics\\zerny-viewer-diagnostics-1765789200.txt',
        get_viewer_sessions: [session(HOST_A)],
        get_viewer_preferences: prefs([recent(HOST_A, '一号显微镜')]),
        check_viewer_connection: { pending: true },
        run_viewer_diagnostics: [
          { name: 'Viewer 会话', status: 'ok', detail: '已建立远程会话' },
          { name: '本地代理', status: 'ok', detail: 'http://127.0.0.1:8089' },
          { name: '传输路径', status: 'warn', detail: '等待 P2P 或中继路径建立' },
          { name: '远程网关', status: 'fail', detail: '远程网关健康检查超时' },
          { name: '<b>x</b>', status: 'odd value', detail: '<img src=x>' },
        ],
      },
    });
    await untilText(page, '#online-badge', '1 个在线');
    await page.click('.advanced-panel summary');
    await page.click('#copy-diagnostics-btn');
    await untilText(page, '#diagnostic-result', '诊断信息已复制，可直接发给技术支持。');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), report);
    await page.click('#export-diagnostics-btn');
    await untilText(page, '#diagnostic-result', '诊断文件已导出。');
    assert.equal(await text(page, '#diagnostic-path'), '保存位置：C:\\Users\\lab\\AppData\\Roaming\\Zerny Viewer\\diagnostics\\zerny-viewer-diagnostics-1765789200.txt');
    await setReply(page, 'export_viewer_diagnostics', { error: '写入诊断文件失败: denied' });
    await page.click('#export-diagnostics-btn');
    await untilText(page, '#diagnostic-result', '导出诊断文件失败：写入诊断文件失败: denied');
    assert.match(await text(page, '#diagnostic-path'), /1765789200\.txt$/);
    await settled(page);
    await screenshot(page, 'main-settings-1120x740');

    // The check: a pending result, then the failure text in the modal.
    await menuItem(page, HOST_A, '检查连接');
    assert.equal(await isHidden(page, '#diagnostic-modal'), false);
    assert.equal(await text(page, '#diagnostic-modal-title'), '一号显微镜 · 连接诊断');
    assert.equal(await text(page, '#diagnostic-modal-message'), `远程主机：${HOST_A}`);
    assert.equal(await text(page, '#diagnostic-modal-result'), '正在检查连接信息和远程服务...');
    assert.deepEqual((await calls(page, 'check_viewer_connection'))[0].args, { hostNodeId: HOST_A });
    await settle(page, 'check_viewer_connection', { error: '远程网关健康检查超时' });
    await untilText(page, '#diagnostic-modal-result', '检查失败：远程网关健康检查超时');
    await untilToast(page, '连接检查失败，请查看诊断弹窗。');
    await page.click('#diagnostic-modal-close');

    await menuItem(page, HOST_A, '一键诊断');
    await untilText(page, '#diagnostic-modal-result', '诊断完成：请根据失败或待确认项目处理连接问题。');
    await untilToast(page, '一键诊断完成，请查看诊断弹窗。');
    const checks = await page.$$eval('#diagnostic-modal-checks .diagnostic-check', (rows) =>
      rows.map((r) => [r.className, ...[...r.children].map((c) => c.textContent)]));
    assert.deepEqual(checks, [
      ['diagnostic-check is-ok', 'Viewer 会话', '通过', '已建立远程会话'],
      ['diagnostic-check is-ok', '本地代理', '通过', 'http://127.0.0.1:8089'],
      ['diagnostic-check is-warn', '传输路径', '待确认', '等待 P2P 或中继路径建立'],
      ['diagnostic-check is-fail', '远程网关', '失败', '远程网关健康检查超时'],
      ['diagnostic-check', '<b>x</b>', '失败', '<img src=x>'],
    ]);
    assert.equal(await page.locator('#diagnostic-modal-checks img, #diagnostic-modal-checks b').count(), 0);
    await screenshot(page, 'main-diagnostics-1120x740');
    await page.mouse.click(5, 60);
    assert.equal(await isHidden(page, '#diagnostic-modal'), true);

    await setReply(page, 'run_viewer_diagnostics', [{ name: 'Viewer 会话', status: 'ok', detail: '已建立远程会话' }]);
    await menuItem(page, HOST_A, '一键诊断');
    await untilText(page, '#diagnostic-modal-result', '诊断完成：当前连接链路正常。');
    await untilToast(page, '一键诊断完成，连接链路正常。');
    await page.done();
  }));

  test('pairing code from the clipboard, a file and a drop', () => withClipboard(async () => {
    const page = await openMain({ replies: {} });
    await untilCalls(page, 'get_viewer_sessions', 1);
    await page.evaluate(() => navigator.clipboard.writeText('邀请：ZR1.fromClipboard_1 请尽快使用'));
    await page.click('#paste-btn');
    await untilToast(page, '已从剪贴板读取连接码，可以开始连接。');
    assert.equal(await page.inputValue('#pairing-code'), 'ZR1.fromClipboard_1');

    await page.setInputFiles('#import-input', { name: 'code.txt', mimeType: 'text/plain', buffer: Buffer.from('header\nZR1.fromFile-2\n') });
    await untilToast(page, '连接码已导入，可以开始连接。');
    assert.equal(await page.inputValue('#pairing-code'), 'ZR1.fromFile-2');
    assert.equal(await page.inputValue('#import-input'), '');

    await page.setInputFiles('#import-input', { name: 'other.txt', mimeType: 'text/plain', buffer: Buffer.from('nothing useful') });
    await untilToast(page, '导入失败：Error: 文件中没有找到以 ZR1. 开头的连接码');
    await page.setInputFiles('#import-input', { name: 'bare.txt', mimeType: 'text/plain', buffer: Buffer.from('ZR1.') });
    await until(page, () => document.querySelector('#pairing-code').value === 'ZR1.');

    // A dropped image is refused; dragging over tints the field.
    await page.evaluate(() => {
      const field = document.querySelector('#pairing-code');
      const data = new DataTransfer();
      data.items.add(new File(['png'], 'shot.png', { type: 'image/png' }));
      field.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
      window.__dragging = field.classList.contains('is-dragging');
      field.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    assert.equal(await page.evaluate(() => window.__dragging), true);
    await untilToast(page, '导入失败：Error: 图片导入已取消，请改用连接文件或剪贴板粘贴');
    assert.equal(await page.$eval('#pairing-code', (e) => e.classList.contains('is-dragging')), false);
    assert.equal(await page.inputValue('#pairing-code'), 'ZR1.');
    await page.done();
  }));

  test('screenshots of the main window at its two sizes', async () => {
    const replies = {
      get_viewer_status: resolved(session(HOST_A)),
      get_viewer_sessions: [session(HOST_A), session(HOST_C, 'reconnecting', { transportKind: '中继', transportDetail: 'https://relay.example.org/' })],
      get_viewer_preferences: prefs([
        recent(HOST_A, '一号显微镜'),
        recent(HOST_B, '二号显微镜（病理实验室 3 楼）', true, { lastTransportKind: '中继' }),
        recent('5e6f', '旧记录', false, { lastTransportKind: null }),
      ]),
    };
    for (const viewport of [{ width: 1120, height: 740 }, { width: 1440, height: 960 }]) {
      const size = `${viewport.width}x${viewport.height}`;
      const empty = await openMain({ replies: {}, viewport });
      await untilCalls(empty, 'get_viewer_sessions', 1);
      await screenshot(empty, `main-${size}`);
      // The default window shows the whole main panel without scrolling.
      const fits = await empty.$eval('.viewer-shell', (e) => e.scrollHeight <= e.clientHeight);
      assert.equal(fits, true, `empty page scrolls at ${size}`);
      await empty.done();

      const busy = await openMain({ replies, viewport });
      await untilText(busy, '#online-badge', '2 个在线');
      await busy.click('.advanced-panel summary');
      await settled(busy);
      await screenshot(busy, `main-connections-${size}`);
      await busy.done();
    }
  });
});
