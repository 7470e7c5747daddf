// A web site in the user's own Chromium against the viewer's local proxy (the command-line viewer
// connected to a host simulator through a relay): it frames the proxy's page, an allowed
// navigation, and then lets a frame of a third site reuse that kept-alive connection for requests
// of its own. None of them may reach the host. The host's own page still sends a body that looks
// like a request head, and that body reaches the host as a body.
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
let browser;
let root;
let proxyPort;
let viewerLog;
const hostLines = [];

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

// Starts a program; resolves with the first line that `match` accepts (and its match).
function start(binary, args, env, match, lines = null) {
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
        if (lines) lines.push(line);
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

function serve(address, routes) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const body = routes[new URL(req.url, 'http://x').pathname];
      res.writeHead(body === undefined ? 404 : 200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(body || '');
    });
    server.listen(0, address, () => resolve({ server, port: server.address().port }));
  });
}

function freePort() {
  return new Promise((resolve) => {
    const s = http.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const servers = [];

before(async () => {
  if (missing) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'zerny-proxy-attack-'));
  const relayUrl = await start(binaries.relay, ['--bind', '127.0.0.1', '--port', '0'], {},
    (line) => line.match(/https?:\/\/[^\s]+/)?.[0]);
  const hostEnv = xdg('host');
  const code = await start(binaries.hostSim, ['--key-file', path.join(hostEnv.XDG_DATA_HOME, 'host.key'), '--relay', relayUrl,
    '--no-beacon', '--ipv4-only', '--exit-on-stdin-eof'], hostEnv,
  (line) => line.startsWith('pairing_code=') && line.slice('pairing_code='.length), hostLines);
  const viewerEnv = { ...xdg('viewer'), TUNNEL_LAN_BEACON: '0' };
  viewerLog = path.join(viewerEnv.XDG_CONFIG_HOME, 'Zerny Viewer', 'logs', 'viewer-ui.log');
  const wanted = await freePort();
  proxyPort = Number(await start(binaries.viewer, ['connect', code, '--port', String(wanted)], viewerEnv,
    (line) => line.match(/^proxy: http:\/\/127\.0\.0\.1:(\d+)$/)?.[1]));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const s of servers) s.server.close();
  const exits = children.reverse().map((c) => {
    const exited = c.exitCode !== null || c.signalCode !== null ? Promise.resolve()
      : new Promise((resolve) => { c.once('exit', resolve); setTimeout(resolve, 10000); });
    c.stdin.end();
    c.kill('SIGINT');
    return exited;
  });
  // The viewer writes its last log lines as it ends: its folder goes only once it has.
  await Promise.all(exits);
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const refusals = () => {
  const text = fs.existsSync(viewerLog) ? fs.readFileSync(viewerLog, 'utf8') : '';
  return (text.match(/proxy_(host|origin)_refused /g) || []).length;
};

test('a third site cannot reuse the framed connection; the host page\'s lookalike body passes', { skip: missing && 'needs the host simulator, relay and command-line viewer' }, async () => {
  const proxy = `http://127.0.0.1:${proxyPort}`;
  // The third site: fetches and images aimed at the proxy, as no-cors requests of another site.
  const third = await serve('127.0.0.2', {
    '/attack.html': `<!doctype html><script>
      window.attack = async () => {
        const results = [];
        for (let i = 1; i <= 6; i++) {
          results.push(await fetch('${proxy}/evil-post-' + i, { mode: 'no-cors', credentials: 'include', method: 'POST', body: 'x=' + i })
            .then(() => 'sent', (e) => 'failed'));
          results.push(await fetch('${proxy}/evil-get-' + i, { mode: 'no-cors', credentials: 'include' }).then(() => 'sent', () => 'failed'));
          await new Promise((r) => { const img = new Image(); img.onload = img.onerror = r; img.src = '${proxy}/evil-img-' + i; });
        }
        return results;
      };
    </script>`,
  });
  servers.push(third);
  // The first site frames the proxy's page (an allowed cross-site navigation), then the third site.
  const first = await serve('127.0.0.1', {
    '/': `<!doctype html><iframe id="host" src="${proxy}/"></iframe><iframe id="third"></iframe>`,
  });
  servers.push(first);

  const context = await newContext(browser);
  const page = await context.newPage();
  await page.goto(`http://localhost:${first.port}/`);
  const hostFrame = await (await page.waitForSelector('#host')).contentFrame();
  await hostFrame.waitForSelector('#view');
  const before = hostLines.filter((l) => l.startsWith('http ')).length;
  assert.ok(before >= 1, 'the framed page reached the host');

  // The host's own page: a body that holds something like a request head, then a request that
  // reuses the connection. Both are the host page's own, allowed, and reach the host as sent.
  const lookalike = `GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1:${proxyPort}\r\n\r\n`;
  const own = await hostFrame.evaluate(async (body) => {
    const a = await fetch('/lookalike', { method: 'POST', body });
    const b = await fetch('/after-lookalike');
    return [a.status, b.status];
  }, lookalike);
  assert.deepEqual(own, [405, 404]);

  await page.evaluate((src) => new Promise((resolve) => {
    const f = document.getElementById('third');
    f.onload = resolve;
    f.src = src;
  }), `http://127.0.0.2:${third.port}/attack.html`);
  const thirdFrame = page.frames().find((f) => f.url().includes('/attack.html'));
  const refusedBefore = refusals();
  await thirdFrame.evaluate(() => window.attack());

  // Every attack request was refused by the proxy (each in its own connection or on a reused one).
  await waitFor(() => refusals() - refusedBefore >= 1);
  await new Promise((r) => setTimeout(r, 500));
  const reached = hostLines.filter((l) => /evil|smuggled/.test(l));
  assert.deepEqual(reached, [], `requests of the third site reached the host:\n${reached.join('\n')}`);
  assert.ok(hostLines.includes(`request_body path=/lookalike bytes=${lookalike.length}`), hostLines.join('\n'));
  assert.ok(hostLines.includes('http POST /lookalike 405'));
  assert.ok(hostLines.includes('http GET /after-lookalike 404'));
  await context.close();
});

test("the host page's uploads reach the host byte for byte, whatever bytes they hold", { skip: missing && 'needs the host simulator, relay and command-line viewer' }, async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${proxyPort}/`);
  const refusedBefore = refusals();
  const results = await page.evaluate(async () => {
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    const utf8 = (text) => hex(new TextEncoder().encode(text));
    const file = new Uint8Array(512).map((_, i) => i % 256);
    file.set([13, 10, 13, 10, 10, 13, 0, 255], 256);
    let csv = 'id,name,value\n';
    for (let i = 0; csv.length < 100 * 1024; i++) csv += `${i},cell ${i},0.5\r\n`;
    const json = JSON.stringify({ stage: { x: 12.5 }, note: 'two\nlines\r' }, null, 2);
    const form = new FormData();
    form.append('file', new Blob([file]), 'raw.bin');
    const cases = {
      json: [json, utf8(json)],
      loneCr: ['one\rtwo\r', utf8('one\rtwo\r')],
      bytes: [new Uint8Array([0, 10, 13, 255]), '000a0dff'],
      lookalike: ['GET /smuggled HTTP/1.1\nHost: evil\n\n', utf8('GET /smuggled HTTP/1.1\nHost: evil\n\n')],
      csv: [new Blob([csv]), utf8(csv)],
      formData: [form, null],
    };
    const out = {};
    for (const [name, [body, want]] of Object.entries(cases)) {
      try {
        const text = await (await fetch('/test/echo', { method: 'POST', body })).text();
        const got = text.match(/^hex=(.*)$/m)?.[1] ?? text.slice(0, 100);
        // A form's own lines stand around the file's bytes, which come as they were.
        out[name] = want === null ? [...got.matchAll(new RegExp(hex(file), 'g'))].some((m) => m.index % 2 === 0)
          : got === want;
      } catch (e) {
        out[name] = `failed: ${e.message}`;
      }
    }
    return out;
  });
  assert.deepEqual(results, { json: true, loneCr: true, bytes: true, lookalike: true, csv: true, formData: true });
  assert.equal(refusals(), refusedBefore);
  await context.close();
});

async function waitFor(predicate) {
  const end = Date.now() + TIMEOUT;
  while (!predicate()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 100));
  }
}
