// A host whose own web server stands behind the tunnel (the host simulator's --upstream), as the
// user's Chromium shows its pages through the command-line viewer's proxy. The server guards
// itself as web frameworks do (only loopback names in Host, an Origin of the same host, no framing
// by others) and builds its absolute addresses from the Host it sees: the host's page under its
// name loads an image, fetches with credentials and sends a JSON POST by number, and the same from
// another host's page is refused before the host's server sees it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser, newContext, TIMEOUT } from './harness.mjs';

const binaries = {
  hostSim: process.env.ZERNY_HOST_SIM,
  relay: process.env.ZERNY_RELAY,
  viewer: process.env.ZERNY_VIEWER_CLI,
};
const missing = Object.values(binaries).some((b) => !b || !fs.existsSync(b));

const children = [];
const servers = [];
let browser;
let root;
let proxyPort;
const seen = [];  // what the host's server got: "<method> <path> host=<Host> origin=<Origin>"

function xdg(name) {
  const base = path.join(root, name);
  const env = {
    XDG_CONFIG_HOME: path.join(base, 'config'),
    XDG_DATA_HOME: path.join(base, 'data'),
    XDG_CACHE_HOME: path.join(base, 'cache'),
    XDG_RUNTIME_DIR: path.join(base, 'runtime'),
    HOME: path.join(base, 'home'),
  };
  for (const dir of Object.values(env)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  return env;
}

// Starts a program; resolves with what `match` makes of the first line it accepts.
function start(binary, args, env, match) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    children.push(child);
    let buffer = '';
    let errors = '';
    let done = false;
    child.stderr.on('data', (d) => { errors += d; });
    child.stdout.on('data', (d) => {
      buffer += d;
      let at;
      while ((at = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, at);
        buffer = buffer.slice(at + 1);
        const m = !done && match(line);
        if (m) {
          done = true;
          clearTimeout(timer);
          resolve(m);
        }
      }
    });
    const timer = setTimeout(() => reject(new Error(`${path.basename(binary)} did not start: ${errors}`)), TIMEOUT);
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (!done) reject(new Error(`${path.basename(binary)} ended (${code}): ${errors}`));
    });
  });
}

