// Script dialogs of two hosts' pages in one remote window, in the real program: the remote page
// switches hosts on its own (a tab, the fall-back after a disconnect) and the program does not load
// it again, yet each dialog is named by the host whose page is in the frame when it asks, the user's
// stop holds for that host only, a dialog goes with its host's session, and a page given back after
// its web process went shows the host it showed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Desktop, waitFor, sleep, alive } from './webdriver.mjs';
import { startHost, viewerXdg, abbreviated } from './peers.mjs';

let desktop;
let session;
let remoteHandle;
let runs = 0;
const peers = [];
const hosts = {};
const names = { A: '显微镜甲', B: '显微镜乙' };

const pageOf = (host, prompt) => `zerny-app://app/remote.html?hostNodeId=${host.nodeId}&promptRecent=${prompt}`;

async function command(name, args) {
  await session.switchTo(session.mainHandle);
  return session.invoke(name, args);
}
const proxyOf = async (host) => (await command('get_viewer_sessions')).find((s) => s.hostNodeId === host.nodeId)?.proxyUrl;

async function inRemoteFrame(work) {
  await session.switchTo(remoteHandle);
  return session.inFrame(work);
}

// Waits until the remote frame shows the host's page: a page of the host's proxy port (the proxy
// sends the frame on to a name of the host's own there).
async function frameShows(host) {
  const { port } = new URL(await proxyOf(host));
  await waitFor(() => inRemoteFrame(() => session.execute('return location.protocol + " " + location.port;'))
    .then((p) => p === `http: ${port}`), { timeout: 60000, what: `the frame to show ${host.name}'s page` });
}

// A click on the host's tab of the remote page: the page moves its frame, the program is not told.
async function clickTab(host) {
  await session.switchTo(remoteHandle);
  const tab = await waitFor(() => session.element(`.remote-tab[data-host-id="${host.nodeId}"]`).catch(() => null),
    { what: `${host.name}'s tab` });
  await session.post(`/element/${tab}/click`, {});
  await frameShows(host);
}

// The frame's page asks (alert, confirm or prompt) a moment later, from a script of its own, and notes
// the answer in its title.
async function askFromFrame(kind) {
  await inRemoteFrame(() => session.execute(`document.title = 'asking';
    const script = document.createElement('script');
    script.textContent = arguments[0];
    document.body.appendChild(script);
    return true;`, [`setTimeout(() => { const answer = ${kind}('${kind} of the framed page'); document.title = '${kind} ' + JSON.stringify(answer); }, 300);`]));
  await session.switchTo(session.mainHandle);  // WebDriver stays away from a window with a dialog
}
const frameTitle = () => inRemoteFrame(() => session.execute('return document.title;'));

// The X windows of script dialogs (they carry the host's name in their title).
const dialogWindows = async () => (await desktop.xWindows()).filter((w) => w.title.includes('的网页消息'));
async function openDialog() {
  const [dialog] = await waitFor(async () => { const d = await dialogWindows(); return d.length > 0 && d; },
    { timeout: 30000, what: 'a dialog window' });
  return dialog;
}
async function answerDialog(keys) {
  const dialog = await openDialog();
  return desktop.answerScriptDialog(dialog, keys);
}

// The window handle that is neither the main nor the remote window's.
const popupHandle = async () => (await session.handles()).find((h) => h !== session.mainHandle && h !== remoteHandle);

