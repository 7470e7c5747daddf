// Hosts whose own web servers stand behind the tunnel (the host simulator's --upstream), as real
// microscope hosts serve real web applications: a server of the test's own that guards itself as
// frameworks do (only loopback names in Host, an Origin of the same host) and refuses to be framed
// by others, and a Django site as Debian installs it (DEBUG=False, ALLOWED_HOSTS of loopback names,
// its default middleware) signed in through the remote window. Each page shows in the remote
// window's frame; framed by another host's page, it stays refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import { Desktop, waitFor, sleep } from './webdriver.mjs';
import { startHost, viewerXdg } from './peers.mjs';

const python = '/usr/bin/python3';  // Debian's, with python3-django (not a pyenv python3 on PATH)
const element = (id) => ({ 'element-6066-11e4-a52e-4f735466cecf': id });

let desktop;
let session;
let remoteHandle;
let hostA;
let hostB;
let django;
const peers = [];
const servers = [];
const served = [];  // "<port of the Host> <path>" for every request the test's server answered

// The name the remote window shows a host's pages under: its node identity in base32.
function hostName(nodeId) {
  const alphabet = 'abcdefghijklmnopqrstuvwxyz234567';
  let bits = 0;
  let held = 0;
  let out = '';
  for (const byte of Buffer.from(nodeId, 'hex')) {
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 5) {
      out += alphabet[(bits >> (held - 5)) & 31];
      held -= 5;
    }
    bits &= (1 << held) - 1;
  }
  if (held > 0) out += alphabet[(bits << (5 - held)) & 31];
  return `${out}.localhost`;
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const guards = {
  '/deny': { 'x-frame-options': 'DENY' },
  '/sameorigin': { 'x-frame-options': 'SAMEORIGIN' },
  '/fa-self': { 'content-security-policy': "default-src 'self' 'unsafe-inline'; frame-ancestors 'self'" },
  '/fa-none': { 'content-security-policy': "frame-ancestors 'none'" },
  '/plain': {},
};

// The test's own host server: guarded as frameworks guard themselves. Host A's port serves the
// guarded pages; host B's front page frames each of A's, and one of its own.
function startServer() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const host = req.headers.host ?? '';
      const port = host.split(':')[1];
      const url = new URL(req.url, 'http://x');
      served.push(`${port} ${url.pathname}`);
      if (!/^(127\.0\.0\.1|localhost):\d+$/.test(host)) {
        res.writeHead(400, { 'content-type': 'text/plain' });
        res.end(`Blocking request with non-local 'Host' ${host}`);
        return;
      }
      if (req.headers.origin !== undefined && req.headers.origin !== `http://${host}`) {
        res.writeHead(403, { 'content-type': 'text/plain' });
        res.end('Origin checking failed');
        return;
      }
      const guard = guards[url.pathname];
      if (url.pathname === '/uses-number') {
        // A page whose addresses the server built from the Host it sees: by number.
        const base = `http://${host}`;
        res.writeHead(200, { 'content-type': 'text/html', 'x-frame-options': 'SAMEORIGIN', 'set-cookie': 'session=1; Path=/' });
        res.end(`<!doctype html><p id="ready">ready</p><script>
          window.tryAll = async () => {
            const image = await new Promise((resolve) => {
              const img = new Image();
              img.onload = () => resolve('loaded');
              img.onerror = () => resolve('failed');
              img.src = '${base}/camera/live.svg';
            });
            const fetched = await fetch('${base}/api/items', { credentials: 'include' })
              .then(async (r) => [r.status, (await r.json()).next], () => 'failed');
            const posted = await fetch('${base}/api/items', { method: 'POST', credentials: 'include',
              headers: { 'content-type': 'application/json' }, body: '{"a":1}' })
              .then(async (r) => [r.status, await r.text()], () => 'failed');
            return { image, fetched, posted };
          };
        </script>`);
      } else if (url.pathname === '/camera/live.svg') {
        res.writeHead(200, { 'content-type': 'image/svg+xml' });
        res.end('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>');
      } else if (url.pathname === '/api/items') {
        let body = '';
        req.on('data', (d) => { body += d; });
        req.on('end', () => {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(req.method === 'POST' ? `saved ${body}` : JSON.stringify({ next: `http://${host}/api/items?page=2` }));
        });
      } else if (guard) {
        res.writeHead(200, { 'content-type': 'text/html', ...guard });
        res.end(`<!doctype html><p id="shown">${url.pathname} of ${host}</p>`);
      } else if (url.pathname === '/' && hostB && port === String(hostB.port)) {
        const a = `http://${hostName(hostA.nodeId)}:${hostA.port}`;
        const frames = Object.keys(guards).filter((p) => p !== '/plain')
          .map((p) => `<iframe id="a${p.slice(1)}" src="${a}${p}"></iframe>`).join('');
        res.writeHead(200, { 'content-type': 'text/html' });
        res.end(`<!doctype html><title>B</title>${frames}<iframe id="own" src="/sameorigin"></iframe>`);
      } else {
        res.writeHead(200, { 'content-type': 'text/html' });
        res.end('<!doctype html><p id="front">front page</p>');
      }
    });
    servers.push(server);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// Django's default project in a folder of its own, with a sign-in form and a page behind it.
