// The tray under an XEmbed system tray (trayer on the display, no StatusNotifier host on the bus):
// the icon sits in the tray; a left click and a middle click show the hidden main window, a right
// click opens a menu of the one row "退出", which ends the program.
import { spawn, execFile } from 'node:child_process';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { promisify } from 'node:util';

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

// The tray's panel once it holds the program's icon (a window of class "zerny-viewer" embedded in
// it). The panel is as wide as its icons, so its middle is the icon.
async function trayPanel() {
  return waitFor(async () => {
    const panel = (await desktop.xWindows()).find((w) => w.title === 'panel');
    if (!panel) return false;
    const { stdout } = await run('xwininfo', ['-id', panel.id, '-tree', '-display', desktop.display]);
    return /\("zerny-viewer" /.test(stdout) && panel;
  }, { what: 'the icon in the XEmbed tray' });
}

const clickIcon = (panel, button) =>
  desktop.xClick(panel.id, button, { x: Math.floor(panel.width / 2), y: Math.floor(panel.height / 2) });

// Menus: the mapped override-redirect windows of some size (GTK keeps a tiny one of its own).
const menus = async () => (await desktop.xPopups()).filter((p) => p.width > 20 && p.height > 20);

async function hideMain() {
  await desktop.requestClose('Zerny Viewer');
  await waitFor(async () => !(await desktop.isViewable('Zerny Viewer')), { what: 'main to be hidden' });
}

test('a left click and a middle click on the icon show the hidden main window; neither opens a menu', async () => {
  const session = await desktop.session({ name: 'clicks' });
  try {
    await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
    const panel = await trayPanel();
    for (const [button, name] of [[1, 'left'], [2, 'middle']]) {
      await hideMain();
      await clickIcon(panel, button);
      await waitFor(() => desktop.isViewable('Zerny Viewer'), { what: `the ${name} click to show main` });
      await sleep(300);
      assert.deepEqual(await menus(), [], `the ${name} click opened a menu`);
    }
  } finally {
    await session.end();
    await desktop.viewerStatus();
  }
});

test('a right click opens a menu of one row, "退出", which ends the program with status 0', async () => {
  const session = await desktop.session({ name: 'menu' });
  await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
  await clickIcon(await trayPanel(), 3);
  const [menu] = await waitFor(async () => { const p = await menus(); return p.length === 1 && p; },
    { what: 'the tray menu' });
  // One row of a GTK menu is 36 pixels high with the menu's own padding; two rows are 61.
  assert.ok(menu.height < 45, `the menu is ${menu.height} pixels high: more than one row`);
  await desktop.xClick(menu.id, 1, { x: Math.floor(menu.width / 2), y: Math.floor(menu.height / 2) });
  assert.equal(await desktop.viewerStatus(), 0);
  assert.ok(session.logLines().includes('disconnect_all count=0'), session.logLines().join('\n'));
});
