// Downloads in the real program: a download started from the host's page inside the remote window
// is fetched by the program into the user's Downloads folder, the panel of the remote page shows
// each state (progressing, completed, failed, cancelled), and a download that is not on a host
// download route is saved by the web view itself under a unique name in the same folder: whole,
// never through a link planted there, and nothing of it left behind when it fails or the program
// quits in the middle of it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { execFile, spawnSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';

import { Desktop, waitFor } from './webdriver.mjs';
import { startHost, viewerXdg } from './peers.mjs';

let desktop;
let host;
let session;
let remoteHandle;
let downloads;
const peers = [];
// An address outside this machine, as the web view sees it (a host's page reaches no other port
// here): the test's network namespace gives its loopback interface one more address from a
// documentation range.
const outsideAddress = '192.0.2.10';

// A locale that writes numbers with a decimal comma, compiled into `root`: GTK adopts the user's
// locale, and the sizes the panel shows must keep their point under it.
async function commaDecimalLocale(root) {
  const dir = path.join(root, 'locale');
  mkdirSync(dir);
  await new Promise((resolve, reject) => {
    execFile('localedef', ['-i', 'de_DE', '-f', 'UTF-8', path.join(dir, 'de_DE.UTF-8')], (error, stdout, stderr) => {
      if (error) reject(new Error(`localedef failed: ${stderr}`));
      else resolve();
    });
  });
  return { LOCPATH: dir, LANG: 'de_DE.UTF-8', LC_ALL: 'de_DE.UTF-8' };
}