async function startDjango(root) {
  const dir = path.join(root, 'django');
  fs.mkdirSync(dir);
  execFileSync(python, ['-m', 'django', 'startproject', 'lab', dir]);
  const settings = path.join(dir, 'lab', 'settings.py');
  let text = fs.readFileSync(settings, 'utf8')
    .replace('DEBUG = True', 'DEBUG = False')
    .replace('ALLOWED_HOSTS = []', "ALLOWED_HOSTS = ['127.0.0.1', 'localhost']")
    .replace("'DIRS': [],", "'DIRS': [BASE_DIR / 'templates'],");
  text += "\nLOGIN_REDIRECT_URL = '/accounts/profile/'\n";
  fs.writeFileSync(settings, text);
  fs.writeFileSync(path.join(dir, 'lab', 'urls.py'), `
from django.contrib import admin
from django.contrib.auth import views as auth_views
from django.contrib.auth.decorators import login_required
from django.http import HttpResponse
from django.urls import path

@login_required
def profile(request):
    return HttpResponse('<p id="who">signed in as %s</p>' % request.user.username)

urlpatterns = [
    path('admin/', admin.site.urls),
    path('accounts/login/', auth_views.LoginView.as_view()),
    path('accounts/profile/', profile),
]
`);
  fs.mkdirSync(path.join(dir, 'templates', 'registration'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'templates', 'registration', 'login.html'),
    '<!doctype html><form method="post" id="login">{% csrf_token %}{{ form.as_p }}<button id="go" type="submit">Sign in</button></form>');
  const env = { ...process.env, DJANGO_SUPERUSER_PASSWORD: 'microscope-7', PYTHONDONTWRITEBYTECODE: '1' };
  execFileSync(python, ['manage.py', 'migrate', '--noinput'], { cwd: dir, env });
  execFileSync(python, ['manage.py', 'createsuperuser', '--noinput', '--username', 'operator', '--email', 'o@example.org'],
    { cwd: dir, env });
  const port = await freePort();
  const child = spawn(python, ['manage.py', 'runserver', '--noreload', `127.0.0.1:${port}`], { cwd: dir, env, stdio: ['pipe', 'pipe', 'pipe'] });
  peers.push(child);
  child.output = '';
  child.stderr.on('data', (d) => { child.output += d; });
  child.stdout.on('data', (d) => { child.output += d; });
  await waitFor(() => new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
    socket.on('error', () => resolve(false));
  }), { timeout: 60000, what: 'the Django server' });
  return { port, process: child };
}

before(async () => {
  desktop = await Desktop.start('host-servers');
  const own = await startServer();
  django = await startDjango(desktop.root);
  hostA = await startHost(peers, desktop.root, 'Guarded A', { args: ['--upstream', `127.0.0.1:${own}`] });
  hostB = await startHost(peers, desktop.root, 'Guarded B', { args: ['--upstream', `127.0.0.1:${own}`] });
  hostA.port = 8088;
  hostB.port = 8089;
  session = await desktop.session({ xdg: viewerXdg(desktop.root, 'servers-viewer') });
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  for (const s of servers) s.close();
  await desktop?.stop();
});

async function connect(host, port) {
  await session.switchTo(session.mainHandle);
  const status = await session.invoke('connect_viewer', { pairingCode: host.pairingCode, preferredPort: port });
  assert.equal(status.phase, 'connected');
  assert.equal(status.proxyUrl, `http://127.0.0.1:${port}`);
  remoteHandle = await waitFor(async () => {
    const list = await session.handles();
    return list.length === 2 && list.find((h) => h !== session.mainHandle);
  }, { timeout: 60000, what: 'the remote window' });
}

