// Hosts found only through their LAN beacon (pairing codes without relays, the beacon's UDP 11234 in
// this test's own network namespace), connected by the real program one after another while the
// earlier sessions stay open: the first host by the program's invitation link, a second host by a
// second start's link, the first host again from the main page. Each is connected within seconds,
// and the second host is still heard once the first host's session has ended.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Desktop, makeXdg, waitFor } from './webdriver.mjs';
import { startLanHost } from './peers.mjs';

let desktop;
let first;
let second;
let session;
const peers = [];

before(async () => {
  desktop = await Desktop.start('lan-hosts');
  first = await startLanHost(peers, desktop.root, 'First LAN microscope');
  second = await startLanHost(peers, desktop.root, 'Second LAN microscope');
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

const connected = async (nodeId) => (await session.invoke('get_viewer_sessions'))
  .some((s) => s.hostNodeId === nodeId && s.phase === 'connected');
const heard = (nodeId) => session.logLines().filter((l) => l.startsWith(`lan_beacon_discovered host_node_id=${nodeId} `)).length;
const seconds = (since) => ((Date.now() - since) / 1000).toFixed(2);

test('a second host and the same host again connect while sessions are open', async () => {
  let since = Date.now();
  session = await desktop.session({ xdg: makeXdg(desktop.root, 'lan-viewer'), args: [first.link] });
  await waitFor(() => connected(first.nodeId), { timeout: 90000, what: 'the first host by the link' });
  console.log(`[ measure  ] first host by the start's link: connected ${seconds(since)} s after the start`);

  since = Date.now();
  const handOver = await desktop.runViewer([second.link], { xdg: session.xdg });
  assert.equal(handOver.status, 0, handOver.stderr);
  await waitFor(() => connected(second.nodeId), { timeout: 90000, what: "the second host by a second start's link" });
  console.log(`[ measure  ] second host by a second start's link: connected after ${seconds(since)} s`);

  since = Date.now();
  await session.switchTo(session.mainHandle);
  const status = await session.invoke('connect_viewer', { pairingCode: first.pairingCode, autoOpenRemote: false });
  assert.equal(status.phase, 'connected');
  console.log(`[ measure  ] first host again from the main page: connected after ${seconds(since)} s`);

  const sessions = await session.invoke('get_viewer_sessions');
  assert.deepEqual(sessions.map((s) => s.hostNodeId).sort(), [first.nodeId, second.nodeId].sort());
  assert.deepEqual(session.logLines().filter((l) => l.startsWith('lan_beacon_listener_failed')), []);

  await session.invoke('disconnect_viewer_host', { hostNodeId: first.nodeId });
  const before = heard(second.nodeId);
  await waitFor(() => heard(second.nodeId) >= before + 2, { timeout: 30000, what: "the second host's beacon after the first one's end" });
  assert.ok(await connected(second.nodeId));
});
