// What a host's page keeps in the remote window's frame, in the real program: a host interface that
// signs in with cookies stays signed in across reloads, reconnects and restarts of the program; what
// one host's page stored (cookies, local storage, IndexedDB, cache storage, service workers) is never
// read by another host's page on the same port, also after a restart, while a host that comes back
// to its port finds its own again; two hosts connected at once keep theirs apart too. A damaged
// cookie database is set aside at a start, and the new one keeps cookies again.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { Desktop, logLines, waitFor } from './webdriver.mjs';
import { startHost, viewerXdg } from './peers.mjs';

let desktop;
let session;
let remoteHandle;
let hostA;
let hostB;
let xdg;
const peers = [];

before(async () => {
  desktop = await Desktop.start('host-storage');
  hostA = await startHost(peers, desktop.root, 'Microscope A');
  hostB = await startHost(peers, desktop.root, 'Microscope B');
  xdg = viewerXdg(desktop.root, 'storage-viewer');
  session = await desktop.session({ xdg });
});
// Each test starts with no host connected (the port is free for the first one it connects).
beforeEach(async () => {
  for (const host of [hostA, hostB]) await disconnect(host);
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

// How many times a host served a path.
const served = (host, route) => host.process.output.split('\n').filter((l) => l === `http GET ${route} 200`).length;

// Connects a host from the main page on `port`; the remote window then shows the host's page.
async function connect(host, port = 8088) {
  const before = served(host, '/');
  await session.switchTo(session.mainHandle);
  const status = await session.invoke('connect_viewer', { pairingCode: host.pairingCode, preferredPort: port });
  assert.equal(status.phase, 'connected');
  assert.equal(status.proxyUrl, `http://127.0.0.1:${port}`);
  remoteHandle = await waitFor(async () => {
    const list = await session.handles();
    return list.length === 2 && list.find((h) => h !== session.mainHandle);
  }, { timeout: 60000, what: 'the remote window' });
  await waitFor(() => served(host, '/') > before, { timeout: 60000, what: "the host's page in the frame" });
}

async function disconnect(host) {
  await session.switchTo(session.mainHandle);
  await session.invoke('disconnect_viewer_host', { hostNodeId: host.nodeId });
}

// Ends the program as a session's end does (SIGTERM) and starts it again on the same folders, after
// `whileStopped` when given.
async function restart(whileStopped) {
  await session.switchTo(session.mainHandle);
  process.kill(desktop.viewerPid(), 'SIGTERM');
  assert.equal(await desktop.viewerStatus(), 0);
  await session.end();
  whileStopped?.();
  session = await desktop.session({ xdg });
}

// The JSON of the frame's #results once the page at `path` has written them.
async function frameResults(path) {
  return JSON.parse(await waitFor(() => session.inFrame(() => session.execute(
    'const r = document.getElementById("results");' +
    'return location.pathname === arguments[0] && r && r.textContent.includes("\\"done\\":true") && r.textContent;', [path])),
  { timeout: 60000, what: `the results of ${path}` }));
}

// Points the remote frame at a host page and answers its results.
async function framePage(route) {
  await session.switchTo(remoteHandle);
  await waitFor(() => session.inFrame(() => session.execute('return location.protocol;')).then((p) => p === 'http:'),
    { timeout: 60000, what: 'a host page in the frame' });
  await session.inFrame(() => session.execute('location.assign(arguments[0]); return true;', [route]));
  return frameResults(route.split('?')[0]);
}

// Reloads the frame's page and answers its results.
async function reloadFrame() {
  await session.switchTo(remoteHandle);
  const path = await session.inFrame(() => session.execute(
    'document.getElementById("results").textContent = "reloading"; location.reload(); return location.pathname;'));
  return frameResults(path);
}

const signedIn = async (what, results) => {
  const account = results ?? await framePage('/test/account');
  assert.equal(account.signedIn, true, `${what}: ${JSON.stringify(account)}`);
  // The header's cookies without SameSite and with SameSite=None, and the script's, come back.
  for (const name of ['zerny_session', 'zerny_remember', 'zerny_ui'])
    assert.ok(account.arrived.split(',').includes(name), `${what}: ${name} did not come back: ${JSON.stringify(account)}`);
  assert.match(account.script, /zerny_ui=signed-in/, what);
  assert.doesNotMatch(account.script, /zerny_session/, `${what}: an HttpOnly cookie is readable`);
  return account;
};

// Signs in on the host's login page in the frame, which sets its cookies and goes on to the account
// page by itself; answers the account page's results. The host is not signed in before.
async function signIn() {
  const before = await framePage('/test/account');
  assert.equal(before.signedIn, false, JSON.stringify(before));
  await session.switchTo(remoteHandle);
  await session.inFrame(() => session.execute('location.assign("/test/login"); return true;'));
  return signedIn('after signing in', await frameResults('/test/account'));
}

test('a host interface that signs in with cookies stays signed in across reloads, reconnects and a restart', async () => {
  await connect(hostA);
  const account = await signIn();
  assert.equal(account.storageAccess, true, JSON.stringify(account));
  await session.screenshot('host-storage-signed-in.png');
  console.log(`[ measure  ] cookies that came back to the frame: ${account.arrived}; script sees "${account.script}"`);

  await signedIn('after a reload', await reloadFrame());

  await disconnect(hostA);
  await connect(hostA);
  await signedIn('after a reconnect');

  await disconnect(hostA);
  await restart();
  await connect(hostA);
  await signedIn('after a restart of the program');
  await disconnect(hostA);
});

const kinds = ['header', 'script', 'localStorage', 'indexedDB', 'cacheStorage', 'serviceWorker'];
const only = (value) => Object.fromEntries(kinds.map((k) => [k, value]));
const seen = (results) => Object.fromEntries(kinds.map((k) => [k, results[k]]));

// The host stores `value` in every kind of storage after reading what was there (`found`), and then
// reads it back.
async function storeAndRead(value, found) {
  const first = await framePage(`/test/storage?write=${value}`);
  assert.equal(first.wrote, value, JSON.stringify(first));
  assert.deepEqual(seen(first), found, `what ${value}'s page found before it stored`);
  const again = await framePage('/test/storage');
  assert.deepEqual(seen(again), only(value), `what ${value}'s page read back`);
  return first.origin;
}

// WebKit keeps a frame's local storage and IndexedDB for the run only (a framed page is a third
// party to it): after a restart a host finds its cookies, cache storage and service workers.
const afterRestart = (value) => ({ ...only(value), localStorage: null, indexedDB: null });

test('two hosts in turn on one port each read only their own storage, also after a restart', async () => {
  await connect(hostA);
  const originA = await storeAndRead('A', only(null));
  await disconnect(hostA);

  await connect(hostB);
  const originB = await storeAndRead('B', only(null));
  assert.notEqual(originA, originB, 'both hosts had one origin');
  await disconnect(hostB);

  // A comes back to the port and finds its own.
  await connect(hostA);
  assert.deepEqual(seen(await framePage('/test/storage')), only('A'), 'A back on its port');
  await disconnect(hostA);

  await restart();
  // Each host comes back to the port and finds what it kept, never the other's.
  await connect(hostA);
  assert.deepEqual(seen(await framePage('/test/storage')), afterRestart('A'), "A's page after the restart");
  await disconnect(hostA);
  await connect(hostB);
  assert.deepEqual(seen(await framePage('/test/storage')), afterRestart('B'), "B's page after the restart");
  await disconnect(hostB);
});

test('two hosts connected at once each read only their own storage', async () => {
  await connect(hostA, 8088);
  await framePage('/test/storage?write=A2');
  await connect(hostB, 8089);
  await framePage('/test/storage?write=B2');
  assert.deepEqual(seen(await framePage('/test/storage')), only('B2'), "B's page beside A");
  // The main page's list opens the window for A again.
  const before = served(hostA, '/');
  await session.switchTo(session.mainHandle);
  await session.invoke('open_remote_window_for_host', { hostNodeId: hostA.nodeId });
  await waitFor(() => served(hostA, '/') > before, { what: "A's page in the window again" });
  assert.deepEqual(seen(await framePage('/test/storage')), only('A2'), "A's page beside B");
});

test('a damaged cookie database is set aside at a start, and cookies are kept again after it', async () => {
  const cookies = path.join(xdg.XDG_DATA_HOME, 'Zerny Viewer', 'website-data', 'cookies.sqlite');
  const damage = `these are no cookies ${'x'.repeat(200)}\n`;
  await restart(() => writeFileSync(cookies, damage));
  // What the damaged file held is gone with it: the host signs in afresh, and stays signed in.
  await connect(hostA);
  await signIn();
  await disconnect(hostA);
  await restart();
  await connect(hostA);
  await signedIn('after a restart on the new cookie database');
  await disconnect(hostA);
  // The damaged file is kept beside the new one, and the log says so.
  assert.equal(readFileSync(`${cookies}.invalid`, 'utf8'), damage);
  const setAside = logLines(xdg).filter((l) => l.startsWith('cookie_store_set_aside '));
  assert.equal(setAside.length, 1, logLines(xdg).join('\n'));
  assert.ok(setAside[0].includes(`kept=${cookies}.invalid`), setAside[0]);
});
