// No socket of the program leaks into the web view's processes. With the LAN beacon on (UDP 11234,
// free in this test's own network namespace) the program connects with the remote window open and
// disconnects; then no child process holds any of the sockets the program had, the program itself
// holds no UDP socket any more (its QUIC and beacon sockets went with the session), and a reconnect
// binds the beacon's port again and is connected within seconds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

import { Desktop, makeXdg, waitFor } from './webdriver.mjs';
import { startHost } from './peers.mjs';

let desktop;
let host;
let session;
const peers = [];

before(async () => {
  desktop = await Desktop.start('descriptors');
  host = await startHost(peers, desktop.root, 'Descriptor microscope');
  // The LAN beacon stays on: its socket is one of those a child must not keep.
  session = await desktop.session({ xdg: makeXdg(desktop.root, 'descriptors-viewer'), args: [host.link] });
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

// The inode numbers of the sockets process `pid` holds (empty for a process that is gone). Its
// standard input and outputs are left out: the children share them on purpose (the driver gives the
// program socket pairs for them).
function socketInodes(pid) {
  const inodes = new Set();
  let fds = [];
  try { fds = readdirSync(`/proc/${pid}/fd`); } catch { return inodes; }
  for (const fd of fds) {
    if (Number(fd) <= 2) continue;
    try {
      const m = readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  return inodes;
}

// Every process below `pid`: the web view's web and network processes (and whatever they start).
function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(entry);
    } catch { /* ended meanwhile */ }
  }
  const out = [];
  const queue = [String(pid)];
  while (queue.length) {
    for (const child of children.get(queue.shift()) || []) {
      out.push(child);
      queue.push(child);
    }
  }
  return out;
}

// UDP sockets of this network namespace: inode -> local port.
function udpSockets() {
  const sockets = new Map();
  for (const table of ['/proc/net/udp', '/proc/net/udp6']) {
    let lines = [];
    try { lines = readFileSync(table, 'utf8').trim().split('\n').slice(1); } catch { continue; }
    for (const line of lines) {
      const fields = line.trim().split(/\s+/);
      sockets.set(fields[9], parseInt(fields[1].split(':')[1], 16));
    }
  }
  return sockets;
}

// What kind of socket an inode is: "UDP 11234", "TCP 8088", "unix /path" or "unix".
function socketKind(inode) {
  for (const [table, name] of [['tcp', 'TCP'], ['tcp6', 'TCP'], ['udp', 'UDP'], ['udp6', 'UDP']]) {
    let lines = [];
    try { lines = readFileSync(`/proc/net/${table}`, 'utf8').trim().split('\n').slice(1); } catch { continue; }
    for (const line of lines) {
      const fields = line.trim().split(/\s+/);
      if (fields[9] === inode) return `${name} ${parseInt(fields[1].split(':')[1], 16)}`;
    }
  }
  for (const line of readFileSync('/proc/net/unix', 'utf8').trim().split('\n').slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields[6] === inode) return `unix ${fields[7] || ''}`.trim();
  }
  return 'unknown';
}

const processName = (pid) => { try { return readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; } };

async function waitConnected() {
  await waitFor(async () => (await session.handles()).length === 2, { timeout: 90000, what: 'the remote window' });
  const remote = (await session.handles()).find((h) => h !== session.mainHandle);
  await session.switchTo(remote);
  await waitFor(() => session.execute('const f = document.querySelector("iframe"); return !!(f && f.src.startsWith("http"));'),
    { timeout: 30000, what: "the host's page in the remote window" });
  await session.switchTo(session.mainHandle);
}

test('after a disconnect no child holds a socket of the program, and a reconnect takes seconds', async () => {
  await waitConnected();
  const viewer = desktop.viewerPid();
  // Connected: the program holds its QUIC sockets and the beacon's UDP 11234.
  const held = socketInodes(viewer);
  const udp = udpSockets();
  const beacon = [...udp].find(([, port]) => port === 11234);
  assert.ok(beacon && held.has(beacon[0]), 'the program does not hold UDP 11234 while connected');
  assert.ok(descendants(viewer).length > 0, 'the web view started no process');

  await session.invoke('disconnect_viewer_host', { hostNodeId: host.nodeId });
  await waitFor(async () => (await session.invoke('get_viewer_sessions')).length === 0, { what: 'the session to end' });

  // The program's own UDP sockets close with the session's end.
  await waitFor(() => {
    const open = udpSockets();
    return ![...socketInodes(viewer)].some((inode) => open.has(inode));
  }, { timeout: 30000, what: "the program's UDP sockets to close" });

  // No child kept a socket the program had, nor any UDP socket at all.
  const open = udpSockets();
  const leaks = [];
  for (const child of descendants(viewer)) {
    for (const inode of socketInodes(child)) {
      if (held.has(inode) || open.has(inode))
        leaks.push(`${processName(child)} (${child}) holds socket ${inode} (${socketKind(inode)})`);
    }
  }
  assert.deepEqual(leaks, []);
  assert.ok(![...udpSockets().values()].includes(11234), 'UDP 11234 is still bound after the disconnect');

  // Connecting again binds the beacon's port and is done within seconds (the host is a relay away).
  const failuresBefore = session.logLines().filter((l) => l.startsWith('lan_beacon_listener_failed')).length;
  const started = Date.now();
  const status = await session.invoke('connect_viewer', { pairingCode: host.pairingCode, autoOpenRemote: false });
  const seconds = (Date.now() - started) / 1000;
  assert.equal(status.phase, 'connected');
  assert.ok(seconds < 20, `the reconnect took ${seconds} s`);
  assert.equal(session.logLines().filter((l) => l.startsWith('lan_beacon_listener_failed')).length, failuresBefore,
    'the beacon listener could not bind on the reconnect');
  assert.ok(socketInodes(viewer).has([...udpSockets()].find(([, port]) => port === 11234)?.[0]),
    'the program does not hold UDP 11234 after the reconnect');
});
