// Ending the real program from outside in the middle of a web-view download: SIGTERM and SIGINT end
// it as the tray's 退出 does (every host disconnected, the download cancelled and its folder removed,
// status 0); SIGKILL cannot be caught, and the next start removes the staging folder it left (known
// by the mark the program made in it), and nothing else in Downloads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { Desktop, logLines, waitFor } from './webdriver.mjs';
import { startHost, viewerXdg } from './peers.mjs';

let desktop;
let host;
const peers = [];

before(async () => {
  desktop = await Desktop.start('signals');
  host = await startHost(peers, desktop.root, 'Signal microscope');
});
after(async () => {
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

// Every entry under `dir`, folders included, hidden ones too, as paths relative to it.
function tree(dir, prefix = '') {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const name = prefix + entry.name;
    out.push(name);
    if (entry.isDirectory()) out.push(...tree(path.join(dir, entry.name), `${name}/`));
  }
  return out;
}

// The program connected to the host with its remote window showing the host's page.
async function startConnected(xdg) {
  const session = await desktop.session({ xdg, args: [host.link] });
  const remote = await waitFor(async () => {
    const list = await session.handles();
    return list.length === 2 && list.find((h) => h !== session.mainHandle);
  }, { timeout: 90000, what: 'the remote window' });
  await session.switchTo(remote);
  const frame = async () => Object.values(await session.post('/element', { using: 'css selector', value: 'iframe' }))[0];
  session.inFrame = async (work) => {
    await session.post('/frame', { id: { 'element-6066-11e4-a52e-4f735466cecf': await frame() } });
    try {
      return await work();
    } finally {
      await session.post('/frame', { id: null });
    }
  };
  await waitFor(() => session.inFrame(() => session.execute('return document.title;')).then((t) => t === 'Microscope - Zerny host simulator'),
    { timeout: 60000, what: "the host's page in the frame" });
  return session;
}

// Starts a download that never ends (not on a host download route: the web view writes it) and
// waits until its bytes reach the disk; the path of what it writes, relative to Downloads.
async function startEndlessDownload(session, downloads) {
  await session.inFrame(() => session.execute(`
    const a = document.createElement('a');
    a.href = '/exports/endless.bin?size=${2 ** 40}';
    document.body.append(a);
    a.click();
    return true;`));
  return waitFor(() => tree(downloads).find((f) => f.includes('endless') && statSync(path.join(downloads, f)).size > 0),
    { timeout: 60000, what: 'the endless download to write' });
}

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} during a web-view download ends the program as 退出 does`, async () => {
    const xdg = viewerXdg(desktop.root, `viewer-${signal}`);
    const downloads = path.join(xdg.HOME, 'Downloads');
    const session = await startConnected(xdg);
    let writing;
    try {
      writing = await startEndlessDownload(session, downloads);
      assert.match(writing, /^\.zerny-download-[A-Za-z0-9]{6}\/endless\.bin/);

      // A second start hands its command line over and leaves the running copy's download alone.
      const second = await desktop.runViewer([], { xdg });
      assert.equal(second.status, 0, second.stderr);
      const size = statSync(path.join(downloads, writing)).size;
      await waitFor(() => existsSync(path.join(downloads, writing)) && statSync(path.join(downloads, writing)).size > size,
        { timeout: 60000, what: 'the download to go on after the second start' });

      process.kill(desktop.viewerPid(), signal);
      assert.equal(await desktop.viewerStatus(), 0);
    } finally {
      await session.end();
    }
    assert.deepEqual(tree(downloads), [], `left in Downloads by the download that wrote ${writing}`);
    assert.ok(logLines(xdg).includes('disconnect_all count=1'), logLines(xdg).join('\n'));
  });
}

test('after SIGKILL during a web-view download the next start removes the folder it left, and nothing else', async () => {
  const xdg = viewerXdg(desktop.root, 'viewer-killed');
  const downloads = path.join(xdg.HOME, 'Downloads');
  const session = await startConnected(xdg);
  let writing;
  try {
    writing = await startEndlessDownload(session, downloads);
    process.kill(desktop.viewerPid(), 'SIGKILL');
    assert.equal(await desktop.viewerStatus(), 128 + 9);
  } finally {
    await session.end();
  }
  const left = writing.split('/')[0];
  assert.ok(existsSync(path.join(downloads, left)), 'the killed program left its folder');

  // Beside it, what is not a leftover of the program: a link named like one, and the user's files,
  // some of them in folders named as the program names its own.
  const outside = path.join(xdg.HOME, 'outside');
  mkdirSync(outside);
  writeFileSync(path.join(outside, 'victim'), 'stays');
  symlinkSync(outside, path.join(downloads, '.zerny-download-linked'));
  writeFileSync(path.join(downloads, 'notes.txt'), 'mine');
  const users = {};
  for (const name of ['.zerny-download-backup', '.zerny-download-Photos']) {
    mkdirSync(path.join(downloads, name, '2025'), { recursive: true });
    for (const file of ['holiday.jpg', '2025/report.pdf']) {
      writeFileSync(path.join(downloads, name, file), `${name}/${file}`);
      users[`${name}/${file}`] = `${name}/${file}`;
    }
  }
  const kept = ['.zerny-download-Photos', '.zerny-download-Photos/2025', '.zerny-download-Photos/2025/report.pdf',
    '.zerny-download-Photos/holiday.jpg', '.zerny-download-backup', '.zerny-download-backup/2025',
    '.zerny-download-backup/2025/report.pdf', '.zerny-download-backup/holiday.jpg', '.zerny-download-linked', 'notes.txt'];
  const keptWhole = () => {
    assert.deepEqual(tree(downloads).sort(), kept);
    for (const [file, content] of Object.entries(users)) assert.equal(readFileSync(path.join(downloads, file), 'utf8'), content);
    assert.equal(readFileSync(path.join(outside, 'victim'), 'utf8'), 'stays');
  };

  const starts = logLines(xdg).filter((l) => l === 'desktop_ready').length;
  const again = desktop.spawnViewer([], { xdg });
  try {
    await waitFor(() => logLines(xdg).filter((l) => l === 'desktop_ready').length > starts, { timeout: 60000, what: 'the next start' });
    keptWhole();
  } finally {
    again.kill('SIGTERM');
  }
  assert.deepEqual(await again.ended, { status: 0, signal: null }, again.output);
  // The sweep at the end of that run took nothing of the user's either.
  keptWhole();
});
