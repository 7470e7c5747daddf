// Where a host's pages may send requests on this machine, in the real program: a host's page (in the
// remote frame, in frames of its own, in a window it opened) reaches its own host by name and by
// number and the world outside, and nothing else here (another host, another port of either host's
// name, another name below localhost); and once a session ends no view sends anything to its port,
// which another user may take at once, while the host's sign-in is there when it comes back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { spawnSync } from 'node:child_process';
import http from 'node:http';

import { Desktop, waitFor, sleep } from './webdriver.mjs';
import { startHost, viewerXdg } from './peers.mjs';

let desktop;
let session;
let remoteHandle;
let hostA;
let hostB;
const peers = [];
const names = {};
// An address outside this machine, as the web view sees it: the test's network namespace gives its
// loopback interface one more address from a documentation range.
const outsideAddress = '192.0.2.10';

// Someone else's server at `port` on the given addresses: every request it gets, written down. It
// takes the port as soon as it is free (another user waiting for the program to let it go).
async function listener(port, addresses = ['127.0.0.1', '::1'], { within = 10000 } = {}) {
  const requests = [];
  const servers = [];
  for (const address of addresses) {
    const server = http.createServer((req, res) => {
      requests.push(`${req.method} ${req.headers.host} ${req.url} cookie=${req.headers.cookie ?? ''}`);
      res.writeHead(200, { 'Content-Type': 'text/html', 'Access-Control-Allow-Origin': '*' });
      res.end('<title>someone else</title>taken');
    });
    const started = Date.now();
    for (;;) {
      const error = await new Promise((resolve) => {
        server.once('error', resolve);
        server.listen({ port, host: address, exclusive: true }, () => resolve(null));
      });
      if (!error) break;
      if (error.code !== 'EADDRINUSE' || Date.now() - started > within) throw error;
      await sleep(5);
    }
    servers.push(server);
  }
  return {
    requests,
    close: () => Promise.all(servers.map((s) => new Promise((resolve) => { s.closeAllConnections(); s.close(resolve); }))),
  };
}

