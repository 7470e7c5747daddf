// A small WebDriver client for the real desktop program: one Xvfb display and one WebKitWebDriver
// per test file, the program started by the driver through launch-viewer.sh (which records its
// process id and exit status), each session with its own XDG folders.
import { spawn, execFile } from 'node:child_process';
import {
  mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, readdirSync, statSync, copyFileSync,
} from 'node:fs';
import { afterEach, beforeEach } from 'node:test';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);

export const viewerBinary = process.env.ZERNY_VIEWER;
export const hostSimBinary = process.env.ZERNY_HOST_SIM;
export const outputDir = process.env.ZERNY_DESKTOP_OUTPUT || path.join(tmpdir(), 'zerny-desktop-output');
const launcher = path.join(here, 'launch-viewer.sh');
const driverBinary = process.env.WEBKIT_WEBDRIVER || '/usr/bin/WebKitWebDriver';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value; generous by default, the machine is shared.
export async function waitFor(probe, { timeout = 30000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(interval);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// -noreset: the display stays up between program runs; a reset after the last client left could
// refuse the next program's connection.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let text = '';
    let errors = '';
    child.stderr.on('data', (d) => { errors += d; });
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${errors}`)), 20000);
    child.stdio[3].on('data', (d) => {
      text += d;
      if (!text.includes('\n')) return;
      clearTimeout(timer);
      resolve({ child, display: `:${text.trim()}` });
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb ended (${code}): ${errors}`)); });
  });
}

// Fresh XDG folders for one run of the program.
export function makeXdg(root, name) {
  const base = path.join(root, name);
  const xdg = {
    XDG_CONFIG_HOME: path.join(base, 'config'),
    XDG_DATA_HOME: path.join(base, 'data'),
    XDG_CACHE_HOME: path.join(base, 'cache'),
    XDG_RUNTIME_DIR: path.join(base, 'runtime'),
    HOME: path.join(base, 'home'),
  };
  for (const dir of Object.values(xdg)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  mkdirSync(path.join(xdg.HOME, 'Downloads'), { recursive: true });
  return xdg;
}

export function logPath(xdg) {
  return path.join(xdg.XDG_CONFIG_HOME, 'Zerny Viewer', 'logs', 'viewer-ui.log');
}

// The log's messages (time stamps removed).
export function logLines(xdg) {
  const file = logPath(xdg);
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => l.replace(/^\[unix\.\d+\.\d{3}\] /, ''));
}

// What a failed test leaves for the one who reads its report: the driver's output (the program's
// own standard output and error with it), every program log written during the test and what each
// peer said, under <output>/failed/<file>-<test>/, whose path the report prints.
const desktops = new Set();
const peerProcesses = [];
export function keepPeerOutput(child) {
  child.startedAt = Date.now();
  child.on('exit', () => { child.endedAt = Date.now(); });
  peerProcesses.push(child);
}
let testStartedAt = 0;
beforeEach(() => { testStartedAt = Date.now(); });
afterEach((t) => {
  if (t.passed) return;
  const slug = (text) => text.replace(/[^\p{L}\p{N}._-]+/gu, '-').slice(0, 80);
  const file = path.basename(process.argv[1] || 'desktop', '.test.mjs');
  const dir = path.join(outputDir, 'failed', `${slug(file)}-${slug(t.name)}`);
  mkdirSync(dir, { recursive: true });
  for (const desktop of desktops) {
    writeFileSync(path.join(dir, 'driver.log'), desktop.driverLog || '');
    for (const folder of existsSync(desktop.root) ? readdirSync(desktop.root) : []) {
      const logs = path.join(desktop.root, folder, 'config', 'Zerny Viewer', 'logs');
      if (!existsSync(logs)) continue;
      for (const name of readdirSync(logs)) {
        const from = path.join(logs, name);
        if (statSync(from).mtimeMs >= testStartedAt - 1000) copyFileSync(from, path.join(dir, `${folder}-${name}`));
      }
    }
  }
  peerProcesses.filter((p) => !p.endedAt || p.endedAt >= testStartedAt).forEach((p, i) => {
    writeFileSync(path.join(dir, `peer-${i + 1}-${path.basename(p.spawnfile)}.log`),
      `${p.spawnargs.join(' ')}\n--- standard output\n${p.output || ''}\n--- standard error\n${p.errors || ''}`);
  });
  console.error(`the failed run's logs are kept in ${dir}`);
});

