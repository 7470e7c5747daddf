// The frameless main window under a window manager: the title bar's drag area toggles maximize on
// a double click, and so does the page's maximize command; a single press on a button stays a click.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Desktop, waitFor, sleep } from './webdriver.mjs';

let desktop;
let session;
before(async () => {
  desktop = await Desktop.start('frame', { windowManager: true });
  session = await desktop.session({ name: 'frame' });
  await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
});
after(async () => {
  await session?.end();
  await desktop?.stop();
});

const size = () => session.execute('return [window.innerWidth, window.innerHeight];');
const isMaximized = async () => (await size())[0] > 1120;

test('the window manager shows "main" at 1120x740 without a frame of its own', async () => {
  await waitFor(async () => JSON.stringify(await size()) === '[1120,740]', { what: 'the inner size' });
  const main = (await desktop.xWindows()).find((w) => w.title === 'Zerny Viewer');
  const info = await desktop.xWindowInfo(main.id);
  assert.match(info.props, /_NET_WM_WINDOW_TYPE\(ATOM\) = _NET_WM_WINDOW_TYPE_NORMAL/);
  await session.screenshot('main-window-managed.png');
});

test('a double click on the title bar toggles maximize, twice returns it to its size', async () => {
  assert.equal(await isMaximized(), false);
  await session.doubleClick('.titlebar-home');
  await waitFor(isMaximized, { what: 'maximized after a double click' });
  await sleep(1000);  // past the double-click time, or the next two presses count as a third and fourth
  await session.doubleClick('.titlebar-home');
  await waitFor(async () => !(await isMaximized()), { what: 'restored after a second double click' });
  assert.deepEqual(await size(), [1120, 740]);
});

test('toggle_maximize_window twice returns the window to its first state', async () => {
  assert.equal(await session.invoke('toggle_maximize_window'), null);
  await waitFor(isMaximized, { what: 'maximized by the command' });
  assert.equal(await session.invoke('toggle_maximize_window'), null);
  await waitFor(async () => !(await isMaximized()), { what: 'restored by the command' });
});