// A's page in the frame opens a window of A's page (a click on a button of its own), which frames
// `address` (`refused`: an address A's page may not reach, whose frame never loads), runs
// `inWindow` there and closes again: the way a host's page could name the remote window's frame
// after another host's, or after no host's.
async function popupFrames(address, { refused = false, inWindow = async () => {} } = {}) {
  await clickTab(hosts.A);
  await inRemoteFrame(() => session.execute(`const script = document.createElement('script');
    script.textContent = arguments[0];
    document.body.appendChild(script);
    return true;`, [`const button = document.createElement('button');
    button.id = 'open-popup';
    button.textContent = 'open';
    button.style.cssText = 'position:fixed;left:40px;top:40px;z-index:2147483647;font-size:20px';
    button.onclick = () => { window.open('/?popup=1', '_blank'); };
    document.body.append(button);`]));
  await inRemoteFrame(async () => { await session.post(`/element/${await session.element('#open-popup')}/click`, {}); });
  const handle = await waitFor(popupHandle, { what: "the window A's page opened" });
  await session.switchTo(handle);
  await waitFor(async () => (await session.get('/url')).endsWith('/?popup=1'), { what: "A's page in the opened window" });
  await session.execute(`document.title = 'framing';
    const frame = document.createElement('iframe');
    frame.onload = () => { document.title = 'framed'; };
    frame.src = arguments[0];
    document.body.append(frame);
    return true;`, [address]);
  if (refused) {
    await sleep(3000);  // a load let through would have ended by now
    assert.equal(await session.execute('return document.title;'), 'framing', `the opened window framed ${address}`);
  } else {
    await waitFor(async () => (await session.execute('return document.title;')) === 'framed', { what: `the opened window to frame ${address}` });
  }
  await sleep(500);  // what its frame tells reaches the program
  await inWindow();
  await session.execute('window.close(); return true;');
  await session.switchTo(session.mainHandle);
  await waitFor(async () => !(await popupHandle()), { what: 'the opened window to close' });
}

// Connects host B from the main page: the program loads the remote window for B (offering to keep
// it in the recent list the first time).
async function connectB() {
  await command('connect_viewer', { pairingCode: hosts.B.pairingCode });
  await session.switchTo(remoteHandle);
  await waitFor(async () => (await session.get('/url')).startsWith(pageOf(hosts.B, '')), { timeout: 60000, what: 'the window loaded for B' });
}

// The program with A connected by its link, then B from the main page, both kept under their names.
async function startProgram(environment = {}) {
  await session?.end();
  if (session) {
    // A session WebDriver gave up leaves its program running: it would take the next start for a
    // second copy's.
    const earlier = desktop.viewerPid();
    try { process.kill(earlier, 'SIGTERM'); } catch { /* ended with its session */ }
    await waitFor(() => !alive(earlier), { what: 'the earlier program to end' });
  }
  runs += 1;
  session = await desktop.session({ xdg: { ...viewerXdg(desktop.root, `dialogs-viewer-${runs}`), ...environment },
    args: [hosts.A.link] });
  remoteHandle = await waitFor(async () => {
    const list = await session.handles();
    return list.length === 2 && list.find((h) => h !== session.mainHandle);
  }, { timeout: 90000, what: 'the remote window' });
  await session.keepInRecent(remoteHandle, names.A);
  await connectB();
  await session.keepInRecent(remoteHandle, names.B);
  await frameShows(hosts.B);
}

