// The program's peers for the real-program tests: a relay and a host simulator registered with it,
// so that the viewer reaches the host through the relay and no test needs the LAN beacon's port.
import { spawn } from 'node:child_process';
import path from 'node:path';

import { hostSimBinary, makeXdg, keepPeerOutput } from './webdriver.mjs';

const relayBinary = process.env.ZERNY_RELAY || path.join(path.dirname(path.dirname(hostSimBinary)), 'relay', 'zerny-relay');

// Starts a program and waits for the line `until` ("ready"; '' = the first line), collecting the
// "key=value" lines before it. The child is added to `peers` for the caller to end.
export function startPeer(peers, binary, args, { until = 'ready' } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    peers.push(child);
    keepPeerOutput(child);
    const values = {};
    let buffer = '';
    let errors = '';
    child.output = '';
    child.errors = '';
    child.stderr.on('data', (d) => { errors += d; child.errors += d; });
    child.stdout.on('data', (d) => {
      buffer += d;
      child.output += d;
      let at;
      while ((at = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, at);
        buffer = buffer.slice(at + 1);
        const eq = line.indexOf('=');
        if (eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1);
        if (line === until || until === '') {
          clearTimeout(timer);
          resolve({ child, values, line });
        }
      }
    });
    const timer = setTimeout(() => reject(new Error(`${path.basename(binary)} did not start: ${errors}`)), 60000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(binary)} ended (${code}): ${errors}`));
    });
  });
}

// A relay and a host simulator behind it: node id, pairing code, invitation link, the simulator.
// `args` go to the simulator as well (--upstream HOST:PORT: a web server of the test's own).
export async function startHost(peers, root, name, { args = [] } = {}) {
  const relay = await startPeer(peers, relayBinary, ['--bind', '127.0.0.1', '--port', '0'], { until: '' });
  const relayUrl = relay.line.match(/https?:\/\/[^\s]+/)?.[0];
  if (!relayUrl) throw new Error(`no relay URL in "${relay.line}"`);
  const xdg = makeXdg(root, `host-${name}`);
  const host = await startPeer(peers, hostSimBinary, [
    '--key-file', path.join(xdg.XDG_DATA_HOME, 'host.key'), '--relay', relayUrl, '--no-beacon', '--ipv4-only',
    '--name', name, '--exit-on-stdin-eof', ...args]);
  return {
    relayUrl,
    nodeId: host.values.node_id,
    pairingCode: host.values.pairing_code,
    link: host.values.invitation_link,
    process: host.child,
  };
}

// A host simulator on the local network only: no relay, so its pairing code carries no relay URL
// and the viewer finds it only through its beacon (to 127.0.0.1:11234, once a second).
export async function startLanHost(peers, root, name) {
  const xdg = makeXdg(root, `lan-host-${name}`);
  const host = await startPeer(peers, hostSimBinary, [
    '--key-file', path.join(xdg.XDG_DATA_HOME, 'host.key'), '--beacon-target', '127.0.0.1:11234', '--ipv4-only',
    '--name', name, '--exit-on-stdin-eof']);
  return {
    nodeId: host.values.node_id,
    pairingCode: host.values.pairing_code,
    link: host.values.invitation_link,
    process: host.child,
  };
}

// Folders for a viewer that listens for no LAN beacon (UDP 11234 stays free for the tests that need it).
export function viewerXdg(root, name) {
  return { ...makeXdg(root, name), TUNNEL_LAN_BEACON: '0' };
}

// `abbreviate_id` of a node identity as the remote window's title shows it.
export function abbreviated(id) {
  return id.length < 19 ? id : `${id.slice(0, 8)}...${id.slice(-6)}`;
}
