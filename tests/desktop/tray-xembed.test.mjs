// The tray under an XEmbed system tray (trayer on the display, no StatusNotifier host on the bus):
// the icon sits in the tray; a left click and a middle click show the hidden main window, a right
// click opens a menu of the one row "退出", which ends the program.
import { spawn } from 'node:child_process';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { promisify } from 'node:util';
import { execFile } from 'node:child_process';

import { Desktop, waitFor, sleep } from './webdriver.mjs';

const run = promisify(execFile);

let desktop;
let tray;
before(async () => {
  desktop = await Desktop.start('tray-xembed');
  tray = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32',
    '--SetDockType', 'false', '--SetPartialStrut', 'false'], { env: desktop.env, stdio: 'ignore' });
  await waitFor(async () => (await run('xdotool', ['search', '--class', 'trayer'], { env: desktop.env })).stdout.trim(),
    { what: 'the XEmbed tray' });
});
after(async () => {
  tray?.kill('SIGTERM');
  await desktop?.stop();
});

// The program's icon inside the tray: the X window of class "zerny-viewer" that the tray embeds.
async function trayIcon() {
  return waitFor(async () => {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--classname', 'zerny-viewer'], { env: desktop.env });
    const ids = stdout.trim().split('\n').filter(Boolean);
    return ids.length === 1 && `0x${Number(ids[0]).toString(16)}`;
  }, { what: 'the tray icon in the XEmbed tray' });
}

async function hideMain() {
  await desktop.requestClose('Zerny Viewer');
  await waitFor(async () => !(await desktop.isViewable('Zerny Viewer')), { what: 'main to be hidden' });
}

test('a left click and a middle click on the icon show the hidden main window; neither opens a menu', async () => {
  const session = await desktop.session({ name: 'clicks' });
  try {
    await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
    const icon = await trayIcon();
    for (const [button, name] of [[1, 'left'], [2, 'middle']]) {
      await hideMain();
      await desktop.xClick(icon, button);
      await waitFor(() => desktop.isViewable('Zerny Viewer'), { what: `the ${name} click to show main` });
      await sleep(300);
      assert.deepEqual(await desktop.xPopups(), [], `the ${name} click opened a menu`);
    }
  } finally {
    await session.end();
    await desktop.viewerStatus();
  }
});

test('a right click opens a menu of one row, "退出", which ends the program with status 0', async () => {
  const session = await desktop.session({ name: 'menu' });
  await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
  const icon = await trayIcon();
  await desktop.xClick(icon, 3);
  const [menu] = await waitFor(async () => { const p = await desktop.xPopups(); return p.length === 1 && p; },
    { what: 'the tray menu' });
  // One row of a GTK menu is about 26 pixels high with the menu's own padding; two rows are over 50.
  assert.ok(menu.height < 45, `the menu is ${menu.height} pixels high: more than one row`);
  await desktop.xClick(menu.id, 1, { x: Math.floor(menu.width / 2), y: Math.floor(menu.height / 2) });
  assert.equal(await desktop.viewerStatus(), 0);
  assert.ok(session.logLines().includes('disconnect_all count=0'), session.logLines().join('\n'));
});
