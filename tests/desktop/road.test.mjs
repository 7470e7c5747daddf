// The whole road in the real program: an invitation link on the command line connects through a
// relay to the host simulator, the remote window frames the host's page, a hostile host page in
// that frame gets nowhere, the close rules of both windows hold, a second start's link reaches the
// running copy, and the tray's quit ends everything.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';

import { Desktop, waitFor } from './webdriver.mjs';
import { startHost, viewerXdg, abbreviated } from './peers.mjs';

let desktop;
let host;
let session;
let remoteHandle;
const peers = [];

before(async () => {
  desktop = await Desktop.start('road', { windowManager: true });
  host = await startHost(peers, desktop.root, 'Road microscope');
  session = await desktop.session({ xdg: viewerXdg(desktop.root, 'road-viewer'), args: [host.link] });
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

const remoteTitle = () => `Zerny Viewer - ${abbreviated(host.nodeId)}`;
async function inRemoteFrame(work) {
  await session.switchTo(remoteHandle);
  return session.inFrame(work);
}

test('the link on the command line connects and the remote window frames the host page', async () => {
  const handles = await waitFor(async () => {
    const list = await session.handles();
    return list.length === 2 && list;
  }, { timeout: 90000, what: 'the remote window' });
  remoteHandle = handles.find((h) => h !== session.mainHandle);
  await session.switchTo(remoteHandle);
  const url = await session.get('/url');
  assert.equal(url, `zerny-app://app/remote.html?hostNodeId=${host.nodeId}&promptRecent=1`);
  await waitFor(() => desktop.isViewable(remoteTitle()), { what: `a visible window titled ${remoteTitle()}` });
  // Created at 1440x960 and maximized at once: it fills the 1600x1000 screen.
  await waitFor(async () => JSON.stringify(await session.execute('return [innerWidth, innerHeight];')) === '[1600,1000]',
    { what: 'the remote window to be maximized' });

  const src = await waitFor(() => session.execute('const f = document.querySelector("iframe"); return f && f.src.startsWith("http") && f.src;'),
    { timeout: 30000, what: 'the frame address' });
  assert.match(src, /^http:\/\/127\.0\.0\.1:\d+\/.*access=remote/);
  await waitFor(() => inRemoteFrame(() => session.execute('return document.title;')).then((t) => t === 'Microscope - Zerny host simulator'),
    { timeout: 30000, what: "the host's page in the frame" });
  assert.ok(session.logLines().some((l) => l.startsWith(`connect_ready host_node_id=${host.nodeId}`)));
  // The link's pairing code does not stay readable in the running program's command line.
  const commandLine = readFileSync(`/proc/${desktop.viewerPid()}/cmdline`, 'utf8');
  assert.ok(commandLine.includes('--automation') && !commandLine.includes(host.pairingCode.slice(4)), commandLine);
  await sleepFrames();
  await session.screenshot('remote-window.png');
  await session.switchTo(session.mainHandle);
  await session.screenshot('main-connected.png');
});

// Lets the host page draw its live image before a screenshot.
const sleepFrames = () => new Promise((r) => setTimeout(r, 1500));

test('a hostile host page in the remote frame can neither call the program nor leave or open windows', async () => {
  await inRemoteFrame(() => session.execute('location.assign("/test/hostile"); return true;'));
  const results = await waitFor(() => inRemoteFrame(() => session.execute(
    'const r = document.getElementById("results"); return r && r.textContent.startsWith("{") && r.textContent.includes("topForm") && r.textContent;')),
  { timeout: 30000, what: "the hostile page's results" });
  const seen = JSON.parse(results);
  assert.equal(seen.apiInFrame, 'undefined');
  assert.equal(seen.parentApi, 'error SecurityError');
  assert.equal(seen.topApi, 'error SecurityError');
  for (const key of ['quitNoSecret', 'quitGuessedSecret', 'listen', 'drag'])
    assert.equal(seen[key], 'rejected forbidden', `${key}: ${seen[key]}`);
  assert.equal(seen.open, 'null');
  assert.match(seen.clipboard, /^(rejected|error)/);

  // Give the top navigation and the form aimed at the top a moment, then look: nothing moved.
  await new Promise((r) => setTimeout(r, 1500));
  await session.switchTo(remoteHandle);
  assert.match(await session.get('/url'), /^zerny-app:\/\/app\/remote\.html\?/);
  assert.equal((await session.handles()).length, 2);
  assert.equal((await desktop.xWindows()).filter((w) => w.title.startsWith('Zerny Viewer')).length, 2);
  assert.ok(!session.logLines().some((l) => l.startsWith('disconnect_all')), 'the program ran quit_app');
  assert.equal((await session.invoke('get_viewer_sessions')).length, 1);
  await inRemoteFrame(() => session.execute('history.back(); return true;'));
});

test('closing "remote" while a host is connected asks its page and leaves the window; closing "main" hides it', async () => {
  await session.switchTo(remoteHandle);
  await session.execute('window.__closeAsked = 0; return window.__ZERNY__.event.listen("viewer-remote-close-requested", () => { window.__closeAsked += 1; }).then(() => true);');
  await desktop.requestClose(remoteTitle());
  await waitFor(() => session.execute('return window.__closeAsked === 1;'), { what: 'viewer-remote-close-requested' });
  assert.ok(await desktop.isViewable(remoteTitle()));
  assert.equal(await session.invoke('close_window'), null);
  await waitFor(() => session.execute('return window.__closeAsked === 2;'), { what: 'the event from close_window' });
  assert.ok(await desktop.isViewable(remoteTitle()));

  await session.switchTo(session.mainHandle);
  assert.equal(await session.invoke('close_window'), null);
  await waitFor(async () => !(await desktop.isViewable('Zerny Viewer')), { what: 'main to be hidden' });
  await desktop.requestClose(remoteTitle());
  await session.switchTo(remoteHandle);
  await waitFor(() => session.execute('return window.__closeAsked === 3;'), { what: 'the second system close' });
  assert.equal((await session.invoke('get_viewer_sessions')).length, 1, 'a close disconnected the host');
});

test("a second start's link reaches the running copy: main comes back and the known host reconnects", async () => {
  const second = await desktop.runViewer([host.link], { xdg: session.xdg });
  assert.equal(second.status, 0, second.stderr);
  await waitFor(() => desktop.isViewable('Zerny Viewer'), { what: 'main to be shown by the second start' });
  await waitFor(async () => (await session.get('/url')).endsWith(`hostNodeId=${host.nodeId}&promptRecent=0`),
    { timeout: 90000, what: 'the remote page for the known host' });
  assert.equal(session.logLines().filter((l) => l.startsWith('viewer_start ')).length, 2);
});

test("a download in the host's page reaches the Downloads folder and the remote page's panel", async () => {
  await session.switchTo(remoteHandle);
  await waitFor(() => inRemoteFrame(() => session.execute('return !!document.querySelector(\'a[href*="/downloads/tasks/1/file"]\');')),
    { timeout: 30000, what: "the host page's download link" });
  await inRemoteFrame(async () => {
    const link = await session.element('a[href*="/downloads/tasks/1/file"]');
    await session.post(`/element/${link}/click`);
  });
  const file = path.join(session.xdg.HOME, 'Downloads', 'scan-001.tif');
  await waitFor(() => existsSync(file) && statSync(file).size === 1048576, { timeout: 60000, what: 'scan-001.tif in Downloads' });
  await waitFor(() => session.execute('return document.getElementById("download-panel").textContent.includes("scan-001.tif");'),
    { what: 'the download in the panel' });
  await session.screenshot('remote-download.png');
});

test('disconnecting every host hides "remote"; the tray quit ends the program with 0', async () => {
  await session.switchTo(remoteHandle);
  await waitFor(async () => (await session.invoke('get_viewer_sessions')).length === 1, { what: 'the session' });
  assert.equal(await session.invoke('disconnect_all_viewer_hosts'), null);
  await waitFor(async () => !(await desktop.isViewable(remoteTitle())), { what: 'remote to be hidden' });
  assert.ok(session.logLines().includes('disconnect_all count=1'));
  await desktop.busCall('/org/ayatana/NotificationItem/zerny_viewer/Menu', 'com.canonical.dbusmenu.Event',
    ['--', String(await quitItemId()), 'clicked', '<0>', '0']);
  assert.equal(await desktop.viewerStatus(), 0);
  assert.ok(session.logLines().includes('disconnect_all count=0'));
  session = null;
});

async function quitItemId() {
  const layout = await desktop.busCall('/org/ayatana/NotificationItem/zerny_viewer/Menu', 'com.canonical.dbusmenu.GetLayout',
    ['--', '0', '-1', '@as []']);
  return [...layout.matchAll(/\((\d+), \{([^}]*)\}/g)].find((m) => m[2].includes("'label': <'退出'>"))[1];
}
