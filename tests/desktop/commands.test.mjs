// The program's commands through the real bridge of the real program, and the main page's own flow
// against the host simulator: paste a pairing code, connect, the progress modal, the connected row,
// then the recent-list row renamed and removed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

import { Desktop, waitFor, logLines } from './webdriver.mjs';
import { startHost as startHostFor, viewerXdg as viewerXdgIn } from './peers.mjs';

let desktop;
const peers = [];
before(async () => { desktop = await Desktop.start('commands'); });
after(async () => {
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

const startHost = (name) => startHostFor(peers, desktop.root, name);
const viewerXdg = (name) => viewerXdgIn(desktop.root, name);

async function element(session, css) {
  const found = await session.post('/element', { using: 'css selector', value: css });
  return Object.values(found)[0];
}
async function click(session, css) {
  const id = await waitFor(async () => {
    const shown = await session.execute(
      'const e = document.querySelector(arguments[0]); return !!e && !e.disabled && e.getClientRects().length > 0;', [css]);
    return shown && element(session, css);
  }, { what: `a clickable ${css}` });
  await session.post(`/element/${id}/click`);
}
async function type(session, css, text) {
  const id = await element(session, css);
  await session.post(`/element/${id}/clear`);
  await session.post(`/element/${id}/value`, { text });
}
// The main window is brought forward over "remote" and given a frame to paint before its picture.
async function screenshotMain(session, file) {
  await session.switchTo(session.mainHandle);
  await session.execute('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));');
  return session.screenshot(file);
}
const text = (session, css) => session.execute(
  'const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', [css]);
// Waits a few seconds for the `count`th "connect_start" after a press: a click the page lost starts
// nothing, and says so here rather than as a later wait for a connected host.
const connectStarts = (session) => session.logLines().filter((l) => l.startsWith('connect_start ')).length;
const connectStarted = (session, count, what) => waitFor(() => connectStarts(session) >= count,
  { timeout: 5000, what: `connect_start after ${what} (the click was lost: nothing started)` });

const statusKeys = ['phase', 'phaseLabel', 'message', 'detail', 'port', 'proxyUrl', 'transportKind',
  'transportDetail', 'hostNodeId', 'error', 'savedPort', 'reconnectCount', 'lastHealthCheck', 'connectionStage',
  'connectionStartedAt'];
const preferencesKeys = ['defaultPort', 'ipv4Only', 'recentConnections', 'configPath'];
const recentKeys = ['hostNodeId', 'displayName', 'lastConnectedAt', 'lastPort', 'lastTransportKind',
  'quickConnectAvailable'];
// The keys of a command's answer as the page itself sees them; `pick` walks into the answer first.
const keysOf = (session, command, args = {}, pick = '') => session.execute(
  `return window.__ZERNY__.invoke(arguments[0], arguments[1]).then((v) => Object.keys(v${pick}));`, [command, args]);

test('the command table through the real bridge', async () => {
  const xdg = viewerXdg('table');
  const session = await desktop.session({ xdg });
  try {
    await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
    // Names are exact.
    for (const name of ['Get_viewer_app_info', 'get_viewer_app_info ', '']) {
      const refused = await session.invokeError(name);
      assert.ok(refused !== null, `"${name}" was answered`);
    }
    assert.deepEqual(await session.execute('return window.__ZERNY__.invoke("get_viewer_app_info", "not an object");'),
      { name: 'Zerny Viewer', version: '0.1.8' });

    // Argument kinds: the first bad argument is named, with the command; nothing is saved.
    for (const [args, key] of [
      [{ defaultPort: '9000' }, 'defaultPort'], [{ defaultPort: 1.5 }, 'defaultPort'],
      [{ defaultPort: 65536 }, 'defaultPort'], [{ defaultPort: -1 }, 'defaultPort'],
      [{ ipv4Only: 'true' }, 'ipv4Only'], [{ defaultPort: 'x', ipv4Only: 3 }, 'defaultPort'],
    ]) {
      const refused = await session.invokeError('save_viewer_preferences', args);
      assert.match(refused ?? '', new RegExp(`\\b${key}\\b.*\\bsave_viewer_preferences\\b`), JSON.stringify(args));
    }
    assert.match(await session.invokeError('rename_recent_connection', { hostNodeId: 'x' }) ?? '', /displayName/);
    assert.match(await session.invokeError('connect_viewer', {}) ?? '', /pairingCode.*connect_viewer/);
    assert.equal((await session.invoke('get_viewer_status')).phase, 'idle');

    // Replies reach the page with their keys in the order the program wrote them.
    assert.deepEqual(await keysOf(session, 'get_viewer_status'), statusKeys);
    assert.deepEqual(await keysOf(session, 'get_viewer_app_info'), ['name', 'version']);
    assert.deepEqual(await keysOf(session, 'get_viewer_preferences'), preferencesKeys);

    // The preferences event reaches the page before the answer does.
    const order = await session.execute(`
      const seen = [];
      return window.__ZERNY__.event.listen('viewer-preferences-changed', (e) => seen.push('event ' + JSON.stringify(e.payload)))
        .then(() => window.__ZERNY__.invoke('save_viewer_preferences', { defaultPort: 9100, ipv4Only: null }))
        .then((prefs) => { seen.push('answer ' + prefs.defaultPort); return new Promise((r) => setTimeout(r, 300)); })
        .then(() => seen);`);
    assert.deepEqual(order, ['event null', 'answer 9100']);
    assert.equal(await session.invokeError('save_viewer_preferences', { defaultPort: 80 }), '默认端口必须在 1024~65535 之间');
    assert.equal((await session.invoke('get_viewer_preferences')).defaultPort, 9100);

    assert.equal(await session.invokeError('disconnect_all_viewer_hosts'), '只能从远程窗口断开全部连接');
    assert.equal(await session.invokeError('open_download_folder', { path: 'report.txt' }), '下载文件路径无效');
    assert.equal(await session.invokeError('cancel_viewer_download', { id: 'viewer_dl_1_1' }),
      'download task not found or already finished');
    assert.equal(await session.invoke('cancel_viewer_connection'), false);
    assert.deepEqual(await session.invoke('disconnect_viewer_host', { hostNodeId: 'nobody' }), []);

    const exported = await session.invoke('export_viewer_diagnostics');
    assert.equal(path.dirname(exported), path.join(xdg.XDG_CONFIG_HOME, 'Zerny Viewer', 'diagnostics'));
    assert.ok(existsSync(exported));
    assert.match(await session.invoke('get_viewer_diagnostics'), /0\.1\.8/);

    // The page's own close button hides "main"; the program runs on and still answers.
    assert.equal(await session.invoke('close_window'), null);
    await waitFor(async () => (await session.execute('return document.visibilityState;')) === 'hidden',
      { what: 'main to be hidden' });
    assert.equal((await session.invoke('get_viewer_app_info')).version, '0.1.8');
  } finally {
    await session.end();
    await desktop.viewerStatus();
  }
});

test('paste a pairing code, connect, see the progress and the connected host, then rename and remove its row', async () => {
  const host = await startHost('flow-scope');
  const xdg = viewerXdg('flow');
  const session = await desktop.session({ xdg });
  try {
    await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
    // Watch the progress modal from before the click: the connect may be quick.
    await session.execute(`
      window.__progressSeen = false;
      const modal = document.getElementById('connect-progress');
      new MutationObserver(() => { if (!modal.hidden) window.__progressSeen = true; })
        .observe(modal, { attributes: true, attributeFilter: ['hidden'] });`);

    // The paste button reads the clipboard; the test puts the code there first.
    const pasted = await session.execute(
      'return navigator.clipboard.writeText(arguments[0]).then(() => true, (e) => String(e));', [host.pairingCode]);
    // The clipboard of the program's own pages is open to them, so the real paste button is used.
    assert.equal(pasted, true, `the clipboard could not be written: ${pasted}`);
    {
      await click(session, '#paste-btn');
      await waitFor(async () => (await session.execute('return document.getElementById("pairing-code").value;')) === host.pairingCode,
        { what: 'the pasted pairing code' });
    }
    await click(session, '#connect-btn');
    await connectStarted(session, 1, 'the click on 连接');

    await waitFor(async () => (await text(session, '#online-badge')) === '1 个在线', { timeout: 90000, what: 'one host online' });
    assert.equal(await session.execute('return window.__progressSeen;'), true, 'the progress modal never showed');
    assert.equal(await session.execute('return document.getElementById("connect-progress").hidden;'), true);
    const status = await session.invoke('get_viewer_status');
    assert.equal(status.phase, 'connected');
    assert.equal(status.hostNodeId, host.nodeId);
    assert.deepEqual(await keysOf(session, 'get_viewer_status'), statusKeys);
    assert.deepEqual(await keysOf(session, 'get_viewer_sessions', {}, '[0]'), statusKeys);
    assert.deepEqual(await keysOf(session, 'check_viewer_connection', { hostNodeId: host.nodeId }), statusKeys);
    const checkKeys = await session.execute(`return window.__ZERNY__.invoke('run_viewer_diagnostics', arguments[0])
      .then((checks) => checks.map((c) => Object.keys(c)));`, [{ hostNodeId: host.nodeId }]);
    assert.ok(checkKeys.length > 0);
    for (const keys of checkKeys) assert.deepEqual(keys, ['name', 'status', 'detail']);
    assert.equal(await session.execute(
      'return document.querySelector(".connection-item.is-active")?.dataset.hostNodeId;'), host.nodeId);
    await screenshotMain(session, 'main-connected.png');

    // Disconnecting leaves the host in the recent list.
    await click(session, '.connection-item.is-active .conn-disconnect-btn');
    const recentRow = `.connection-item[data-host-node-id="${host.nodeId}"]:not(.is-active)`;
    await waitFor(async () => session.execute('return !!document.querySelector(arguments[0]);', [recentRow]),
      { what: 'the recent-list row' });
    assert.equal(await text(session, '#online-badge'), '0 个在线');

    // Rename through the row's menu.
    await click(session, `${recentRow} .conn-more-btn`);
    await session.execute(`
      const item = [...document.querySelectorAll(arguments[0] + ' .conn-dropdown button')].find((b) => b.textContent.includes('重命名'));
      item.click();`, [recentRow]);
    await waitFor(async () => !(await session.execute('return document.getElementById("rename-modal").hidden;')),
      { what: 'the rename modal' });
    await type(session, '#rename-input', '显微镜 A');
    await click(session, '#rename-modal-save');
    await waitFor(async () => (await text(session, `${recentRow} .conn-name`)) === '显微镜 A', { what: 'the new name' });
    const prefs = await session.invoke('get_viewer_preferences');
    assert.equal(prefs.recentConnections[0].displayName, '显微镜 A');
    assert.deepEqual(await keysOf(session, 'get_viewer_preferences', {}, '.recentConnections[0]'), recentKeys);

    // Remove it, confirming in the page's modal.
    await click(session, `${recentRow} .conn-more-btn`);
    await session.execute(`
      const item = [...document.querySelectorAll(arguments[0] + ' .conn-dropdown button')].find((b) => b.textContent.includes('删除'));
      item.click();`, [recentRow]);
    await click(session, '#confirm-modal-confirm');
    await waitFor(async () => session.execute('return !document.querySelector(arguments[0]);', [recentRow]),
      { what: 'the row to go' });
    assert.deepEqual((await session.invoke('get_viewer_preferences')).recentConnections, []);
    await screenshotMain(session, 'main-after-remove.png');

    // The credential never went into the log.
    const credential = JSON.parse(Buffer.from(host.pairingCode.slice(4), 'base64url').toString('utf8')).t;
    const logs = path.join(xdg.XDG_CONFIG_HOME, 'Zerny Viewer', 'logs');
    for (const file of readdirSync(logs)) {
      const content = readFileSync(path.join(logs, file), 'utf8');
      assert.ok(!content.includes(host.pairingCode) && !content.includes(credential), `${file} holds the credential`);
    }
    assert.ok(logLines(xdg).some((l) => l.startsWith('connect_ready ')));
  } finally {
    await session.end();
    await desktop.viewerStatus();
  }
});

test('a press held across status polls acts on every button they write: 连接, 取消连接, a tab, a recent row', async () => {
  const [hostA, hostB, gone] = [await startHost('held-a'), await startHost('held-b'), await startHost('held-gone')];
  // A host that has gone away behind a relay that still answers: its connect waits in the transport
  // stage, with 取消连接 shown.
  gone.process.kill('SIGTERM');
  const session = await desktop.session({ xdg: viewerXdg('held') });
  try {
    await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
    await type(session, '#pairing-code', hostA.pairingCode);
    await session.press('#connect-btn');
    await connectStarted(session, 1, 'a held press on 连接');
    await waitFor(async () => (await text(session, '#online-badge')) === '1 个在线', { timeout: 90000, what: 'host A online' });

    // A tab of the remote window, with a second host beside the first.
    await session.invoke('connect_viewer', { pairingCode: hostB.pairingCode, preferredPort: 8088, autoOpenRemote: true });
    const remote = await waitFor(async () => (await session.handles()).find((h) => h !== session.mainHandle),
      { what: 'the remote window' });
    await session.switchTo(remote);
    const activeTab = () => session.execute('return document.querySelector(".remote-tab.is-active")?.dataset.hostId;');
    await waitFor(async () => (await session.execute('return document.querySelectorAll(".remote-tab").length;')) === 2
      && (await activeTab()) === hostB.nodeId, { timeout: 60000, what: "two tabs, B's selected" });
    // The window offers to keep the new host in the recent list first.
    await waitFor(() => session.execute('return !document.getElementById("confirm-modal").hidden;'), { what: 'the keep-in-recent dialog' });
    await click(session, '#confirm-modal-confirm');
    await session.press(`.remote-tab[data-host-id="${hostA.nodeId}"] .remote-tab-label`);
    assert.equal(await activeTab(), hostA.nodeId, 'a held press on a tab did not select it');

    // A recent row: its menu button, then its quick connect.
    await session.switchTo(session.mainHandle);
    await session.invoke('disconnect_viewer_host', { hostNodeId: hostA.nodeId });
    const recentRow = `.connection-item[data-host-node-id="${hostA.nodeId}"]:not(.is-active)`;
    await waitFor(() => session.execute('return !!document.querySelector(arguments[0]);', [recentRow]), { what: "A's recent row" });
    await session.press(`${recentRow} .conn-more-btn`);
    assert.equal(await session.execute('return !!document.querySelector(arguments[0] + " .conn-dropdown.is-open");', [recentRow]), true,
      "a held press on a recent row's menu button did not open its menu");
    await session.execute('document.querySelector(".page-header h1")?.click(); return true;');
    assert.equal(await text(session, `${recentRow} .conn-primary-btn`), '连接');
    await session.press(`${recentRow} .conn-primary-btn`);
    await connectStarted(session, 3, "a held press on a recent row's 连接");
    await waitFor(async () => (await text(session, '#online-badge')) === '2 个在线', { timeout: 90000, what: 'host A online again' });

    // 取消连接 while a connect waits.
    await type(session, '#pairing-code', gone.pairingCode);
    const before = connectStarts(session);
    await click(session, '#connect-btn');
    await connectStarted(session, before + 1, 'the click on 连接');
    await waitFor(() => session.execute('return !document.getElementById("connect-progress").hidden;'), { what: 'the progress' });
    await session.press('#cancel-connect-btn');
    await waitFor(() => session.logLines().some((l) => l.startsWith('connect_cancel_requested ')),
      { timeout: 5000, what: 'connect_cancel_requested after a held press on 取消连接 (the click was lost)' });
    await waitFor(() => session.execute('return document.getElementById("connect-progress").hidden;'), { what: 'the progress to close' });
  } finally {
    await session.end();
    await desktop.viewerStatus();
  }
});

test("refused links of a second start reach the running copy's pages as their exact messages", async () => {
  const xdg = viewerXdg('links');
  const session = await desktop.session({ xdg });
  try {
    await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
    const listening = await session.execute(`
      window.__linkEvents = [];
      const keep = (e) => window.__linkEvents.push([e.event, e.payload]);
      return Promise.all([
        window.__ZERNY__.event.listen('viewer-deep-link-error', keep),
        window.__ZERNY__.event.listen('viewer-deep-link-start', keep),
      ]).then(() => true);`).catch((e) => `listen failed: ${e.name} ${e.message}`);
    assert.equal(listening, true);
    const second = await desktop.runViewer([
      'zerny-viewer://CONNECT?c=ZR1.abc', 'zerny-viewer://connect?n=Lab', 'zerny-viewer://connect?c=zr1.abc',
      'zerny-viewer://connect?c=ZR1.abc&c=ZR1.abc',
    ], { xdg });
    assert.equal(second.status, 0, `second start: status ${second.status} signal ${second.signal} ${second.stderr}`);
    const events = await waitFor(async () => {
      const seen = await session.execute('return window.__linkEvents;');
      return seen.length >= 4 && seen;
    }, { what: `four link events (${JSON.stringify(session.logLines())} ${second.stdout} ${second.stderr})` });
    const malformed = '邀请链接格式无效，请从 Zerny 邀请页面重新打开。';
    assert.deepEqual(events, [
      ['viewer-deep-link-error', malformed],
      ['viewer-deep-link-error', '邀请链接缺少连接信息。'],
      ['viewer-deep-link-error', '邀请链接中的连接信息无效，请更新 Zerny Viewer 后重试。'],
      ['viewer-deep-link-error', malformed],
    ]);
    // A refused link starts nothing.
    assert.equal((await session.invoke('get_viewer_status')).phase, 'idle');
    assert.ok(!session.logLines().some((l) => l.startsWith('connect_start')));
  } finally {
    await session.end();
    await desktop.viewerStatus();
  }
});