function listen(handler) {
  return new Promise((resolve) => {
    const server = http.createServer(handler);
    servers.push(server);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// The page of a host (or of another host) that uses the address `base` by number.
const usingPage = (base) => `<!doctype html><title>items</title><script>
  window.tryAll = async () => {
    const image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('failed');
      img.src = '${base}/camera/live.svg';
    });
    const fetched = await fetch('${base}/api/items', { credentials: 'include' })
      .then(async (r) => [r.status, r.headers.get('x-total'), (await r.json()).next], (e) => 'failed');
    const posted = await fetch('${base}/api/items', { method: 'POST', credentials: 'include',
      headers: { 'content-type': 'application/json' }, body: JSON.stringify({ name: 'slide 7' }) })
      .then(async (r) => [r.status, await r.text()], (e) => 'failed');
    return { image, fetched, posted };
  };
</script>`;

before(async () => {
  if (missing) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'zerny-host-pages-'));
  // The host's own server, guarded as Django or Jupyter guard themselves.
  const upstream = await listen((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const host = req.headers.host;
      seen.push(`${req.method} ${req.url} host=${host} origin=${req.headers.origin ?? ''}`);
      const guard = { 'x-frame-options': 'DENY' };
      if (!/^(127\.0\.0\.1|localhost):\d+$/.test(host)) {
        res.writeHead(400, guard);
        res.end(`Invalid HTTP_HOST header: '${host}'`);
      } else if (req.url === '/submit') {
        // The form's answer shows what a server judges a sign-in by, whatever it is.
        res.writeHead(200, { ...guard, 'content-type': 'text/html' });
        res.end(`<!doctype html><title>submitted</title><p id="got">${body} origin=${req.headers.origin} ` +
          `cookie=${req.headers.cookie ?? ''}</p>`);
      } else if (req.headers.origin !== undefined && req.headers.origin !== `http://${host}`) {
        res.writeHead(403, guard);
        res.end('CSRF Failed: Origin checking failed');
      } else if (req.url === '/items') {
        res.writeHead(200, { ...guard, 'content-type': 'text/html', 'set-cookie': 'session=1; Path=/' });
        res.end(usingPage(`http://${host}`));
      } else if (req.url === '/form') {
        // A sign-in form whose address the server built from the Host it sees.
        res.writeHead(200, { ...guard, 'content-type': 'text/html', 'set-cookie': 'session=1; Path=/' });
        res.end(`<!doctype html><title>form</title><form id="f" method="post" action="http://${host}/submit">
          <input name="user" value="operator"></form>`);
      } else if (req.url === '/camera/live.svg') {
        res.writeHead(200, { ...guard, 'content-type': 'image/svg+xml' });
        res.end('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>');
      } else if (req.url === '/api/items') {
        res.writeHead(200, { ...guard, 'content-type': 'application/json', 'x-total': '7' });
        res.end(req.method === 'POST' ? `saved ${body}` : JSON.stringify({ next: `http://${host}/api/items?page=2` }));
      } else {
        res.writeHead(404, guard);
        res.end();
      }
    });
  });
  const relayUrl = await start(binaries.relay, ['--bind', '127.0.0.1', '--port', '0'], {},
    (line) => line.match(/https?:\/\/[^\s]+/)?.[0]);
  const hostEnv = xdg('host');
  const code = await start(binaries.hostSim, ['--key-file', path.join(hostEnv.XDG_DATA_HOME, 'host.key'), '--relay', relayUrl,
    '--no-beacon', '--ipv4-only', '--exit-on-stdin-eof', '--upstream', `127.0.0.1:${upstream}`], hostEnv,
  (line) => line.startsWith('pairing_code=') && line.slice('pairing_code='.length));
  const viewerEnv = { ...xdg('viewer'), TUNNEL_LAN_BEACON: '0' };
  const wanted = await new Promise((resolve) => {
    const s = http.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
  proxyPort = Number(await start(binaries.viewer, ['connect', code, '--port', String(wanted)], viewerEnv,
    (line) => line.match(/^proxy: http:\/\/127\.0\.0\.1:(\d+)$/)?.[1]));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const s of servers) s.close();
  const exits = children.reverse().map((c) => {
    const exited = c.exitCode !== null || c.signalCode !== null ? Promise.resolve()
      : new Promise((resolve) => { c.once('exit', resolve); setTimeout(resolve, 10000); });
    c.stdin.end();
    c.kill('SIGINT');
    return exited;
  });
  await Promise.all(exits);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const skip = missing && 'needs the host simulator, relay and command-line viewer';

test("the host's page uses the host's address by number, as its server builds it", { skip }, async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  const number = `http://127.0.0.1:${proxyPort}`;
  // Opened by number, the page is sent on to the host's name, where its server still sees the number.
  await page.goto(`${number}/items`);
  const named = new URL(page.url());
  assert.match(named.hostname, /^[a-z2-7]{52}\.localhost$/);
  assert.equal(await page.title(), 'items');
  seen.length = 0;
  const results = await page.evaluate(() => window.tryAll());
  assert.deepEqual(results, {
    image: 'loaded',
    fetched: [200, '7', `${number}/api/items?page=2`],
    posted: [200, 'saved {"name":"slide 7"}'],
  });
  // The preflight was the proxy's own; the server saw every request by number, from the number
  // (beside the browser's own request for the first page's icon, whenever it comes).
  assert.deepEqual(seen.filter((s) => !s.startsWith('GET /favicon.ico ')), [
    `GET /camera/live.svg host=127.0.0.1:${proxyPort} origin=`,
    `GET /api/items host=127.0.0.1:${proxyPort} origin=${number}`,
    `POST /api/items host=127.0.0.1:${proxyPort} origin=${number}`,
  ]);
  await context.close();
});

test("the host's page sends a form to the host's address by number", { skip }, async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${proxyPort}/form`);
  const named = new URL(page.url());
  assert.equal(await page.title(), 'form');
  seen.length = 0;
  // The browser sends it by number, is sent on to the name, and sends it there again (with its
  // origin hidden after that round trip), where the page's cookie goes along.
  await Promise.all([page.waitForURL(`${named.origin}/submit`), page.evaluate(() => document.getElementById('f').submit())]);
  assert.equal(await page.textContent('#got'), 'user=operator origin=null cookie=session=1');
  assert.deepEqual(seen.filter((s) => !s.startsWith('GET /favicon.ico ')), [`POST /submit host=127.0.0.1:${proxyPort} origin=null`]);
  await context.close();
});

test("another host's page gets nothing by number: the host's server never sees it", { skip }, async () => {
  // Another host's page: a name of the same form, on its own port.
  const otherName = `${'b'.repeat(52)}.localhost`;
  const otherPort = await listen((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(usingPage(`http://127.0.0.1:${proxyPort}`));
  });
  const context = await newContext(browser);
  const page = await context.newPage();
  await page.goto(`http://${otherName}:${otherPort}/`);
  seen.length = 0;
  const results = await page.evaluate(() => window.tryAll());
  assert.deepEqual(results, { image: 'failed', fetched: 'failed', posted: 'failed' });
  // Nor does its form sent by number.
  await page.evaluate((action) => {
    document.body.insertAdjacentHTML('beforeend', `<form id="f" method="post" action="${action}"><input name="a" value="1"></form>`);
    document.getElementById('f').submit();
  }, `http://127.0.0.1:${proxyPort}/submit`);
  await page.waitForLoadState('load').catch(() => {});
  await new Promise((r) => setTimeout(r, 1000));
  assert.deepEqual(seen, []);
  await context.close();
});
