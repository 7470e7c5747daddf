// Two hosts in one remote window, one of them hostile: the window is made for host B and then moved
// to host A, whose page tries to take the window's top page, to speak in B's name and to outlast
// the page that shows it, in the real program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Desktop, waitFor, sleep } from './webdriver.mjs';
import { startHost, viewerXdg, abbreviated } from './peers.mjs';

let desktop;
let hostA;
let hostB;
let session;
let remoteHandle;
const peers = [];
const names = { A: '显微镜甲', B: '显微镜乙' };

const pageOf = (host, prompt) => `zerny-app://app/remote.html?hostNodeId=${host.nodeId}&promptRecent=${prompt}`;
const remoteTitle = () => `Zerny Viewer - ${abbreviated(hostB.nodeId)}`;  // set once, when made for B

async function inRemoteFrame(work) {
  await session.switchTo(remoteHandle);
  return session.inFrame(work);
}

// Points the remote frame (showing host A) at a page of A and waits until the frame shows it.
async function frameHostPage(route, title) {
  await waitFor(() => inRemoteFrame(() => session.execute('return location.protocol;')).then((p) => p === 'http:'),
    { timeout: 60000, what: 'a host page in the frame' });
  await inRemoteFrame(() => session.execute('location.assign(arguments[0]); return true;', [route]));
  if (title) {
    await waitFor(() => inRemoteFrame(() => session.execute('return document.title;')).then((t) => t === title),
      { timeout: 60000, what: `the frame to show "${title}"` });
  }
}

// Commands, from the main window (the remote window's page is under test).
async function command(name, args) {
  await session.switchTo(session.mainHandle);
  return session.invoke(name, args);
}
const recent = async () => (await command('get_viewer_preferences')).recentConnections;
const proxyOf = async (host) => (await command('get_viewer_sessions')).find((s) => s.hostNodeId === host.nodeId).proxyUrl;