const shellQuote = (s) => `'${String(s).replace(/'/g, `'\\''`)}'`;

// Running, not ended (an ended child that its parent has not collected yet counts as ended).
export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

export class Desktop {
  // `windowManager`: run openbox on the display (maximize, window states); without one the windows
  // stay exactly where and as large as the program puts them.
  static async start(name, { windowManager = false } = {}) {
    const desktop = new Desktop();
    desktop.root = mkdtempSync(path.join(tmpdir(), `zerny-desktop-${name}-`));
    desktops.add(desktop);
    desktop.runDir = path.join(desktop.root, 'run');
    mkdirSync(desktop.runDir);
    const xvfb = await startXvfb();
    desktop.xvfb = xvfb.child;
    desktop.display = xvfb.display;
    if (windowManager) {
      desktop.windowManager = spawn('openbox', ['--sm-disable'], {
        env: { ...process.env, DISPLAY: desktop.display }, stdio: 'ignore',
      });
      await waitFor(async () => (await run('xprop', ['-root', '-display', desktop.display, '_NET_SUPPORTING_WM_CHECK'])).stdout.includes('window id'),
        { timeout: 20000, what: 'the window manager' });
    }
    desktop.port = await freePort();
    desktop.env = {
      ...process.env,
      DISPLAY: desktop.display,
      NO_AT_BRIDGE: '1',
      ZERNY_TEST_RUN_DIR: desktop.runDir,
      ZERNY_VIEWER: viewerBinary,
    };
    await desktop.startDriver();
    mkdirSync(outputDir, { recursive: true });
    return desktop;
  }

  async startDriver() {
    this.driverLog = '';
    this.driver = spawn(driverBinary, [`--port=${this.port}`, '--host=local'], {
      env: this.env, detached: true, stdio: ['ignore', 'pipe', 'pipe'],
    });
    const keep = (d) => { this.driverLog += d; if (this.driverLog.length > 200000) this.driverLog = this.driverLog.slice(-100000); };
    this.driver.stdout.on('data', keep);
    this.driver.stderr.on('data', keep);
    await waitFor(async () => (await fetch(`http://127.0.0.1:${this.port}/status`)).ok, {
      timeout: 20000, what: 'WebKitWebDriver',
    });
  }

  stopDriver() {
    try { process.kill(-this.driver.pid, 'SIGTERM'); } catch { /* already gone */ }
  }

  // Starts the program under the driver with fresh XDG folders (or the given ones). A driver that
  // does not answer is replaced once, and what it said goes to standard error.
  async session(options = {}) {
    try {
      return await this.startSession(options);
    } catch (error) {
      if (!error.driverStuck) throw error;
      console.error(`retrying with a new driver: ${error.message}`);
      this.stopDriver();
      // A program left running by the stuck session would take the next one's start for a second start.
      const pidFile = path.join(this.runDir, 'viewer.pid');
      if (existsSync(pidFile) && !existsSync(path.join(this.runDir, 'viewer.status'))) {
        try { process.kill(this.viewerPid(), 'SIGTERM'); } catch { /* gone */ }
        await this.viewerStatus().catch(() => {});
      }
      await sleep(500);
      this.port = await freePort();
      await this.startDriver();
      return this.startSession(options);
    }
  }

  async startSession({ xdg, args = [], name = 'session' } = {}) {
    const folders = xdg || makeXdg(this.root, `${name}-${Date.now()}`);
    const lines = Object.entries(folders).map(([k, v]) => `export ${k}=${shellQuote(v)}`);
    writeFileSync(path.join(this.runDir, 'session.env'), lines.join('\n') + '\n');
    rmSync(path.join(this.runDir, 'viewer.status'), { force: true });
    rmSync(path.join(this.runDir, 'viewer.pid'), { force: true });
    const body = {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: launcher, args: ['--automation', ...args] } },
      },
    };
    let reply;
    try {
      reply = await fetch(`http://127.0.0.1:${this.port}/session`, {
        method: 'POST', body: JSON.stringify(body), headers: { 'content-type': 'application/json' },
        signal: AbortSignal.timeout(60000),
      });
    } catch (error) {
      const status = path.join(this.runDir, 'viewer.status');
      const ended = existsSync(status) ? `the program ended with ${readFileSync(status, 'utf8').trim()}` : 'the program is running';
      const stuck = new Error(`POST /session failed (${error.name}); ${ended}; driver output:\n${this.driverLog.slice(-6000)}`);
      stuck.driverStuck = true;
      throw stuck;
    }
    const answer = await reply.json();
    if (!reply.ok) throw new Error(`session not created: ${JSON.stringify(answer)}\n${this.driverLog.slice(-4000)}`);
    const session = new Session(this, answer.value.sessionId, folders, answer.value.capabilities);
    session.mainHandle = await session.get('/window');
    return session;
  }

  // The program's exit status once it has ended (recorded by launch-viewer.sh).
  async viewerStatus({ timeout = 30000 } = {}) {
    const file = path.join(this.runDir, 'viewer.status');
    await waitFor(() => existsSync(file) && readFileSync(file, 'utf8').trim() !== '', { timeout, what: 'the program to end' });
    return Number(readFileSync(file, 'utf8').trim());
  }

  viewerPid() {
    return Number(readFileSync(path.join(this.runDir, 'viewer.pid'), 'utf8').trim());
  }

  // The program's WebKit processes whose name begins `kind` (all when none is given): process id,
  // resident size, start time. The kernel keeps 15 characters of a name: 'WebKitWebProces' for the
  // web processes, 'WebKitNetworkPr' for the network process.
  webkitProcesses(kind = 'WebKit') {
    const viewer = this.viewerPid();
    const found = [];
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      let stat;
      try { stat = readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
      const close = stat.lastIndexOf(')');
      const command = stat.slice(stat.indexOf('(') + 1, close);
      const fields = stat.slice(close + 2).split(' ');
      if (Number(fields[1]) !== viewer || !command.startsWith(kind)) continue;
      found.push({ pid: Number(name), rssBytes: Number(fields[21]) * 4096, started: Number(fields[19]) });
    }
    return found;
  }

  // The remote window's web processes, oldest first: all but the main window's, which started first.
  remoteWebProcesses() {
    return this.webkitProcesses('WebKitWebProces').sort((a, b) => a.started - b.started).slice(1).map((p) => p.pid);
  }

  // Runs the program directly (a second start, a start without display), waiting for it to end.
  runViewer(args, { env = {}, xdg, timeout = 60000 } = {}) {
    return new Promise((resolve) => {
      const child = spawn(viewerBinary, args, { env: { ...this.env, ...xdg, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => { stdout += d; });
      child.stderr.on('data', (d) => { stderr += d; });
      const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
      child.on('exit', (status, signal) => { clearTimeout(timer); resolve({ status, signal, stdout, stderr }); });
    });
  }

  // Starts the program directly and leaves it running; the caller ends it.
  spawnViewer(args, { env = {}, xdg } = {}) {
    const child = spawn(viewerBinary, args, { env: { ...this.env, ...xdg, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    child.output = '';
    child.stdout.on('data', (d) => { child.output += d; });
    child.stderr.on('data', (d) => { child.output += d; });
    child.ended = new Promise((resolve) => child.on('exit', (status, signal) => resolve({ status, signal })));
    return child;
  }

  // Top-level X windows of the display: id, title, geometry, mapped or not.
  async xWindows() {
    // The whole tree: a window manager puts the program's windows inside frames of its own. A window
    // destroyed while the tree is walked makes xwininfo fail with BadWindow: walk it again.
    let stdout;
    for (let attempt = 1; ; ++attempt) {
      try {
        ({ stdout } = await run('xwininfo', ['-root', '-tree', '-display', this.display]));
        break;
      } catch (error) {
        if (attempt >= 5) throw error;
        await sleep(100);
      }
    }
    const windows = [];
    for (const line of stdout.split('\n')) {
      const m = line.match(/^\s+(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/);
      if (m) windows.push({ id: m[1], title: m[2], width: +m[3], height: +m[4], x: +m[5], y: +m[6] });
    }
    return windows;
  }

  // Answers a script dialog (an X window whose title names a host's page) with keys, as a user at
  // the keyboard does: the dialog is made the active window, the keys are typed, and the dialog must
  // go. Under load the keys have missed a dialog that was just activated (another window had the
  // focus again by then), leaving its page frozen: the dialog is activated and the keys typed
  // again, a few times at most.
  async answerScriptDialog(dialog, keys) {
    const env = { ...process.env, DISPLAY: this.display };
    const id = String(Number(dialog.id));
    const open = async () => (await this.xWindows()).some((w) => w.id === dialog.id);
    for (let attempt = 1; attempt <= 4; ++attempt) {
      await run('xdotool', ['windowactivate', '--sync', id], { env });
      await sleep(150);
      const { stdout: active } = await run('xdotool', ['getactivewindow'], { env });
      if (active.trim() !== id) continue;
      await run('xdotool', ['key', '--clearmodifiers', ...keys], { env });
      try {
        await waitFor(async () => !(await open()), { timeout: 3000, what: 'the dialog to close' });
        return dialog;
      } catch (error) {
        if (!(await open())) return dialog;
      }
    }
    throw new Error(`the dialog "${dialog.title}" did not close after its keys ${keys.join(' ')}`);
  }

  async xWindowInfo(id) {
    const { stdout: info } = await run('xwininfo', ['-id', id, '-display', this.display]);
    const { stdout: props } = await run('xprop', ['-id', id, '-display', this.display]);
    return { viewable: /Map State: IsViewable/.test(info), props };
  }

  // The system's close request for the top-level window with that title.
  async requestClose(title) {
    const window = (await this.xWindows()).find((w) => w.title === title);
    if (!window) throw new Error(`no window titled ${title}`);
    await run(process.env.ZERNY_X11_CLOSE, [window.id], { env: { ...this.env } });
  }

  async isViewable(title) {
    const window = (await this.xWindows()).find((w) => w.title === title);
    return Boolean(window) && (await this.xWindowInfo(window.id)).viewable;
  }

  // What the X server shows of a window (not WebKit's own snapshot), as a PNG file in the output folder.
  async xCapture(id, file) {
    const target = path.join(outputDir, file);
    await run('import', ['-display', this.display, '-window', id, target]);
    return target;
  }

  // Keys typed into the X window, as a user at the keyboard does: it is made the active window first.
  async xKeys(id, keys) {
    const env = { ...process.env, DISPLAY: this.display };
    await run('xdotool', ['windowactivate', '--sync', String(Number(id))], { env });
    await run('xdotool', ['key', '--clearmodifiers', ...keys], { env });
  }

  // A click of `button` (1 left, 2 middle, 3 right) at (x, y) inside the X window, through XTest.
  async xClick(id, button, { x = 8, y = 8 } = {}) {
    await run('xdotool', ['mousemove', '--window', id, String(x), String(y), 'click', String(button)], { env: this.env });
  }

  // Override-redirect windows on the screen (menus, tooltips): id and geometry of the mapped ones.
  async xPopups() {
    const { stdout } = await run('xwininfo', ['-root', '-children', '-display', this.display]);
    const popups = [];
    for (const line of stdout.split('\n')) {
      const m = line.match(/^\s+(0x[0-9a-f]+) .*: \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/);
      if (!m) continue;
      try {
        const { stdout: info } = await run('xwininfo', ['-id', m[1], '-display', this.display]);
        if (/Map State: IsViewable/.test(info) && /Override Redirect State: yes/.test(info))
          popups.push({ id: m[1], width: +m[2], height: +m[3], x: +m[4], y: +m[5] });
      } catch { /* gone while listed */ }
    }
    return popups;
  }

  // Calls a method of the program on the session bus (the tray's StatusNotifier item and menu).
  async busCall(objectPath, method, args = []) {
    const { stdout: owner } = await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/',
      '--method', 'org.freedesktop.DBus.GetNameOwner', 'io.zerny.Viewer'], { env: this.env });
    const name = owner.replace(/[(',)\s]/g, '');
    const { stdout } = await run('gdbus', ['call', '--session', '--dest', name, '--object-path', objectPath,
      '--method', method, ...args], { env: this.env });
    return stdout;
  }

  async stop() {
    this.stopDriver();
    try { this.windowManager?.kill('SIGTERM'); } catch { /* already gone */ }
    try { this.xvfb.kill('SIGTERM'); } catch { /* already gone */ }
    await sleep(200);
  }
}

// How many pixels of two images of one size differ by more than `fuzz`.
export async function imageDifference(a, b, { fuzz = '10%' } = {}) {
  try {
    const { stderr } = await run('compare', ['-metric', 'AE', '-fuzz', fuzz, a, b, 'null:']);
    return Number.parseFloat(stderr);
  } catch (error) {
    // compare ends with 1 when the images differ, and says how much on standard error.
    if (error.code === 1) return Number.parseFloat(error.stderr);
    throw error;
  }
}

// The colour at (x, y) of an image as "rrggbb".
export async function pixelColour(file, x, y) {
  const { stdout } = await run('convert', [file, '-format', `%[hex:p{${x},${y}}]`, 'info:-']);
  return stdout.trim().toLowerCase().slice(0, 6);
}

// The share (0 to 1) of an image's pixels that have one of `colours` ("#rrggbb"), within `fuzz`.
export async function colourShare(file, colours, { fuzz = '3%' } = {}) {
  const marker = '#ff00fe';
  const marks = colours.flatMap((c) => ['-fill', marker, '-opaque', c]);
  const { stdout } = await run('convert', [file, '-alpha', 'off', '-fuzz', fuzz, ...marks, '-fuzz', '0',
    '-fill', 'black', '+opaque', marker, '-fill', 'white', '-opaque', marker, '-colorspace', 'gray',
    '-format', '%[fx:mean]', 'info:-']);
  return Number.parseFloat(stdout);
}

export class Session {
  constructor(desktop, id, xdg, capabilities) {
    this.desktop = desktop;
    this.id = id;
    this.xdg = xdg;
    this.capabilities = capabilities;
  }

  async request(method, route, body) {
    const reply = await fetch(`http://127.0.0.1:${this.desktop.port}/session/${this.id}${route}`, {
      method, headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    const answer = await reply.json();
    if (!reply.ok) {
      const error = new Error(answer.value?.message || JSON.stringify(answer));
      error.webdriver = answer.value?.error;
      throw error;
    }
    return answer.value;
  }
  get(route) { return this.request('GET', route); }
  post(route, body = {}) { return this.request('POST', route, body); }

  // Runs `script` (a function body) in the current window's page; a returned promise is awaited.
  execute(script, args = []) { return this.post('/execute/sync', { script, args }); }
  invoke(command, args = {}) {
    return this.execute('return window.__ZERNY__.invoke(arguments[0], arguments[1]);', [command, args]);
  }
  // The rejection text of a call, or null when it resolves.
  async invokeError(command, args = {}) {
    return this.execute(
      'return window.__ZERNY__.invoke(arguments[0], arguments[1]).then(() => null, (e) => String(e && e.message !== undefined ? e.message : e));',
      [command, args]);
  }
  handles() { return this.get('/window/handles'); }
  // Answers the keep-in-recent prompt of the remote page in window `handle` with a name, and waits
  // until the program has saved the name (asked from the main window).
  async keepInRecent(handle, name) {
    await this.switchTo(handle);
    await waitFor(() => this.execute('return !document.getElementById("confirm-modal").hidden && document.getElementById("confirm-modal-title").textContent;')
      .then((t) => t === '添加到最近连接？'), { timeout: 60000, what: 'the recent-list prompt' });
    await this.execute('document.getElementById("confirm-modal-input").value = arguments[0];'
      + 'document.getElementById("confirm-modal-confirm").click(); return true;', [name]);
    await waitFor(async () => {
      await this.switchTo(this.mainHandle);
      return (await this.invoke('get_viewer_preferences')).recentConnections.some((r) => r.displayName === name);
    }, { what: `the name ${name} saved` });
  }
  async element(css) {
    return Object.values(await this.post('/element', { using: 'css selector', value: css }))[0];
  }
  // A double click with the left button in the middle of the element.
  async doubleClick(css) {
    const origin = { 'element-6066-11e4-a52e-4f735466cecf': await this.element(css) };
    const press = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
    await this.post('/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', origin, x: 0, y: 0 }, ...press, ...press] }],
    });
    await this.request('DELETE', '/actions');
  }
  // A slow click: the left button pressed in the middle of the element and released after `hold`
  // ms, long enough for the pages' status polls (every 1200 ms) to run while it is down.
  async press(css, { hold = 2500 } = {}) {
    const origin = { 'element-6066-11e4-a52e-4f735466cecf': await this.element(css) };
    await this.post('/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', origin, x: 0, y: 0 }, { type: 'pointerDown', button: 0 },
          { type: 'pause', duration: hold }, { type: 'pointerUp', button: 0 }] }],
    });
    await this.request('DELETE', '/actions');
  }
  switchTo(handle) { return this.post('/window', { handle }); }
  // Runs `work` inside the current window's frame (the host's page in the remote window) and
  // returns to the top document afterwards, whatever `work` does.
  async inFrame(work) {
    await this.post('/frame', { id: { 'element-6066-11e4-a52e-4f735466cecf': await this.element('iframe') } });
    try {
      return await work();
    } finally {
      await this.post('/frame', { id: null });
    }
  }
  rect() { return this.get('/window/rect'); }
  // WebKit takes the picture at the view's next presentation update, and a page that changes
  // nothing has none (the screenshot then never comes): a 1-px, all but transparent mark in the
  // corner moves for two seconds first.
  async screenshot(file) {
    await this.execute(`
      const mark = document.createElement('div');
      mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:rgba(0,0,0,0.01)';
      document.documentElement.append(mark);
      let moves = 0;
      const timer = setInterval(() => {
        mark.style.left = \`\${moves % 2}px\`;
        if (++moves >= 40) { clearInterval(timer); mark.remove(); }
      }, 50);
      return true;`).catch(() => {});
    const data = Buffer.from(await this.get('/screenshot'), 'base64');
    const target = path.join(outputDir, file);
    writeFileSync(target, data);
    return target;
  }
  logLines() { return logLines(this.xdg); }
  async end() {
    try { await this.request('DELETE', ''); } catch { /* the program may have ended already */ }
  }
}
