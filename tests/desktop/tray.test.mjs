// The main window's close rule and the tray under a StatusNotifier host (a panel's watcher on the
// session bus): a close only hides "main", the tray's middle click brings it back, and the tray's
// one menu item ends the program. tray-xembed.test.mjs has the same under an XEmbed tray.
import { spawn } from 'node:child_process';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Desktop, waitFor } from './webdriver.mjs';

const item = '/org/ayatana/NotificationItem/zerny_viewer';
const menu = `${item}/Menu`;

let desktop;
let watcher;
before(async () => {
  desktop = await Desktop.start('tray');
  watcher = spawn(process.env.ZERNY_SNI_WATCHER, [], { env: desktop.env, stdio: ['ignore', 'pipe', 'inherit'] });
  watcher.output = '';
  watcher.stdout.on('data', (d) => { watcher.output += d; });
  await waitFor(() => watcher.output.includes('ready\n'), { what: 'the StatusNotifierWatcher' });
});
after(async () => {
  watcher?.kill('SIGTERM');
  await desktop?.stop();
});

// The program's item registered with the watcher: the tray host shows it as a StatusNotifier item.
const registered = () => waitFor(() => watcher.output.includes(`${item}\n`), { what: 'the item to register with the watcher' });

test('closing "main" hides it, the program runs on, and the tray middle click shows it again', async () => {
  const session = await desktop.session({ name: 'close-main' });
  try {
    await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
    await registered();
    await desktop.requestClose('Zerny Viewer');
    await waitFor(async () => !(await desktop.isViewable('Zerny Viewer')), { what: 'main to be hidden' });
    assert.equal(await session.execute('return document.visibilityState;'), 'hidden');
    // The page is still loaded and the program still answers it.
    assert.deepEqual(await session.invoke('get_viewer_app_info'), { name: 'Zerny Viewer', version: '0.1.8' });

    await desktop.busCall(item, 'org.kde.StatusNotifierItem.SecondaryActivate', ['0', '0']);
    await waitFor(async () => desktop.isViewable('Zerny Viewer'), { what: 'main to be shown again' });
    await waitFor(async () => (await session.execute('return document.visibilityState;')) === 'visible',
      { what: 'the page to be visible' });
  } finally {
    await session.end();
    await desktop.viewerStatus();
  }
});

test('the tray menu holds the one item "退出", which disconnects every host and ends with status 0', async () => {
  const session = await desktop.session({ name: 'quit' });
  await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
  await registered();
  const layout = await desktop.busCall(menu, 'com.canonical.dbusmenu.GetLayout', ['--', '0', '-1', '@as []']);
  const labels = [...layout.matchAll(/'label': <'([^']*)'>/g)].map((m) => m[1]);
  const visible = [...layout.matchAll(/\((\d+), \{([^}]*)\}/g)]
    .filter((m) => !/'visible': <false>/.test(m[2]) && /'label'/.test(m[2]));
  assert.deepEqual(visible.map((m) => m[2].match(/'label': <'([^']*)'>/)[1]), ['退出'], layout);
  assert.ok(labels.includes('退出'));
  const quitId = visible[0][1];
  await desktop.busCall(menu, 'com.canonical.dbusmenu.Event', ['--', quitId, 'clicked', '<0>', '0']);
  assert.equal(await desktop.viewerStatus(), 0);
  const lines = session.logLines();
  assert.ok(lines.includes('disconnect_all count=0'), lines.join('\n'));
});
