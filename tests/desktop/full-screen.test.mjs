// Full screen for a host's page, in the real program: a page in the remote frame (under the host's
// own name, which the frame's permission must cover) and a page in a window a host's page opened go
// full screen on a click, never without a gesture of the user's, and Escape leaves it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Desktop, waitFor } from './webdriver.mjs';
import { startHost, viewerXdg } from './peers.mjs';

let desktop;
let session;
let remoteHandle;
const peers = [];

before(async () => {
  desktop = await Desktop.start('full-screen', { windowManager: true });
  const host = await startHost(peers, desktop.root, 'Full-screen microscope');
  session = await desktop.session({ xdg: viewerXdg(desktop.root, 'full-screen-viewer'), args: [host.link] });
  remoteHandle = await waitFor(async () => {
    const list = await session.handles();
    return list.length === 2 && list.find((h) => h !== session.mainHandle);
  }, { timeout: 90000, what: 'the remote window' });
  await session.keepInRecent(remoteHandle, 'Full-screen microscope');
  await session.switchTo(remoteHandle);
  await waitFor(() => session.inFrame(() => session.execute('return location.protocol;')).then((p) => p === 'http:'),
    { timeout: 60000, what: "the host's page in the frame" });
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

// The window handle that is neither the main nor the remote window's.
const newHandle = async () => (await session.handles()).find((h) => h !== session.mainHandle && h !== remoteHandle);

// The framed page opens a window of the host's page (a click on a button of its own).
async function openWindow(query) {
  await session.switchTo(remoteHandle);
  await session.inFrame(async () => {
    await session.execute(`const script = document.createElement('script');
      script.textContent = arguments[0]; document.body.appendChild(script); return true;`,
    [`{ const button = document.createElement('button'); button.id = 'open'; button.textContent = 'open';
      button.style.cssText = 'position:fixed;left:40px;top:40px;z-index:2147483647;font-size:20px';
      button.onclick = () => { window.open('/?${query}', '_blank'); }; document.body.append(button); }`]);
    const button = await waitFor(() => session.element('#open').catch(() => null), { what: 'the button that opens a window' })
      .catch(async (error) => { throw new Error(`${error.message}: ${await session.execute('return location.href + " " + document.readyState;')}`); });
    await session.post(`/element/${button}/click`, {});
  });
  const handle = await waitFor(newHandle, { what: 'the opened window' });
  await session.switchTo(handle);
  await waitFor(async () => (await session.get('/url')).endsWith(`/?${query}`), { what: "the host's page in the opened window" });
}

// Gives the page of the current window (or of its frame) a button that asks for full screen, from a
// script of the page's own; the page's title tells how it went.
const fullScreenButton = () => session.execute(`const script = document.createElement('script');
  script.textContent = arguments[0]; document.body.appendChild(script); return true;`,
[`{ const button = document.createElement('button'); button.id = 'full'; button.textContent = 'full screen';
  button.style.cssText = 'position:fixed;left:40px;top:200px;z-index:2147483647;font-size:20px';
  button.onclick = () => { document.documentElement.requestFullscreen().then(
    () => { document.title = 'full'; }, (e) => { document.title = 'refused ' + e.message; }); };
  document.body.append(button); }`]);
const fullScreenElement = () => session.execute('return document.fullscreenElement ? document.fullscreenElement.localName : null;');
// Without a gesture of the user's a page gets no full screen: asked from a timer of the page's own,
// later than WebKit lets a gesture carry over to the timers it started (WebDriver's scripts count
// as one).
async function askedWithoutGesture() {
  await session.execute(`const script = document.createElement('script');
    script.textContent = arguments[0]; document.body.appendChild(script); return true;`,
  [`setTimeout(() => { document.documentElement.requestFullscreen().then(
    () => { document.title = 'timer full'; }, () => { document.title = 'timer refused'; }); }, 2500);`]);
  return waitFor(async () => { const t = await session.execute('return document.title;'); return t.startsWith('timer ') && t; },
    { what: 'the timer to ask for full screen' });
}

// The X window that shows the current WebDriver window, by a title its page gives it.
async function xWindowTitled(title) {
  return waitFor(async () => (await desktop.xWindows()).find((w) => w.title === title), { what: `the X window titled ${title}` });
}

test("a host's page goes full screen in the remote frame and in a window it opened, on a click, and Escape leaves it", async () => {
  await session.switchTo(remoteHandle);
  await session.inFrame(async () => {
    assert.equal(await askedWithoutGesture(), 'timer refused');
    await fullScreenButton();
    await session.post(`/element/${await session.element('#full')}/click`, {});
    await waitFor(async () => (await fullScreenElement()) === 'html', { timeout: 10000, what: "the frame's page in full screen" })
      .catch(async (error) => { throw new Error(`${error.message}: ${await session.execute('return document.title;')}`); });
  });
  const remote = (await desktop.xWindows()).find((w) => w.title.startsWith('Zerny Viewer - '));
  await desktop.xKeys(remote.id, ['Escape']);
  await session.inFrame(() => waitFor(async () => (await fullScreenElement()) === null, { what: "the frame's page to leave full screen" }));

  await openWindow('opened=full');
  assert.equal(await askedWithoutGesture(), 'timer refused');
  await fullScreenButton();
  await session.post(`/element/${await session.element('#full')}/click`, {});
  await waitFor(async () => (await fullScreenElement()) === 'html', { timeout: 10000, what: "the opened window's page in full screen" })
    .catch(async (error) => { throw new Error(`${error.message}: ${await session.execute('return document.title;')}`); });
  await session.execute("document.title = 'opened in full screen'; return true;");
  await desktop.xKeys((await xWindowTitled('opened in full screen')).id, ['Escape']);
  await waitFor(async () => (await fullScreenElement()) === null, { what: "the opened window's page to leave full screen" });
});