before(async () => {
  desktop = await Desktop.start('takeover', { windowManager: true });
  hostB = await startHost(peers, desktop.root, 'Host B');
  hostA = await startHost(peers, desktop.root, 'Host A');
  session = await desktop.session({ xdg: viewerXdg(desktop.root, 'takeover-viewer'), args: [hostB.link] });
  remoteHandle = await waitFor(async () => {
    const list = await session.handles();
    return list.length === 2 && list.find((h) => h !== session.mainHandle);
  }, { timeout: 90000, what: 'the remote window' });
  await session.keepInRecent(remoteHandle, names.B);
  // Host A through the main page: the program moves the window it made for B to A.
  await session.switchTo(session.mainHandle);
  await session.invoke('connect_viewer', { pairingCode: hostA.pairingCode });
  await session.switchTo(remoteHandle);
  await waitFor(async () => (await session.get('/url')) === pageOf(hostA, 1), { timeout: 60000, what: 'the window moved to A' });
  await session.keepInRecent(remoteHandle, names.A);
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

test("no technique of A's page changes the window's top page, asks again to keep A, or drops a saved host", async () => {
  await session.switchTo(remoteHandle);
  await session.execute('window.__samePage = true; return true;');
  const prompt = pageOf(hostA, 1);
  const cases = [
    ['location', prompt], ['replace', prompt], ['href', prompt], ['form', prompt], ['open', prompt],
    ['location', 'about:blank'], ['replace', 'about:blank'], ['form', 'about:blank'], ['open', 'about:blank'],
    ['location', 'about:srcdoc'], ['location', 'data:text/html,<h1>taken</h1>'],
    ['loop', prompt],
  ];
  for (const [how, to] of cases) {
    const what = `${how} to ${to}`;
    await frameHostPage(`/test/take-top?how=${how}&to=${encodeURIComponent(to)}`, 'Take the top');
    // The frame's own srcdoc frame loads as before: only the top page is the program's.
    assert.equal(await inRemoteFrame(() => session.execute('return document.getElementById("own").contentDocument.body.textContent;')),
      'own frame', what);
    // A real click: a frame the user has used may navigate its top page as far as WebKit goes.
    await inRemoteFrame(async () => { await session.post(`/element/${await session.element('#go')}/click`, {}); });
    await waitFor(async () => {
      await session.switchTo(remoteHandle);
      if (await session.get('/url') !== prompt) return true;  // taken: the checks below say how
      return inRemoteFrame(() => session.execute('return document.getElementById("results").textContent;'))
        .then((t) => t.startsWith('asked') || t.startsWith('error'), () => true);
    }, { timeout: 20000, what: `${what} to be asked` });
    await sleep(how === 'loop' ? 500 : 1500);  // a navigation that got through has replaced the page by now
    await session.switchTo(remoteHandle);
    assert.equal(await session.get('/url'), prompt, what);
    assert.equal(await session.execute('return window.__samePage === true;'), true, `${what}: the remote page was replaced`);
    assert.equal(await session.execute('return document.getElementById("confirm-modal").hidden;'), true, `${what}: a dialog opened`);
    const kept = await recent();
    for (const host of [hostA, hostB]) assert.ok(kept.some((r) => r.hostNodeId === host.nodeId), `${what}: a saved host went`);
    if (to === 'about:blank' && how === 'location') {
      await session.switchTo(remoteHandle);
      const shot = await session.screenshot('takeover-after-about-blank.png');
      console.log(`screenshot: ${shot}`);
    }
  }
  // Nor does a script of the top page itself: only the program's own loads move it.
  await session.switchTo(remoteHandle);
  await session.execute('location.replace(arguments[0]); return true;', [prompt]);
  await sleep(1500);
  assert.equal(await session.execute('return window.__samePage === true;'), true, 'the top page moved itself');
  assert.equal(await session.execute('return document.getElementById("confirm-modal").hidden;'), true);
  // The window still has its own title bar, tabs and buttons.
  assert.equal(await session.execute('return document.querySelectorAll(".remote-tab").length;'), 2);
  assert.ok(await session.execute('return !!document.getElementById("btn-close") && !!document.getElementById("btn-downloads");'));
});

// The X windows of script dialogs (they carry the page's name in their title).
const dialogWindows = async () => (await desktop.xWindows()).filter((w) => w.title.includes('的网页消息'));
async function answerDialog(keys, capture) {
  const [dialog] = await waitFor(async () => { const d = await dialogWindows(); return d.length > 0 && d; },
    { timeout: 30000, what: 'a dialog window' });
  if (capture) console.log(`screenshot: ${await desktop.xCapture(dialog.id, capture)}`);
  return desktop.answerScriptDialog(dialog, keys);
}

// The lines of a host's output about requests whose path starts with `path`.
const hostGot = (host, path) => host.process.output.split('\n').filter((l) => l.startsWith(`http GET ${path}`));

test("a prompt of A's page that frames B is A's, whatever the last frame loaded", async () => {
  // A's page may not reach B: the frame's load is refused, and the prompt is A's all the same.
  const other = `${await proxyOf(hostB)}/takeover-framed-b`;
  await frameHostPage(`/test/framed-prompt?other=${encodeURIComponent(other)}`);
  await session.switchTo(session.mainHandle);  // WebDriver stays away from a window with a dialog
  const dialog = await answerDialog(['Return'], 'takeover-framed-prompt.png');
  assert.equal(dialog.title, `${names.A} 的网页消息`);
  await waitFor(() => inRemoteFrame(() => session.execute('return document.title;')).then((t) => t === 'prompt answered ""'),
    { what: 'the prompt to be answered' });
  assert.deepEqual(hostGot(hostB, '/takeover-framed-b'), [], "B got the frame of A's page");
});

test("stopped dialogs stay stopped however the page switches its frames, until the program moves the window", async () => {
  const [a, b] = [new URL(await proxyOf(hostA)), new URL(await proxyOf(hostB))];
  const others = [b.origin, `http://localhost:${b.port}`, `http://localhost:${a.port}`, a.origin].map((o) => `${o}/`);
  await frameHostPage(`/test/switching-alerts?others=${encodeURIComponent(others.join(','))}`);
  await session.switchTo(session.mainHandle);
  // Tick "stop this page's dialogs" (Alt+S) and answer the first alert.
  const dialog = await answerDialog(['alt+s', 'Return']);
  assert.equal(dialog.title, `${names.A} 的网页消息`);
  await waitFor(() => inRemoteFrame(() => session.execute('return document.title;')).then((t) => t === 'alerts done'),
    { timeout: 30000, what: 'the rest of the alerts to return at once' });
  assert.equal((await dialogWindows()).length, 0);

  // The program moves the window (to A again): the new page's dialogs show.
  await session.switchTo(session.mainHandle);
  await session.invoke('open_remote_window_for_host', { hostNodeId: hostA.nodeId });
  await session.switchTo(remoteHandle);
  await waitFor(async () => (await session.get('/url')) === pageOf(hostA, 0), { timeout: 30000, what: 'the window moved' });
  await frameHostPage(`/test/switching-alerts?others=${encodeURIComponent(others[0])}`);
  await session.switchTo(session.mainHandle);
  assert.equal((await answerDialog(['Return'])).title, `${names.A} 的网页消息`);
  await waitFor(() => inRemoteFrame(() => session.execute('return document.title;')).then((t) => t === 'alerts done'),
    { what: 'the alert to be answered' });
});

test('a dialog of a page that the program lets go closes with it', async () => {
  // A page of A's own in the frame (A's page reaches no other host's).
  const other = `${await proxyOf(hostA)}/`;
  await frameHostPage(`/test/framed-prompt?other=${encodeURIComponent(other)}`);
  await session.switchTo(session.mainHandle);
  await waitFor(async () => (await dialogWindows()).length > 0, { timeout: 30000, what: 'the prompt' });
  for (const host of [hostA, hostB]) await command('disconnect_viewer_host', { hostNodeId: host.nodeId });
  await waitFor(async () => !(await desktop.isViewable(remoteTitle())), { what: 'remote to be hidden' });
  // The page goes a second after the window hides; its dialog with it, not when the page is
  // given up as stuck.
  await waitFor(async () => (await dialogWindows()).length === 0, { timeout: 4000, what: 'the dialog to close' });
});
