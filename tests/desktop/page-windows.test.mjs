// A host page that asks for a new window, in the real program: a page of the host opens in a window of
// the program's own, beside the page that opened it and with the remote window's guards; any other
// address goes to the user's browser (here a stand-in that writes down what it was given).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { Desktop, waitFor, sleep } from './webdriver.mjs';
import { startHost, viewerXdg } from './peers.mjs';

let desktop;
let host;
let session;
let remoteHandle;
let opened;  // the stand-in browser's record
const peers = [];
const outside = 'https://example.invalid/manual?page=2';

// The user's browser, for the viewer: the default handler of http and https addresses.
function standInBrowser(xdg) {
  opened = path.join(xdg.HOME, 'browser-opened.txt');
  const script = path.join(xdg.HOME, 'stand-in-browser.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  const applications = path.join(xdg.XDG_DATA_HOME, 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(path.join(applications, 'stand-in-browser.desktop'), ['[Desktop Entry]', 'Type=Application',
    'Name=Stand-in browser', `Exec=${script} %u`, 'MimeType=x-scheme-handler/http;x-scheme-handler/https;',
    'NoDisplay=true', ''].join('\n'));
  writeFileSync(path.join(xdg.XDG_CONFIG_HOME, 'mimeapps.list'), ['[Default Applications]',
    'x-scheme-handler/http=stand-in-browser.desktop', 'x-scheme-handler/https=stand-in-browser.desktop', ''].join('\n'));
}
const browserGot = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);