before(async () => {
  const added = spawnSync('ip', ['addr', 'add', `${outsideAddress}/32`, 'dev', 'lo']);
  assert.equal(added.status, 0, `cannot give the loopback interface ${outsideAddress}: ${added.stderr}`);
  desktop = await Desktop.start('host-reach', { windowManager: true });
  hostA = await startHost(peers, desktop.root, 'Microscope A');
  hostB = await startHost(peers, desktop.root, 'Microscope B');
  session = await desktop.session({ xdg: viewerXdg(desktop.root, 'reach-viewer') });
  await connect(hostB, 8089);
  names.B = new URL(await frameOrigin()).hostname;
  await connect(hostA, 8088);
  names.A = new URL(await frameOrigin()).hostname;
  assert.match(names.A, /\.localhost$/);
  assert.notEqual(names.A, names.B);
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

// The lines of a host's output about requests whose path starts with `path`.
const hostGot = (host, path) => host.process.output.split('\n').filter((l) => l.startsWith(`http GET ${path}`));

// Connects a host from the main page on `port` and waits until the remote window's frame shows it.
async function connect(host, port) {
  await session.switchTo(session.mainHandle);
  const status = await session.invoke('connect_viewer', { pairingCode: host.pairingCode, preferredPort: port });
  assert.equal(status.proxyUrl, `http://127.0.0.1:${port}`);
  remoteHandle = await waitFor(async () => {
    const list = await session.handles();
    return list.length >= 2 && list.find((h) => h !== session.mainHandle);
  }, { timeout: 60000, what: 'the remote window' });
  await session.switchTo(remoteHandle);
  await waitFor(() => session.inFrame(() => session.execute('return location.port;')).then((p) => p === String(port)),
    { timeout: 60000, what: `the host's page on ${port} in the frame` });
}

async function frameOrigin() {
  await session.switchTo(remoteHandle);
  return session.inFrame(() => session.execute('return location.origin;'));
}

// In the page of the current window (`inFrame`: of its frame), asks for each address as an image, a
// no-cors fetch and a frame, and answers what became of each: "load", "error" or "blocked" (nothing
// came), and for a frame the address its document shows when it is the page's own.
const probe = (targets) => `
  const targets = ${JSON.stringify(targets)};
  const settle = (work) => Promise.race([work, new Promise((r) => setTimeout(() => r('timeout'), 8000))]);
  const one = async ([kind, url]) => {
    if (kind === 'img') return settle(new Promise((r) => { const i = new Image(); i.onload = () => r('load'); i.onerror = () => r('error'); i.src = url; }));
    if (kind === 'fetch') return settle(fetch(url, { mode: 'no-cors', credentials: 'include' }).then(() => 'load', () => 'error'));
    const frame = document.createElement('iframe');
    frame.style.cssText = 'width:10px;height:10px;opacity:0';
    const loaded = new Promise((r) => { frame.onload = () => r(); });
    frame.src = url;
    document.body.append(frame);
    await settle(loaded);
    await new Promise((r) => setTimeout(r, 300));
    try { return 'frame ' + frame.contentWindow.location.href; } catch { return 'frame other origin'; }
  };
  return Promise.all(targets.map(one));`;

const kinds = ['img', 'fetch', 'iframe'];
const each = (url) => kinds.map((kind) => [kind, url]);

// What a host's page in the current view may not reach, and what it must still reach; answers the
// other servers' and hosts' records of what reached them.
async function checkReach(where, run) {
  const others = await listener(9999);
  const outside = await listener(8123, [outsideAddress]);
  const forbidden = [
    `http://${names.B}:9999/reach-other-b`, `http://${names.A}:9999/reach-other-a`,
    'http://localhost:9999/reach-other', 'http://127.0.0.1:9999/reach-other',
    `http://${names.B}:8089/reach-b?x=1`, 'http://127.0.0.1:8089/reach-b?x=1', 'http://localhost:8089/reach-b?x=1',
    `http://zzzzzzzz.localhost:8088/reach-z`, `http://${names.A}.:8088/reach-z`,
  ];
  const own = [`http://${names.A}:8088/camera/live.svg?by=name`, 'http://127.0.0.1:8088/camera/live.svg?by=number'];
  const framed = [`http://${names.A}:8088/reach-own-frame`, 'http://127.0.0.1:8088/reach-own-number'];
  const targets = [...forbidden.flatMap(each), ...own.map((u) => ['img', u]), ...own.map((u) => ['fetch', u]),
    ...framed.map((u) => ['iframe', u]), ...each(`http://${outsideAddress}:8123/reach-outside`)];
  const results = await run(probe(targets));
  const got = Object.fromEntries(targets.map((t, i) => [`${t[0]} ${t[1]}`, results[i]]));
  await sleep(1000);
  await others.close();
  await outside.close();
  const problems = [];
  const expect = (ok, text) => { if (!ok) problems.push(text); };
  // Nobody else was reached: not the listener on the other port, not B, not A by another name.
  for (const r of others.requests) problems.push(`another port of this machine got ${r}`);
  for (const l of hostGot(hostB, '/reach-')) problems.push(`B got from A's page: ${l}`);
  for (const l of hostGot(hostA, '/reach-z')) problems.push(`A's proxy was reached under another name: ${l}`);
  // A's own page loads from its own port by name and by number, frames of its own included.
  for (const url of own) {
    expect(got[`img ${url}`] === 'load', `${url} as an image: ${got[`img ${url}`]}`);
    expect(got[`fetch ${url}`] === 'load', `${url} fetched: ${got[`fetch ${url}`]}`);
  }
  expect(got[`iframe ${framed[0]}`] === `frame ${framed[0]}`, `A's own page in a frame: ${got[`iframe ${framed[0]}`]}`);
  expect(got[`iframe ${framed[1]}`] === `frame http://${names.A}:8088/reach-own-number`,
    `A's own page by number in a frame: ${got[`iframe ${framed[1]}`]}`);
  // And the outside address as it is.
  expect(outside.requests.length === 3, `the outside address got ${JSON.stringify(outside.requests)}`);
  assert.deepEqual(problems, [], `${where}: ${problems.length} faults`);
}

async function showHost(host) {
  await session.switchTo(session.mainHandle);
  await session.invoke('open_remote_window_for_host', { hostNodeId: host.nodeId });
  const origin = `http://${host === hostA ? names.A : names.B}:${host === hostA ? 8088 : 8089}`;
  await waitFor(() => frameOrigin().then((o) => o === origin), { timeout: 60000, what: `${origin} in the frame` });
}

test("a host's page reaches its own host and the outside, and nothing else of this machine", async () => {
  await showHost(hostA);
  await checkReach('the remote frame', async (script) => {
    await session.switchTo(remoteHandle);
    return session.inFrame(() => session.execute(script));
  });
});

// Opens a window from A's page in the frame with a click on a button of its own; answers its handle.
async function openWindowFromFrame(path, { timeout = 30000 } = {}) {
  await showHost(hostA);
  const before = await session.handles();
  await session.switchTo(remoteHandle);
  await session.inFrame(async () => {
    await session.execute(`
      const button = document.createElement('button');
      button.id = 'reach-open';
      button.textContent = 'open';
      button.style.cssText = 'position:fixed;left:20px;top:20px;z-index:2147483647;font-size:24px';
      button.onclick = () => { window.open(arguments[0], '_blank', 'width=640,height=480'); };
      document.body.append(button);
      return true;`, [path]);
    const button = await session.element('#reach-open');
    await session.post(`/element/${button}/click`, {});
  });
  return waitFor(async () => (await session.handles()).find((h) => !before.includes(h)),
    { timeout, what: "the window A's page opened" });
}

test("a window a host's page opened reaches its own host and the outside, and nothing else", async () => {
  const opened = await openWindowFromFrame('/?opened=reach');
  await session.switchTo(opened);
  await waitFor(() => session.execute('return location.origin;').then((o) => o === `http://${names.A}:8088`),
    { what: "A's page in the window it opened" });
  await checkReach('the window A opened', async (script) => {
    await session.switchTo(opened);
    return session.execute(script);
  });
  // Nor does it show another host's page itself.
  await session.switchTo(opened);
  await session.execute(`location.assign('http://${names.B}:8089/reach-b-top'); return true;`);
  await sleep(2000);
  assert.deepEqual(hostGot(hostB, '/reach-'), [], "B got the top of the window A's page opened");
  assert.equal(await session.execute('return location.origin;'), `http://${names.A}:8088`);
  await session.execute('window.close(); return true;');
});

test("a host's page opens no window of another host's", async () => {
  const before = await session.handles();
  await assert.rejects(openWindowFromFrame(`http://${names.B}:8089/reach-b-window`, { timeout: 3000 }));
  assert.deepEqual(hostGot(hostB, '/reach-'), [], "B got a window A's page opened");
  assert.deepEqual(await session.handles(), before);
});

// A's page (and the window it opened, if any) asks its host every 50 ms, with its cookies.
const poller = `
  window.__polls = 0;
  setInterval(() => {
    window.__polls += 1;
    fetch('/reach-poll?f=' + window.__polls, { credentials: 'include' }).catch(() => {});
    new Image().src = '/reach-poll-img?i=' + window.__polls;
  }, 50);
  return true;`;

async function signIn() {
  await showHost(hostA);
  await session.switchTo(remoteHandle);
  await session.inFrame(() => session.execute('location.assign("/test/login"); return true;'));
  await waitFor(() => session.inFrame(() => session.execute(
    'const r = document.getElementById("results"); return location.pathname === "/test/account" && r && r.textContent.includes("\\"signedIn\\":true");')),
  { timeout: 60000, what: 'A signed in' });
}

// Disconnects A while its pages poll; someone else takes its port at once and must get nothing.
async function disconnectWhilePolling(what, { window }) {
  // A test before may have left A disconnected.
  await session.switchTo(session.mainHandle);
  if (!(await session.invoke('get_viewer_sessions')).some((s) => s.hostNodeId === hostA.nodeId)) await connect(hostA, 8088);
  await signIn();
  await session.switchTo(remoteHandle);
  await session.inFrame(() => session.execute(poller));
  if (window) {
    const opened = await openWindowFromFrame('/?opened=poll');
    await session.switchTo(opened);
    await waitFor(() => session.execute('return location.origin;').then((o) => o === `http://${names.A}:8088`),
      { what: "A's page in the window it opened" });
    await session.execute(poller);
  }
  const polled = hostGot(hostA, '/reach-poll').length;
  await waitFor(() => hostGot(hostA, '/reach-poll').length > polled + 4, { what: "A's pages polling" });
  await session.switchTo(session.mainHandle);
  const disconnected = session.invoke('disconnect_viewer_host', { hostNodeId: hostA.nodeId });
  const taken = await listener(8088);
  try {
    await disconnected;
    await sleep(10000);
  } finally {
    await taken.close();
  }
  assert.deepEqual(taken.requests, [], `${what}: another user at A's old port got requests`);
  if (window) assert.ok(!(await session.handles()).some((h) => h !== session.mainHandle && h !== remoteHandle),
    `${what}: the window A's page opened is still open`);
  // The remote window goes on to the host still connected, under the new rules.
  await waitFor(() => frameOrigin().then((o) => o === `http://${names.B}:8089`),
    { timeout: 30000, what: "B's page in the frame after A's disconnect" });
  // A comes back to its port and is still signed in.
  await connect(hostA, 8088);
  await showHost(hostA);
  await session.switchTo(remoteHandle);
  await session.inFrame(() => session.execute('location.assign("/test/account"); return true;'));
  const account = JSON.parse(await waitFor(() => session.inFrame(() => session.execute(
    'const r = document.getElementById("results"); return location.pathname === "/test/account" && r && r.textContent.includes("\\"done\\":true") && r.textContent;')),
  { timeout: 60000, what: "A's account page" }));
  assert.equal(account.signedIn, true, `${what}: ${JSON.stringify(account)}`);
}

test('after a session ends its remote frame sends nothing to its port', async () => {
  await disconnectWhilePolling('the remote frame alone', { window: false });
});

test('after a session ends a window its page opened sends nothing to its port either', async () => {
  await disconnectWhilePolling('with an opened window', { window: true });
});
