// The first look at the program on a virtual display (Xvfb: no GPU, no direct rendering): what the
// X server shows, not WebKit's own snapshot. Both windows have the pages' background from the
// moment they are mapped, and the remote window shows the host's page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Desktop, waitFor, pixelColour, colourShare } from './webdriver.mjs';
import { startHost, viewerXdg, abbreviated } from './peers.mjs';

let desktop;
let host;
let session;
const peers = [];

// The pages' background ("--bg-page" in web/styles.css) and the host simulator page's, also as
// dimmed by the keep-in-recent dialog's backdrop.
const pageBackground = 'f3f6f9';
const hostPageBackgrounds = ['#111820', '#090d12'];
// What a window shows before anything is drawn in it: GTK's theme background, or nothing.
const unpainted = ['f6f5f4', '000000'];

before(async () => {
  desktop = await Desktop.start('first-look');
  host = await startHost(peers, desktop.root, 'First look microscope');
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

async function viewableWindow(title) {
  return waitFor(async () => {
    const window = (await desktop.xWindows()).find((w) => w.title === title);
    return window && (await desktop.xWindowInfo(window.id)).viewable && window;
  }, { timeout: 90000, interval: 20, what: `a visible window titled ${title}` });
}

test('the main window shows the pages\' background from its first capture, then the remote window the host\'s page', async () => {
  session = await desktop.session({ xdg: viewerXdg(desktop.root, 'first-look-viewer'), args: [host.link] });
  const main = await viewableWindow('Zerny Viewer');
  // Whether the page has been drawn yet or not: the left margin of the page is its background.
  const first = await desktop.xCapture(main.id, 'first-look-main.png');
  assert.equal(await pixelColour(first, 8, main.height - 8), pageBackground);

  const remoteTitle = `Zerny Viewer - ${abbreviated(host.nodeId)}`;
  const remote = await viewableWindow(remoteTitle);
  const early = await desktop.xCapture(remote.id, 'first-look-remote-early.png');
  const corner = await pixelColour(early, remote.width - 4, remote.height - 4);
  // Page background, frame, or host page, depending on how far it got; never an unpainted window.
  assert.ok(!unpainted.includes(corner), `the remote window's corner is #${corner}, an unpainted window's colour`);

  // The host's page fills most of the window once it is drawn (its dark background).
  let share = 0;
  await waitFor(async () => {
    const shot = await desktop.xCapture(remote.id, 'first-look-remote.png');
    share = await colourShare(shot, hostPageBackgrounds);
    return share > 0.2;
  }, { timeout: 60000, interval: 500, what: `the host's page on the display (last share ${share})` });
});