before(async () => {
  desktop = await Desktop.start('dialogs', { windowManager: true });
  for (const key of ['A', 'B']) hosts[key] = { ...await startHost(peers, desktop.root, `Host ${key}`), name: names[key] };
  await startProgram();
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

test("a dialog names the host whose page is in the frame, also after a tab click the program was not told of", async () => {
  // The ordinary use: the page the program loaded the window for.
  await askFromFrame('alert');
  assert.equal((await answerDialog(['Return'])).title, `${names.B} 的网页消息`);
  await waitFor(async () => (await frameTitle()) === 'alert undefined', { what: "B's alert to return" });
  // The user's click on A's tab.
  await clickTab(hosts.A);
  await askFromFrame('confirm');
  assert.equal((await answerDialog(['Return'])).title, `${names.A} 的网页消息`);
  await waitFor(async () => (await frameTitle()) === 'confirm true', { what: "A's confirm to be answered" });
});

test("a dialog of a disconnected host closes while another host stays, and the fall-back host's page is named by its host", async () => {
  await clickTab(hosts.B);
  await askFromFrame('prompt');
  assert.equal((await openDialog()).title, `${names.B} 的网页消息`);
  await command('disconnect_viewer_host', { hostNodeId: hosts.B.nodeId });
  await waitFor(async () => (await dialogWindows()).length === 0, { timeout: 5000, what: "B's dialog to close with its session" });
  // The remote page answers again and falls back to A by itself.
  await session.switchTo(remoteHandle);
  await waitFor(() => session.execute('return document.querySelectorAll(".remote-tab").length;').then((n) => n === 1),
    { timeout: 10000, what: 'the remote page to show one tab' });
  await frameShows(hosts.A);
  await askFromFrame('alert');
  assert.equal((await answerDialog(['Return'])).title, `${names.A} 的网页消息`);
  await waitFor(async () => (await frameTitle()) === 'alert undefined', { what: "A's alert to return" });
  await connectB();
  await frameShows(hosts.B);
});

// The lines of a host's output about requests whose path starts with `path`.
const hostGot = (host, path) => host.process.output.split('\n').filter((l) => l.startsWith(`http GET ${path}`));

test("a window A's page opened that tried to frame B's page leaves the remote window's dialogs named by A", async () => {
  // A's pages reach no other host's: B's page never loads in the opened window's frame.
  await popupFrames(`${await proxyOf(hosts.B)}/dialogs-framed-b`, { refused: true });
  assert.deepEqual(hostGot(hosts.B, '/dialogs-framed-b'), [], "B got the frame of the window A's page opened");
  await askFromFrame('alert');
  assert.equal((await answerDialog(['Return'])).title, `${names.A} 的网页消息`);
  await waitFor(async () => (await frameTitle()) === 'alert undefined', { what: "A's alert to return" });
});

test("stopping one host's dialogs leaves the other host's", async () => {
  await clickTab(hosts.A);
  await askFromFrame('alert');
  // Tick "stop this page's dialogs" (Alt+S) on A's alert.
  assert.equal((await answerDialog(['alt+s', 'Return'])).title, `${names.A} 的网页消息`);
  await waitFor(async () => (await frameTitle()) === 'alert undefined', { what: "A's alert to return" });
  await askFromFrame('alert');
  await waitFor(async () => (await frameTitle()) === 'alert undefined', { what: "A's next alert to return at once" });
  assert.equal((await dialogWindows()).length, 0, "a dialog of A's after the stop");
  // B's page still asks.
  await clickTab(hosts.B);
  await askFromFrame('confirm');
  assert.equal((await answerDialog(['Return'])).title, `${names.B} 的网页消息`);
  await waitFor(async () => (await frameTitle()) === 'confirm true', { what: "B's confirm to be answered" });
});

test("the stop of A's dialogs holds after a window A's page opened framed a data: page, and in such a window", async () => {
  // A is stopped (the test before): the opened window's own alert is answered at once too.
  await popupFrames('data:text/html,<p>no host</p>', { inWindow: async () => {
    await session.execute(`const script = document.createElement('script');
      script.textContent = "setTimeout(() => { alert('from the opened window'); document.title = 'alert answered'; }, 300);";
      document.body.appendChild(script); return true;`);
    await waitFor(async () => (await session.execute('return document.title;')) === 'alert answered',
      { what: "the opened window's alert to return at once" });
  } });
  await askFromFrame('alert');
  await waitFor(async () => (await frameTitle()) === 'alert undefined', { what: "A's alert to return at once" });
  assert.equal((await dialogWindows()).length, 0, "a dialog of A's after the stop");
});

// How many requests a host served: the page in the remote frame fetches the host's live picture
// frame by frame for as long as it shows that host.
const served = (host) => host.process.output.split('\n').filter((l) => l.startsWith('http GET ')).length;

// Under automation the program takes the machine's memory from the test: on a machine of 1 GiB a
// remote window's web process may hold 1 GiB, and a page that grows past that is ended.
const smallMachine = { ZERNY_TEST_MACHINE_MEMORY_MIB: '1024' };
const remoteTitle = () => `Zerny Viewer - ${abbreviated(hosts.A.nodeId)}`;  // made for A, by its link

// The three ways the program gives the remote window its page back, each with the log line that
// says it happened. WebDriver gives its session up when a web process ends: each starts afresh.
const givenBack = [
  ['its web process crashed', 'web_process window=remote ended reason=crashed', async () => {
    const remote = desktop.remoteWebProcesses();
    assert.ok(remote.length > 0, 'no web process of the remote window');
    for (const pid of remote) process.kill(pid, 'SIGKILL');
  }],
  ['it stopped answering', 'web_process window=remote unresponsive', async () => {
    await inRemoteFrame(() => session.execute('location.assign("/test/busy"); return true;'));
    await session.switchTo(session.mainHandle);
    await sleep(2000);  // its endless loop starts 300 ms after it loads
    await desktop.requestClose(remoteTitle());  // the program then asks the page, which never answers
  }, smallMachine],
  ['it outgrew the memory limit', 'web_process window=remote ended reason=memory-limit', async () => {
    await inRemoteFrame(() => session.execute('location.assign("/test/memory-hog"); return true;'));
    await session.switchTo(session.mainHandle);
  }, smallMachine],
];

for (const [how, logged, act, environment] of givenBack) {
  test(`a page given back after ${how} shows the host it showed`, async () => {
    if (environment) await startProgram(environment);
    // The program last loaded the window for B; the user goes to the host that the remote page
    // would not fall back to by itself (the first of the sessions' list is its fall-back).
    const [first] = await command('get_viewer_sessions');
    const shown = first.hostNodeId === hosts.A.nodeId ? hosts.B : hosts.A;
    const other = shown === hosts.A ? hosts.B : hosts.A;
    await clickTab(shown);
    await session.switchTo(session.mainHandle);
    // From here on the hosts and the log tell what the window shows.
    await act();
    await waitFor(() => session.logLines().includes(logged), { timeout: 90000, what: `the program to see that ${how}` });
    await sleep(500);  // requests under way when the page went
    const [shownBefore, otherBefore] = [served(shown), served(other)];
    await waitFor(() => served(shown) > shownBefore, { timeout: 60000, what: `the page back, framing ${shown.name}'s page` });
    await sleep(3000);  // a remote page that fell back to the other host would have framed it by now
    assert.equal(served(other), otherBefore, `the page came back framing ${other.name}'s page`);
    const remote = (await desktop.xWindows()).find((w) => w.title === remoteTitle());
    console.log(`screenshot: ${await desktop.xCapture(remote.id, `dialogs-given-back-${givenBack.findIndex((g) => g[0] === how)}.png`)}`);
  });
}

// The program last loaded the window for B, offering to keep B in the recent list; the user went to
// A's tab, whose page then left for a page of no host. The page given back after the web process
// went shows A, the host the window showed (and asks nothing again).
test("a page given back while the frame shows no host's page shows the host it showed and asks nothing", async () => {
  await startProgram();
  await clickTab(hosts.A);
  await inRemoteFrame(() => session.execute("location.assign('data:text/html,<p>no host</p>'); return true;"));
  await waitFor(() => inRemoteFrame(() => session.execute('return location.protocol;')).then((p) => p === 'data:'),
    { what: 'the frame to leave the host' });
  await session.switchTo(session.mainHandle);
  await sleep(1000);  // what the frame tells reaches the program
  const [aBefore, bBefore] = [served(hosts.A), served(hosts.B)];
  const remote = desktop.remoteWebProcesses();
  assert.ok(remote.length > 0, 'no web process of the remote window');
  for (const pid of remote) process.kill(pid, 'SIGKILL');
  await waitFor(() => session.logLines().includes('web_process window=remote ended reason=crashed'),
    { timeout: 60000, what: 'the program to see the crash' });
  await waitFor(() => served(hosts.A) > aBefore, { timeout: 60000, what: "the page back, framing A's page" });
  await sleep(3000);  // a page given back for B would have framed B's by now
  assert.equal(served(hosts.B), bBefore, "the page came back framing B's page");
  // WebDriver gave its session up with the web process: that the address given back asks nothing
  // (promptRecent=0) the web view's address rules test.
});