before(async () => {
  desktop = await Desktop.start('page-windows', { windowManager: true });
  host = await startHost(peers, desktop.root, 'Window microscope');
  const xdg = viewerXdg(desktop.root, 'page-windows-viewer');
  standInBrowser(xdg);
  session = await desktop.session({ xdg, args: [host.link] });
  remoteHandle = await waitFor(async () => {
    const list = await session.handles();
    return list.length === 2 && list.find((h) => h !== session.mainHandle);
  }, { timeout: 90000, what: 'the remote window' });
  await session.switchTo(remoteHandle);
  // The connect offers to keep the host in the recent list: keep it (the dialog covers the frame).
  await waitFor(() => session.execute('return !document.getElementById("confirm-modal").hidden && document.getElementById("confirm-modal-title").textContent;')
    .then((t) => t === '添加到最近连接？'), { timeout: 60000, what: 'the recent-list prompt' });
  await session.execute('document.getElementById("confirm-modal-confirm").click(); return true;');
  await waitFor(() => session.inFrame(() => session.execute('return location.protocol;')).then((p) => p === 'http:'),
    { timeout: 60000, what: "the host's page in the frame" });
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

const dialogWindows = async () => (await desktop.xWindows()).filter((w) => w.title.includes('的网页消息'));

// Gives the framed host page a link aimed at a new window, a button that opens one by script and a
// link to an address outside the host, all from a script of the page's own; answers its origin.
async function offerWindows() {
  await session.switchTo(remoteHandle);
  return session.inFrame(() => session.execute(`
    const script = document.createElement('script');
    script.textContent = arguments[0];
    document.body.appendChild(script);
    return location.origin;`, [`
    localStorage.setItem('opened-from', 'the frame');
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:40px;top:40px;z-index:2147483647;background:#fff;padding:12px;font-size:20px';
    box.innerHTML = '<a id="by-link" href="/?opened=link" target="_blank">by link</a> ' +
      '<button id="by-script">by script</button> <a id="outside" href="${outside}" target="_blank">outside</a>';
    document.body.append(box);
    document.getElementById('by-script').onclick = () => { window.openedWindow = window.open('/?opened=script', '_blank'); };`]));
}

// A real click (a user's gesture) on an element of the framed page.
async function clickInFrame(css) {
  await session.switchTo(remoteHandle);
  await session.inFrame(async () => { await session.post(`/element/${await session.element(css)}/click`, {}); });
}

// The window handle that is neither the main nor the remote window's.
const newHandle = async () => (await session.handles()).find((h) => h !== session.mainHandle && h !== remoteHandle);

test("a host page's new windows open in the program, use the host as the frame does, and keep the guards", async () => {
  const origin = await offerWindows();
  for (const [css, query] of [['#by-link', 'opened=link'], ['#by-script', 'opened=script']]) {
    await clickInFrame(css);
    const handle = await waitFor(newHandle, { what: `the window opened ${query}` });
    await session.switchTo(handle);
    await waitFor(async () => (await session.get('/url')) === `${origin}/?${query}`, { what: `the host's page in the window opened ${query}` });
    // The host's page, with no bridge to the program.
    assert.equal(await session.execute('return typeof window.__ZERNY__;'), 'undefined', query);
    assert.match(await session.execute(`const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zerny;
      if (!handler) return 'absent';
      return handler.postMessage({ secret: '', command: 'disconnect_all_viewer_hosts', args: {} }).then(() => 'answered', (e) => String(e.message));`),
    /^(absent|forbidden)$/, `${query}: a call to the program`);
    if (query === 'opened=script') {
      // Beside the page that opened it: each reaches the other's document, as in a browser.
      assert.equal(await session.execute('return window.opener && window.opener.localStorage.getItem("opened-from");'), 'the frame');
      await session.switchTo(remoteHandle);
      assert.equal(await session.inFrame(() => session.execute('return window.openedWindow && window.openedWindow.location.href;')),
        `${origin}/?${query}`, 'window.open gave the opener no window');
      await session.switchTo(handle);
    }
    // Its top page never becomes a program page.
    await session.execute('location.assign("zerny-app://app/index.html"); return true;');
    await sleep(1500);
    assert.equal(await session.get('/url'), `${origin}/?${query}`, `${query}: a program page in the opened window`);
    // Its dialogs are named by the host.
    await session.execute(`const script = document.createElement('script');
      script.textContent = "setTimeout(() => { alert('from the opened window'); document.title = 'alert answered'; }, 300);";
      document.body.appendChild(script); return true;`);
    await session.switchTo(session.mainHandle);
    const [dialog] = await waitFor(async () => { const d = await dialogWindows(); return d.length > 0 && d; }, { what: 'the dialog' });
    assert.equal(dialog.title, 'Window microscope 的网页消息', query);
    await desktop.answerScriptDialog(dialog, ['Return']);
    await session.switchTo(handle);
    await waitFor(async () => (await session.execute('return document.title;')) === 'alert answered', { what: 'the alert to return' });
    // The page closes its own window; the program stays.
    await session.execute('window.close(); return true;');
    await session.switchTo(session.mainHandle);
    await waitFor(async () => !(await newHandle()), { what: `the window opened ${query} to close` });
  }
  assert.deepEqual(browserGot(), [], 'a page of the host went to the browser');
});

test('an address outside the host opens in the user\'s browser', async () => {
  await offerWindows();
  await clickInFrame('#outside');
  await waitFor(() => browserGot().includes(outside), { what: 'the browser to get the address' });
  assert.equal(await newHandle(), undefined, 'a window of the program opened for it');
  assert.equal((await session.handles()).length, 2);
});

// Points the framed page's "by script" button at `handler`, from a script of the page's own.
async function onScriptButton(handler) {
  await session.switchTo(remoteHandle);
  await session.inFrame(() => session.execute(`const script = document.createElement('script');
    script.textContent = "document.getElementById('by-script').onclick = " + arguments[0] + ";";
    document.body.appendChild(script); return true;`, [handler]));
}

test('one click opens one window and starts the browser once, however many the page asks for', async () => {
  await offerWindows();
  await onScriptButton("() => { for (let i = 0; i < 200; i += 1) window.open('/?many=' + i, '_blank'); }");
  await clickInFrame('#by-script');
  const handle = await waitFor(newHandle, { what: 'a window for the click' });
  await sleep(3000);  // the other 199 would have opened by now
  assert.equal((await session.handles()).length, 3, 'windows open after one click');
  await session.switchTo(handle);
  await waitFor(async () => (await session.get('/url')).endsWith('/?many=0'), { what: 'the first page asked for' });
  await session.execute('window.close(); return true;');
  await session.switchTo(session.mainHandle);
  await waitFor(async () => !(await newHandle()), { what: 'the window to close' });

  const before = browserGot().length;
  await onScriptButton("() => { for (let i = 0; i < 20; i += 1) window.open('https://example.invalid/many?' + i, '_blank'); }");
  await clickInFrame('#by-script');
  await waitFor(() => browserGot().length > before, { what: 'the browser to get an address' });
  await sleep(3000);  // the other 19 would have reached it by now
  assert.deepEqual(browserGot().slice(before), ['https://example.invalid/many?0']);
  assert.equal(await newHandle(), undefined, 'a window of the program opened for an outside address');
  // The next click is a gesture of its own.
  await clickInFrame('#by-script');
  await waitFor(() => browserGot().length > before + 1, { what: 'the browser to get the next click\'s address' });
  await sleep(1000);
  assert.equal(browserGot().length, before + 2);
});

// Opens a window by the "by script" button with window.open's `features`; answers its handle, on
// the host's page.
async function openByScript(query, features) {
  await onScriptButton(`() => { window.open('/?${query}', '_blank', '${features}'); }`);
  await clickInFrame('#by-script');
  const handle = await waitFor(newHandle, { what: `the window opened ${query}` });
  await session.switchTo(handle);
  await waitFor(async () => (await session.get('/url')).endsWith(`/?${query}`), { what: `the host's page in the window opened ${query}` });
  return handle;
}
async function closeOpened() {
  await session.execute('window.close(); return true;');
  await session.switchTo(session.mainHandle);
  await waitFor(async () => !(await newHandle()), { what: 'the opened window to close' });
}
// Where the window is and how large its page is, as the page sees it (the screen is 1600x1000).
const placement = () => session.execute('return { x: screenX, y: screenY, width: innerWidth, height: innerHeight };');

test('a window a page opens gets the size and place it asks for, kept on the screen', async () => {
  await offerWindows();
  await openByScript('sized=asked', 'width=640,height=480,left=100,top=120');
  await waitFor(async () => { const p = await placement(); return p.width === 640 && p.height === 480 && p.x === 100 && p.y === 120; },
    { timeout: 10000, what: 'a 640x480 window at 100,120' }).catch(async (error) => { throw new Error(`${error.message}: ${JSON.stringify(await placement())}`); });
  await closeOpened();
  await session.switchTo(remoteHandle);
  await openByScript('sized=off', 'width=640,height=480,left=1500,top=900');
  await waitFor(async () => { const p = await placement(); return p.width === 640 && p.height === 480 && p.x >= 0 && p.y >= 0 && p.x + p.width <= 1600 && p.y + p.height <= 1000; },
    { timeout: 10000, what: 'a 640x480 window on the screen' }).catch(async (error) => { throw new Error(`${error.message}: ${JSON.stringify(await placement())}`); });
  await closeOpened();
  await session.switchTo(remoteHandle);
  await openByScript('sized=none', '');
  await waitFor(async () => { const p = await placement(); return p.width === 1280 && p.height === 860; },
    { timeout: 10000, what: 'a window of the default size' }).catch(async (error) => { throw new Error(`${error.message}: ${JSON.stringify(await placement())}`); });
  await closeOpened();
});

test("a link the user follows in the frame to an outside address opens in the browser, and a window a page opened never shows one", async () => {
  const origin = await offerWindows();
  const plain = 'https://example.invalid/plain?from=frame';
  await session.inFrame(() => session.execute(`const link = document.createElement('a');
    link.id = 'plain-outside'; link.href = arguments[0]; link.textContent = 'plain outside';
    link.style.cssText = 'position:fixed;left:40px;top:120px;z-index:2147483647;background:#fff;font-size:20px';
    document.body.append(link); return true;`, [plain]));
  await clickInFrame('#plain-outside');
  await waitFor(() => browserGot().includes(plain), { what: 'the browser to get the plain link' });
  await sleep(1000);
  assert.equal(await session.inFrame(() => session.execute('return location.origin;')), origin, 'the frame left the host');

  const handle = await openByScript('opened=leaves', '');
  const away = 'https://example.invalid/from-window';
  await session.execute(`const script = document.createElement('script');
    script.textContent = arguments[0]; document.body.appendChild(script); return true;`,
  [`const button = document.createElement('button'); button.id = 'away'; button.textContent = 'away';
    button.style.cssText = 'position:fixed;left:40px;top:40px;z-index:2147483647;font-size:20px';
    button.onclick = () => { location.href = '${away}'; }; document.body.append(button);`]);
  await session.post(`/element/${await session.element('#away')}/click`, {});
  await waitFor(() => browserGot().includes(away), { what: "the browser to get the opened window's address" });
  await sleep(1000);
  assert.equal(await session.get('/url'), `${origin}/?opened=leaves`, 'the opened window left the host');
  // Without a gesture of the user's nothing opens, and the window stays.
  await session.execute("location.href = 'https://example.invalid/no-gesture'; return true;");
  await sleep(2000);
  assert.ok(!browserGot().includes('https://example.invalid/no-gesture'), 'the browser started without a gesture');
  assert.equal(await session.get('/url'), `${origin}/?opened=leaves`, 'the opened window left the host');
  assert.equal(await newHandle(), handle);
  await closeOpened();
});

// How often the host served a page at `route` (its log names the path without the query).
const served = (route) => host.process.output.split('\n').filter((l) => l.startsWith(`http GET ${route} `)).length;

// Last: WebDriver gives its session up when a web process ends. The opened window shares the remote
// window's web process; when that crashes, the window shows the host's page again, as the remote
// window does, rather than staying blank.
test("a window a host's page opened gets the host's page back after its web process crashed", async () => {
  // A page of the host that the frame never shows, so that the host's log tells the window's loads.
  await offerWindows();
  await session.inFrame(() => session.execute(`const script = document.createElement('script');
    script.textContent = "document.getElementById('by-script').onclick = () => { window.open('/test/still', '_blank'); };";
    document.body.appendChild(script); return true;`));
  await clickInFrame('#by-script');
  const handle = await waitFor(newHandle, { what: 'the window opened by script' });
  await session.switchTo(handle);
  await waitFor(async () => (await session.get('/url')).endsWith('/test/still'), { what: "the host's page in the opened window" });
  const title = await session.execute('return document.title;');
  await sleep(500);
  const before = served('/test/still');
  assert.ok(before > 0, `the host served no page to the opened window:\n${host.process.output.slice(-2000)}`);
  const remote = desktop.remoteWebProcesses();
  assert.ok(remote.length > 0, 'no web process of the remote window');
  for (const pid of remote) process.kill(pid, 'SIGKILL');
  await waitFor(() => session.logLines().includes('web_process window=remote ended reason=crashed'),
    { timeout: 60000, what: 'the program to see the crash' });
  await waitFor(() => served('/test/still') > before, { timeout: 60000, what: "the opened window's page back" });
  const shown = await waitFor(async () => (await desktop.xWindows()).find((w) => w.title === title),
    { what: `the opened window titled ${title} after the crash` });
  await sleep(1500);  // its page draws
  console.log(`screenshot: ${await desktop.xCapture(shown.id, 'page-windows-after-crash.png')}`);
});