// Shows host `host` in the remote window and points its frame at `route`.
async function showInFrame(host, route) {
  await session.switchTo(session.mainHandle);
  await session.invoke('open_remote_window_for_host', { hostNodeId: host.nodeId });
  await session.switchTo(remoteHandle);
  await waitFor(() => session.inFrame(() => session.execute('return location.hostname;'))
    .then((h) => h === hostName(host.nodeId)), { timeout: 60000, what: "the host's page in the frame" });
  await session.inFrame(() => session.execute('location.assign(arguments[0]); return true;', [route]));
}

// The text of `css` in the remote frame's page at `pathname`, once it is there.
const frameText = (pathname, css) => waitFor(() => session.inFrame(() => session.execute(
  'const e = document.querySelector(arguments[1]); return location.pathname === arguments[0] && e && e.textContent;',
  [pathname, css])), { timeout: 30000, what: `${css} at ${pathname}` });

test('pages that refuse to be framed by others show in the remote window, and a page with neither header too', async () => {
  await connect(hostA, hostA.port);
  for (const route of Object.keys(guards)) {
    await showInFrame(hostA, route);
    // The server saw the number (it answers 400 to any other name) and the page shows.
    assert.equal(await frameText(route, '#shown'), `${route} of 127.0.0.1:${hostA.port}`);
  }
  await session.screenshot('host-servers-deny.png');
});

test("the host's page in the remote window uses the host's address by number", async () => {
  await showInFrame(hostA, '/uses-number');
  await frameText('/uses-number', '#ready');
  served.length = 0;
  const got = await session.inFrame(() => session.execute('return window.tryAll();'));
  assert.deepEqual(got, {
    image: 'loaded',
    fetched: [200, `http://127.0.0.1:${hostA.port}/api/items?page=2`],
    posted: [200, 'saved {"a":1}'],
  });
  // The preflight of the JSON POST was the proxy's own.
  assert.deepEqual(served.filter((s) => !s.endsWith('/favicon.ico')),
    [`${hostA.port} /camera/live.svg`, `${hostA.port} /api/items`, `${hostA.port} /api/items`]);
});

test("framed by another host's page, each of them stays refused", async () => {
  await connect(hostB, hostB.port);
  await session.switchTo(remoteHandle);
  await waitFor(() => session.inFrame(() => session.execute('return location.hostname === arguments[0] && document.title;',
    [hostName(hostB.nodeId)])).then((t) => t === 'B'), { timeout: 60000, what: "B's page in the frame" });
  // A nested frame's document, as the web view holds it: its path and what it shows.
  const nested = async (id) => {
    await session.post('/frame', { id: element(await session.element('iframe')) });
    try {
      await session.post('/frame', { id: element(await session.element(`#${id}`)) });
      return await session.execute('const e = document.getElementById("shown"); return e ? e.textContent : "";');
    } finally {
      await session.post('/frame', { id: null });
    }
  };
  // B's own page that lets itself be framed by its own shows: the frames are loaded and seen.
  assert.equal(await waitFor(() => nested('own').catch(() => '')), `/sameorigin of 127.0.0.1:${hostB.port}`);
  await sleep(2000);
  for (const id of ['adeny', 'asameorigin', 'afa-self', 'afa-none'])
    assert.equal(await nested(id).catch(() => ''), '', `A's ${id.slice(1)} page showed inside B's page`);
});

test('a Django site signs in through the remote window with its CSRF-protected form', async () => {
  const host = await startHost(peers, desktop.root, 'Django', { args: ['--upstream', `127.0.0.1:${django.port}`] });
  await connect(host, 8090);
  await showInFrame(host, '/accounts/profile/');
  // Not signed in: Django sends the frame to its sign-in form (under DENY from its middleware).
  await frameText('/accounts/login/', '#login');
  await session.inFrame(() => session.execute(`
    document.getElementById('id_username').value = 'operator';
    document.getElementById('id_password').value = 'microscope-7';
    document.getElementById('go').click();
    return true;`));
  assert.equal(await frameText('/accounts/profile/', '#who'), 'signed in as operator');
  // Kept across a reload.
  await session.inFrame(() => session.execute('location.reload(); return true;'));
  await sleep(500);
  assert.equal(await frameText('/accounts/profile/', '#who'), 'signed in as operator');
  assert.doesNotMatch(django.process.output, /Invalid HTTP_HOST|Forbidden \(CSRF/);
});