before(async () => {
  const added = spawnSync('ip', ['addr', 'add', `${outsideAddress}/32`, 'dev', 'lo']);
  assert.equal(added.status, 0, `cannot give the loopback interface ${outsideAddress}: ${added.stderr}`);
  desktop = await Desktop.start('downloads', { windowManager: true });
  host = await startHost(peers, desktop.root, 'Download microscope');
  const xdg = viewerXdg(desktop.root, 'downloads-viewer');
  downloads = path.join(xdg.HOME, 'Downloads');
  // The whole journey runs under the comma locale; session.env exports these beside the folders.
  session = await desktop.session({ xdg: { ...xdg, ...(await commaDecimalLocale(desktop.root)) }, args: [host.link] });
  const handles = await waitFor(async () => {
    const list = await session.handles();
    return list.length === 2 && list;
  }, { timeout: 90000, what: 'the remote window' });
  remoteHandle = handles.find((h) => h !== session.mainHandle);
  await session.switchTo(remoteHandle);
  await waitFor(() => inFrame(() => session.execute('return document.title;')).then((t) => t === 'Microscope - Zerny host simulator'),
    { timeout: 60000, what: "the host's page in the frame" });
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

const inFrame = (work) => session.inFrame(work);

// Clicks a link of the host's page (added by the test when `href` is not on the page).
const clickInHostPage = (href, download) => inFrame(() => session.execute(`
  let a = [...document.querySelectorAll('a')].find((x) => x.getAttribute('href') === arguments[0]);
  if (!a) { a = document.createElement('a'); a.href = arguments[0]; a.textContent = 'test link'; document.body.append(a); }
  if (arguments[1]) a.download = arguments[1];
  a.click();
  return true;`, [href, download || null]));

// The panel's records as the page holds them, newest first.
const records = () => session.execute(`return [...document.querySelectorAll('#download-list .download-item')].map((e) => ({
  state: [...e.classList].find((c) => c.startsWith('is-')),
  name: e.querySelector('.download-filename')?.textContent,
  status: e.querySelector('.download-status')?.textContent,
  size: e.querySelector('.download-size')?.textContent,
  error: e.querySelector('.download-error')?.textContent || null }));`);

const waitForRecord = (name, state, what) => waitFor(async () => {
  const found = (await records()).find((r) => r.name === name && r.state === state);
  return found || false;
}, { timeout: 60000, what });

test('a download from the host page lands in Downloads and the panel shows it completed', async () => {
  await clickInHostPage('/downloads/tasks/1/file?size=1048576&name=scan-001.tif');
  const record = await waitForRecord('scan-001.tif', 'is-completed', 'the completed scan in the panel');
  assert.equal(record.status, '已完成');
  assert.equal(record.size, '1.00 MB / 1.00 MB');
  const file = path.join(downloads, 'scan-001.tif');
  assert.equal(statSync(file).size, 1048576);
  assert.equal(await session.execute('return document.getElementById("download-panel").hidden;'), false);
  assert.deepEqual(readdirSync(downloads).filter((f) => f.endsWith('.part')), []);
  await session.screenshot('downloads-completed.png');
});

test('a taken name, a refused download and a cancel mid-way each show in the panel', async () => {
  // The same file again: the first copy stays, the second gets the numbered name.
  await clickInHostPage('/downloads/tasks/1/file?size=1048576&name=scan-001.tif&again=1');
  await waitFor(() => existsSync(path.join(downloads, 'scan-001 (1).tif')), { timeout: 60000, what: 'scan-001 (1).tif' });

  // A link marked as a download: the error reply is then fetched as a file, not shown in the frame.
  await clickInHostPage('/snapshots/404?status=404', 'missing.png');
  const failed = await waitForRecord('missing.png', 'is-failed', 'the failed download');
  assert.equal(failed.error, '下载请求失败：HTTP 404 Not Found');

  await clickInHostPage(`/downloads/tasks/9/file?size=${2 ** 36}&name=huge.bin`);
  const running = await waitFor(async () => {
    const r = (await records()).find((x) => x.name === 'huge.bin' && x.state === 'is-progressing');
    return r && /^下载中 \d+%$/.test(r.status) && r.size !== '-' && r;
  }, { timeout: 60000, what: 'the huge download in progress' });
  assert.match(running.size, / \/ 64\.00 GB$/);
  await session.screenshot('downloads-progressing.png');
  // A slow press, with progress reports (each a redraw of the record) arriving while it is down. The
  // link's keep-in-recent dialog, still open over the window, is answered first (and the panel,
  // which that click elsewhere hides, shown again).
  await session.execute(`
    if (!document.getElementById('confirm-modal').hidden) document.getElementById('confirm-modal-confirm').click();
    if (document.getElementById('download-panel').hidden) document.getElementById('btn-downloads').click();
    return true;`);
  await session.press('.download-item.is-progressing .download-cancel');
  const cancelled = await waitForRecord('huge.bin', 'is-cancelled', 'the cancelled download (a held press on 取消 was lost?)');
  assert.equal(cancelled.status, '已取消');
  assert.deepEqual(readdirSync(downloads).filter((f) => f.startsWith('huge')), []);
  await session.screenshot('downloads-states.png');
});

test('a download off the host routes is saved by the web view under a unique name', async () => {
  writeFileSync(path.join(downloads, 'notes.txt'), 'already here');
  await inFrame(() => session.execute(`
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['twelve bytes'], { type: 'text/plain' }));
    a.download = 'notes.txt';
    document.body.append(a);
    a.click();
    return true;`));
  const record = await waitForRecord('notes (1).txt', 'is-completed', 'the web view download completed');
  assert.equal(record.size, '12 B');
  assert.equal(statSync(path.join(downloads, 'notes (1).txt')).size, 12);
  await session.screenshot('downloads-webview.png');
});

test('a size the program writes keeps its decimal point under the comma locale', async () => {
  // The web view's own downloads show the program's size text (the page formats only sizes it is
  // given in bytes), so 1536 bytes must read "1.50 KB", not "1,50 KB".
  await inFrame(() => session.execute(`
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['x'.repeat(1536)], { type: 'text/plain' }));
    a.download = 'sizes.txt';
    document.body.append(a);
    a.click();
    return true;`));
  const record = await waitForRecord('sizes.txt', 'is-completed', 'the web view download of 1536 bytes completed');
  assert.equal(record.size, '1.50 KB');
  assert.equal(statSync(path.join(downloads, 'sizes.txt')).size, 1536);
});

// Every entry under Downloads, folders included, hidden ones too, as paths relative to it.
function downloadsTree(dir = downloads, prefix = '') {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const name = prefix + entry.name;
    out.push(name);
    if (entry.isDirectory()) out.push(...downloadsTree(path.join(dir, entry.name), `${name}/`));
  }
  return out;
}
const webViewLeftovers = () => downloadsTree().filter((f) => f.includes('.wkdownload') || f.startsWith('.'));

// The host simulator's /exports/ routes are no download routes: the web view saves those itself.
test('a web-view download never writes through a link planted beside its name', async () => {
  const outside = path.join(path.dirname(downloads), 'outside');
  mkdirSync(outside, { recursive: true });
  writeFileSync(path.join(outside, 'victim'), 'the victim stays as it is');
  symlinkSync('../outside/victim', path.join(downloads, 'planted.txt.wkdownload'));
  await clickInHostPage('/exports/planted.txt?size=4096');
  const record = await waitFor(async () => (await records()).find((r) => r.name?.startsWith('planted') && r.state !== 'is-progressing'),
    { timeout: 60000, what: 'the planted download to end' });
  assert.equal(readFileSync(path.join(outside, 'victim'), 'utf8'), 'the victim stays as it is');
  assert.equal(record.state, 'is-completed');
  assert.equal(record.name, 'planted (1).txt', 'a name whose web-view companion exists is taken');
  assert.equal(statSync(path.join(downloads, 'planted (1).txt')).size, 4096);
  assert.ok(lstatSync(path.join(downloads, 'planted.txt.wkdownload')).isSymbolicLink());
  assert.deepEqual(webViewLeftovers(), ['planted.txt.wkdownload']);
});

test('a web-view download with a name of 250 bytes is saved under a shortened name', async () => {
  const name = `${'a'.repeat(246)}.bin`;
  await clickInHostPage(`/exports/long.bin?size=2048&name=${name}`);
  const record = await waitFor(async () => (await records()).find((r) => r.name?.startsWith('aaaa') && r.state !== 'is-progressing'),
    { timeout: 60000, what: 'the long-named download to end' });
  assert.equal(record.state, 'is-completed', `${record.status} ${record.error}`);
  assert.ok(record.name.endsWith('.bin') && Buffer.byteLength(record.name) < 250, record.name);
  assert.equal(statSync(path.join(downloads, record.name)).size, 2048);
});

test('a web-view download shorter than its declared length fails and leaves no file', async () => {
  await clickInHostPage('/exports/short.bin?size=1000&cut=500');
  const record = await waitFor(async () => (await records()).find((r) => r.name === 'short.bin' && r.state !== 'is-progressing'),
    { timeout: 60000, what: 'the short download to end' });
  assert.equal(record.state, 'is-failed');
  assert.equal(record.error, '下载失败');
  assert.deepEqual(downloadsTree().filter((f) => f.includes('short')), []);
});

// A site outside that breaks a download off with a reset, which WebKit reports as a failure.
test('a web-view download that fails shows "下载失败" with its name', async () => {
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': '100000',
      'Content-Disposition': 'attachment; filename="broken.bin"' });
    response.write(Buffer.alloc(30000, 7), () => setTimeout(() => request.socket.resetAndDestroy(), 200));
  });
  await new Promise((resolve) => server.listen(0, outsideAddress, resolve));
  try {
    await clickInHostPage(`http://${outsideAddress}:${server.address().port}/files/broken.bin`);
    const record = await waitFor(async () => (await records()).find((r) => r.name === 'broken.bin' && r.state !== 'is-progressing'),
      { timeout: 60000, what: 'the broken download to end' });
    assert.equal(record.state, 'is-failed');
    assert.equal(record.error, '下载失败');
    assert.deepEqual(downloadsTree().filter((f) => f.includes('broken')), []);
    assert.deepEqual(webViewLeftovers(), ['planted.txt.wkdownload']);
  } finally {
    server.close();
  }
});

// Last: it ends the program.
test('quitting during a web-view download leaves nothing of it behind', async () => {
  await clickInHostPage(`/exports/endless.bin?size=${2 ** 40}`);
  await waitFor(() => downloadsTree().some((f) => f.includes('endless') && statSync(path.join(downloads, f)).size > 0),
    { timeout: 60000, what: 'the endless download to write' });
  const menu = '/org/ayatana/NotificationItem/zerny_viewer/Menu';
  const layout = await desktop.busCall(menu, 'com.canonical.dbusmenu.GetLayout', ['--', '0', '-1', '@as []']);
  const quitId = [...layout.matchAll(/\((\d+), \{([^}]*)\}/g)].find((m) => m[2].includes("'label': <'退出'>"))[1];
  await desktop.busCall(menu, 'com.canonical.dbusmenu.Event', ['--', quitId, 'clicked', '<0>', '0']);
  assert.equal(await desktop.viewerStatus(), 0);
  session = null;
  assert.deepEqual(downloadsTree().filter((f) => f.includes('endless')), []);
  assert.deepEqual(webViewLeftovers(), ['planted.txt.wkdownload']);
});
