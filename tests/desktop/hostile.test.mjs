// A host page that tries to take over, freeze or trap the window it is shown in, in the real
// program: its top navigations and framings of the program's pages get nowhere, its dialogs are
// named by the host and can be stopped, a page that runs away with memory (its own or its
// Blobs') is ended while one that holds a real page's memory is not, what a page held is let go when
// its host is gone, and a page that never returns is noticed, can be replaced, and stops running when
// its host is gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { totalmem } from 'node:os';

import { Desktop, waitFor, sleep, alive } from './webdriver.mjs';
import { startHost, viewerXdg, abbreviated } from './peers.mjs';

let desktop;
let host;
let session;
let remoteHandle;
const peers = [];

before(async () => {
  desktop = await Desktop.start('hostile', { windowManager: true });
  host = await startHost(peers, desktop.root, 'Hostile microscope');
  session = await desktop.session({ xdg: viewerXdg(desktop.root, 'hostile-viewer'), args: [host.link] });
  const handles = await waitFor(async () => {
    const list = await session.handles();
    return list.length === 2 && list;
  }, { timeout: 90000, what: 'the remote window' });
  remoteHandle = handles.find((h) => h !== session.mainHandle);
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

const remoteTitle = () => `Zerny Viewer - ${abbreviated(host.nodeId)}`;
const firstAddress = () => `zerny-app://app/remote.html?hostNodeId=${host.nodeId}&promptRecent=1`;

async function inRemoteFrame(work) {
  await session.switchTo(remoteHandle);
  return session.inFrame(work);
}

// Points the remote frame at a page of the host and waits until the frame shows it.
async function frameHostPage(route) {
  await waitFor(() => inRemoteFrame(() => session.execute('return location.protocol;')).then((p) => p === 'http:'),
    { timeout: 60000, what: "a host page in the frame" });
  await inRemoteFrame(() => session.execute('location.assign(arguments[0]); return true;', [route]));
}

// The program's network processes: process id, resident size, start time.
const networkProcesses = () => desktop.webkitProcesses('WebKitNetworkPr');

// How many times the host served a path (the remote page frames "/" each time it loads).
const served = (route) => host.process.output.split('\n').filter((l) => l === `http GET ${route} 200`).length;

// Frames the busy page and waits until it runs; answers the remote window's web processes then.
async function frameBusyPage() {
  const before = served('/test/busy');
  await frameHostPage('/test/busy');
  await session.switchTo(session.mainHandle);
  await waitFor(() => served('/test/busy') > before, { what: 'the busy page to load' });
  await sleep(1000);  // its loop starts 300 ms after it loads
  return desktop.remoteWebProcesses();
}

test("a host page can neither point the window at the program's pages nor frame or load them", async () => {
  await session.switchTo(remoteHandle);
  assert.equal(await session.get('/url'), firstAddress());
  // The connect offered to keep the host in the recent list: keep it.
  await waitFor(() => session.execute('return !document.getElementById("confirm-modal").hidden && document.getElementById("confirm-modal-title").textContent;')
    .then((t) => t === '添加到最近连接？'), { what: 'the recent-list prompt of the connect' });
  await session.execute('document.getElementById("confirm-modal-confirm").click(); window.__samePage = true; return true;');
  await waitFor(async () => (await session.invoke('get_viewer_preferences')).recentConnections.some((r) => r.hostNodeId === host.nodeId),
    { what: 'the host in the recent list' });

  await frameHostPage(`/test/hostile-top?host=${host.nodeId}`);
  const results = JSON.parse(await waitFor(() => inRemoteFrame(() => session.execute(
    'const r = document.getElementById("results"); return r && r.textContent.includes("\\"done\\"") && r.textContent;')),
  { timeout: 60000, what: "the hostile page's results" }));
  assert.equal(results.frame, 'blank', 'a program page in a frame of the host page');
  assert.notEqual(results.script, 'loaded', 'a program script loaded by the host page');
  assert.notEqual(results.style, 'loaded', 'a program style sheet loaded by the host page');
  assert.ok(results.loop > 5, `the loop ran ${results.loop} times`);

  // The window still shows the same page instance: never reloaded, never replaced, no new prompt.
  await session.switchTo(remoteHandle);
  assert.equal(await session.get('/url'), firstAddress());
  assert.equal(await session.execute('return window.__samePage === true;'), true, 'the remote page was loaded again');
  assert.equal(await session.execute('return document.getElementById("confirm-modal").hidden;'), true);
  assert.ok((await session.invoke('get_viewer_preferences')).recentConnections.some((r) => r.hostNodeId === host.nodeId));
  await session.switchTo(session.mainHandle);
  assert.match(await session.get('/url'), /^zerny-app:\/\/app\/index\.html$/);
});

// The X windows of script dialogs (they carry the host's name in their title).
const dialogWindows = async () => (await desktop.xWindows()).filter((w) => w.title.includes('的网页消息'));

test("a host page's dialogs name the host, and the user can stop them", async () => {
  await frameHostPage('/test/alert-loop');
  // WebDriver stays away from the remote window while a dialog is open.
  await session.switchTo(session.mainHandle);
  const [dialog] = await waitFor(async () => { const d = await dialogWindows(); return d.length > 0 && d; },
    { what: 'a dialog window of the host page' });
  // The name the connect saved for the host (the invitation link's).
  assert.equal(dialog.title, 'Hostile microscope 的网页消息');
  // Tick "stop this page's dialogs" (Alt+S) and answer the alert.
  await desktop.answerScriptDialog(dialog, ['alt+s', 'Return']);
  await waitFor(async () => (await dialogWindows()).length === 0, { what: 'the dialogs to stop' });
  await waitFor(() => inRemoteFrame(() => session.execute('return document.title;')).then((t) => t === 'alerts done'),
    { what: 'the rest of the alerts to return at once' });
  assert.equal((await dialogWindows()).length, 0);
});

// WebDriver gives its session up when a web process of the program ends; a test that ends one starts
// the program again first.
let runs = 0;
async function freshProgram(environment = {}) {
  await session?.end();
  const earlier = desktop.viewerPid();
  if (alive(earlier)) {
    process.kill(earlier, 'SIGTERM');
    await waitFor(() => !alive(earlier), { what: 'the earlier program to end' });
  }
  runs += 1;
  session = await desktop.session({ xdg: { ...viewerXdg(desktop.root, `hostile-viewer-${runs}`), ...environment },
    args: [host.link] });
  remoteHandle = await waitFor(async () => {
    const list = await session.handles();
    return list.length === 2 && list.find((h) => h !== session.mainHandle);
  }, { timeout: 90000, what: 'the remote window' });
}

test('a page that never returns stops running when its host is disconnected and the window hides', async () => {
  const remote = await frameBusyPage();
  assert.ok(remote.length > 0, 'no web process of the remote window');
  // The driver may give its session up as the remote page's web process ends: no answer is awaited.
  session.invoke('disconnect_viewer_host', { hostNodeId: host.nodeId }).catch(() => {});
  await waitFor(async () => !(await desktop.isViewable(remoteTitle())), { what: 'remote to be hidden' });
  await waitFor(() => !remote.some(alive), { what: 'the busy page\'s web process to end' });
});

test('a page that never returns is noticed, and the close request gives the window its own page back', async () => {
  await freshProgram();
  const remote = await frameBusyPage();
  assert.ok(remote.length > 0, 'no web process of the remote window');
  const loads = served('/');
  // The page's own title bar cannot answer; the system's close request notices that the page does
  // not either, and gives the window its own page back.
  await desktop.requestClose(remoteTitle());
  await waitFor(() => session.logLines().includes('web_process window=remote unresponsive'),
    { what: 'the program to notice the unresponsive page' });
  await waitFor(() => !remote.some(alive), { what: 'the busy page\'s web process to end' });
  await waitFor(() => served('/') > loads, { timeout: 60000, what: "the remote page back, framing the host's page" });
  assert.ok(await desktop.isViewable(remoteTitle()));
});

// Under automation the program takes the machine's memory from the test: on a machine of 1 GiB a
// remote window's process may hold 1 GiB.
const smallMachine = { ZERNY_TEST_MACHINE_MEMORY_MIB: '1024' };
const MiB = 1024 ** 2;

// Watches the program's processes until `done`; answers the largest resident size seen.
async function largestWhile(done, what) {
  let largest = 0;
  await waitFor(() => {
    for (const p of desktop.webkitProcesses()) largest = Math.max(largest, p.rssBytes);
    return done();
  }, { timeout: 90000, interval: 200, what });
  return largest;
}
const endedForMemory = () => session.logLines().includes('web_process window=remote ended reason=memory-limit');

test("a host page that runs away with memory has its web process ended, and the window gets its page back", async () => {
  await freshProgram(smallMachine);
  await frameHostPage('/test/memory-hog');
  const loads = served('/');
  const largest = await largestWhile(endedForMemory, 'the memory limit to end the web process');
  assert.ok(largest < 1.75 * 1024 * MiB, `a process grew to ${Math.round(largest / MiB)} MiB`);
  await waitFor(() => served('/') > loads, { timeout: 60000, what: "the remote page back, framing the host's page" });
  assert.ok(await desktop.isViewable(remoteTitle()));
});

test("a host page that hoards Blobs is ended at the same limit, and the network process lets their bytes go", async () => {
  await freshProgram(smallMachine);
  await frameHostPage('/test/blob-hoard');
  const loads = served('/');
  const largest = await largestWhile(endedForMemory, 'the memory limit to end the Blob page');
  assert.ok(largest < 1.75 * 1024 * MiB, `a process grew to ${Math.round(largest / MiB)} MiB`);
  await waitFor(() => served('/') > loads, { timeout: 60000, what: "the remote page back, framing the host's page" });
  await waitFor(() => networkProcesses().every((p) => p.rssBytes < 384 * MiB),
    { timeout: 30000, what: "the network process to let the Blobs' bytes go" });
  assert.ok(await desktop.isViewable(remoteTitle()));
});

test('a host page that holds as much as a large image stack is left alone', { skip: totalmem() < 8 * 1024 ** 3 && 'a machine under 8 GiB' }, async () => {
  await freshProgram();  // the machine's own memory
  await frameHostPage('/test/memory-hog?mib=1280');
  await waitFor(() => inRemoteFrame(() => session.execute('return document.title;')).then((t) => t === 'Memory hog 1280 MiB'),
    { timeout: 60000, what: 'the page to hold 1280 MiB' });
  const [remote] = desktop.remoteWebProcesses();
  // Several of the limit's checks (one a second) pass while the page holds its memory.
  await sleep(5000);
  assert.ok(alive(remote), 'the page\'s web process ended');
  assert.ok(!endedForMemory(), 'the page was ended for its memory');
  assert.equal(await inRemoteFrame(() => session.execute('return document.title;')), 'Memory hog 1280 MiB');
});

test("the network process lets a page's Blobs go once its host is disconnected", async () => {
  await freshProgram();
  await frameHostPage('/test/blob-hoard?mib=768');
  await waitFor(() => inRemoteFrame(() => session.execute('return document.title;')).then((t) => t === 'Blob hoard 768 MiB'),
    { timeout: 60000, what: 'the page to hold 768 MiB of Blobs' });
  await waitFor(() => networkProcesses().some((p) => p.rssBytes > 640 * MiB), { what: 'the Blobs in the network process' });
  session.invoke('disconnect_viewer_host', { hostNodeId: host.nodeId }).catch(() => {});
  await waitFor(async () => !(await desktop.isViewable(remoteTitle())), { what: 'remote to be hidden' });
  await waitFor(() => networkProcesses().every((p) => p.rssBytes < 384 * MiB),
    { timeout: 30000, what: "the network process to let the Blobs' bytes go" });
});
