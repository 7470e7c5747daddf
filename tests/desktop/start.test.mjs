// The program's start, its main window, the page bridge and the single instance.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { readFileSync } from 'node:fs';

import { Desktop, makeXdg, waitFor, logLines, sleep, imageDifference, pixelColour } from './webdriver.mjs';

// A link the running copy refuses: enough to see that it arrived, by the error dialog it opens.
const refusedLink = 'zerny-viewer://CONNECT?c=ZR1.x';
const errorDialogOpen = 'return !document.getElementById("error-modal").hidden;';

let desktop;
before(async () => { desktop = await Desktop.start('start'); });
after(async () => { await desktop?.stop(); });

test('a start logs viewer_start then desktop_ready and shows the frameless 1120x740 main window', async () => {
  const session = await desktop.session({ name: 'first-start' });
  try {
    assert.equal(session.capabilities.browserName, 'Zerny Viewer');
    const lines = await waitFor(() => {
      const l = session.logLines();
      return l.includes('desktop_ready') && l;
    }, { what: 'desktop_ready' });
    assert.match(lines[0], /^viewer_start version=0\.1\.8 /);
    assert.equal(lines[1], 'desktop_ready');

    assert.equal(await session.execute('return document.title;'), 'Zerny Viewer');
    assert.match(await session.get('/url'), /^zerny-app:\/\/app\/index\.html$/);
    assert.deepEqual(await session.execute('return [window.innerWidth, window.innerHeight];'), [1120, 740]);
    assert.equal(await session.execute('return document.visibilityState;'), 'visible');

    const windows = await desktop.xWindows();
    const main = windows.find((w) => w.title === 'Zerny Viewer');
    assert.ok(main, `no X window titled "Zerny Viewer" among ${JSON.stringify(windows)}`);
    assert.equal(main.width, 1120);
    assert.equal(main.height, 740);
    const info = await desktop.xWindowInfo(main.id);
    assert.ok(info.viewable, 'the main window is not mapped');
    // GTK asks for no decorations through the Motif hints: flags 2 (decorations), decorations 0.
    assert.match(info.props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0, 0x0, 0x0/);
    // The program's 16 x 16 icon, although the window sets none of its own.
    assert.match(info.props, /_NET_WM_ICON\(CARDINAL\) = \s*Icon \(16 x 16\)/);
    // What the display shows is the page, as WebKit itself draws it: no blank window where GL
    // cannot reach the screen (Xvfb has no direct rendering).
    const drawn = await session.screenshot('main-window.png');
    const shown = await desktop.xCapture(main.id, 'main-window-x11.png');
    const differing = await imageDifference(drawn, shown);
    assert.ok(differing < 0.02 * 1120 * 740, `${differing} of ${1120 * 740} pixels differ between the page and the display`);
  } finally {
    await session.end();
    assert.equal(await desktop.viewerStatus(), 0, desktop.driverLog.slice(-3000));
  }
});

test('the bridge carries program commands and refuses built-in commands it does not grant', async () => {
  const session = await desktop.session({ name: 'bridge' });
  try {
    const info = await session.invoke('get_viewer_app_info');
    assert.deepEqual(info, { name: 'Zerny Viewer', version: '0.1.8' });
    // Unknown commands reject with a plain text naming the command.
    const unknown = await session.invokeError('no_such_command');
    assert.match(unknown, /no_such_command/);
    // Listening is granted; the answer is an unlisten function.
    assert.equal(await session.execute(
      'return window.__ZERNY__.event.listen("viewer-preferences-changed", () => {}).then((u) => typeof u);'), 'function');
    for (const name of ['plugin:window|set_title', 'plugin:window|close', 'plugin:window|start_dragging', 'plugin:event|emit']) {
      const refused = await session.invokeError(name, { title: 'x' });
      assert.ok(refused && refused.includes(name), `${name} was not refused naming it: ${refused}`);
    }
    assert.equal(await session.execute('return document.title;'), 'Zerny Viewer');
    // The page API cannot be replaced by a page script.
    assert.equal(await session.execute(
      'try { window.__ZERNY__ = null; } catch (e) {} return typeof window.__ZERNY__.invoke;'), 'function');
  } finally {
    await session.end();
    await desktop.viewerStatus();
  }
});

test('a second start hands its command line over, ends with 0 and leaves its own viewer_start line', async () => {
  const xdg = makeXdg(desktop.root, 'second-start');
  const session = await desktop.session({ xdg });
  try {
    await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
    const second = await desktop.runViewer([], { xdg });
    assert.equal(second.status, 0, second.stderr);
    const lines = logLines(xdg);
    assert.equal(lines.filter((l) => l.startsWith('viewer_start ')).length, 2);
    assert.equal(lines.filter((l) => l === 'desktop_ready').length, 1);
    // Still one main window on the display, and it is shown.
    const mains = (await desktop.xWindows()).filter((w) => w.title === 'Zerny Viewer');
    assert.equal(mains.length, 1);
    await waitFor(async () => (await session.execute('return document.visibilityState;')) === 'visible',
      { what: 'the main window to be visible' });
  } finally {
    await session.end();
    await desktop.viewerStatus();
  }
});

test('a second start hands its whole command line over, whatever options stand before the link', async () => {
  const xdg = makeXdg(desktop.root, 'options-before-link');
  const session = await desktop.session({ xdg });
  try {
    await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
    const cases = [
      ['--foo', refusedLink],
      ['-x', refusedLink],
      ['--help', refusedLink],
      ['--', refusedLink],
      ['--gapplication-service', refusedLink],
      [` ${refusedLink}`],  // pasted with a leading blank
    ];
    for (const args of cases) {
      await session.execute('document.getElementById("error-modal").hidden = true;');
      const second = await desktop.runViewer(args, { xdg });
      assert.equal(second.status, 0, `${JSON.stringify(args)}: ${second.stderr}`);
      assert.doesNotMatch(second.stdout + second.stderr, /Unknown option|Usage:|--gapplication/, JSON.stringify(args));
      await waitFor(() => session.execute(errorDialogOpen), { what: `the running copy to get the link of ${JSON.stringify(args)}` });
    }
  } finally {
    await session.end();
    await desktop.viewerStatus();
  }
});

test('the links on the command line are blanked before the program does anything else', async () => {
  // The process is watched from its start. Its own first acts are the blanking and then ignoring
  // SIGPIPE (libraries' constructors run threads before it, so threads tell nothing): once SIGPIPE
  // shows as ignored, or the log has a line, no pairing code may be readable in /proc/<pid>/cmdline.
  // The sign is read before the command line, so a late read is never taken for an early one.
  const sigpipe = 1n << 12n;
  const begun = (pid, xdg) => (BigInt(`0x${readFileSync(`/proc/${pid}/status`, 'latin1').match(/^SigIgn:\s*(\w+)/m)[1]}`) & sigpipe) !== 0n
    || logLines(xdg).length > 0;
  for (const [name, link] of [['plain', 'zerny-viewer://connect?c=ZR1.PLAINSECRET'], ['blank', ' zerny-viewer://connect?c=ZR1.BLANKSECRET']]) {
    const xdg = makeXdg(desktop.root, `cmdline-${name}`);
    const secret = link.match(/ZR1\.(\w+)/)[1];
    const viewer = desktop.spawnViewer(['keep-me', link], { xdg });
    let ended = false;
    viewer.ended.then(() => { ended = true; });
    let begunSeen = false;
    let readable = 0;
    try {
      while (!ended && !logLines(xdg).includes('desktop_ready')) {
        let started;
        let cmdline;
        try {
          started = begun(viewer.pid, xdg);
          cmdline = readFileSync(`/proc/${viewer.pid}/cmdline`, 'latin1');
        } catch { break; }
        if (started) begunSeen = true;
        if (started && cmdline.includes(secret)) readable += 1;
        await sleep(1);
      }
      assert.ok(begunSeen && !ended, `the program did not start: ${viewer.output}`);
      assert.equal(readable, 0, `the ${name} link's code was readable after the program's start-up had begun`);
      const cmdline = readFileSync(`/proc/${viewer.pid}/cmdline`, 'latin1').split('\0');
      assert.ok(cmdline.includes('keep-me'), 'other arguments stay as they were');
      assert.ok(!cmdline.join(' ').includes(secret));
    } finally {
      viewer.kill('SIGTERM');
      await viewer.ended;
    }
  }
});

test('without a display the program says so on standard error and ends with status 1', async () => {
  const xdg = makeXdg(desktop.root, 'no-display');
  const result = await desktop.runViewer([], { xdg, env: { DISPLAY: '', WAYLAND_DISPLAY: '' } });
  assert.equal(result.status, 1);
  assert.match(result.stderr, /^Zerny Viewer 启动失败: .+\n$/m);
  assert.match(logLines(xdg)[0], /^viewer_start /);
});

test('without a session bus the program is still single: a lock and a socket in the runtime folder', async () => {
  const xdg = makeXdg(desktop.root, 'no-bus');
  const env = { DBUS_SESSION_BUS_ADDRESS: '' };
  const first = desktop.spawnViewer([], { xdg, env });
  try {
    await waitFor(() => logLines(xdg).includes('desktop_ready'), { what: 'desktop_ready' });
    await waitFor(() => desktop.isViewable('Zerny Viewer'), { what: 'the main window' });
    await desktop.requestClose('Zerny Viewer');
    await waitFor(async () => !(await desktop.isViewable('Zerny Viewer')), { what: 'main to be hidden' });
    const second = await desktop.runViewer([], { xdg, env });
    assert.equal(second.status, 0, second.stderr);
    await waitFor(() => desktop.isViewable('Zerny Viewer'), { what: 'the second start to show main' });
    assert.equal((await desktop.xWindows()).filter((w) => w.title === 'Zerny Viewer').length, 1);
    assert.equal(logLines(xdg).filter((l) => l.startsWith('viewer_start ')).length, 2);
  } finally {
    first.kill('SIGTERM');
    await first.ended;
  }
});

test('an event sent while the main page is still loading reaches it: a refused link at start', async () => {
  // The link is refused during the setup hook, before "index.html" has loaded; the page must still
  // get "viewer-deep-link-error" and open its error dialog. A link pasted with a leading blank is a
  // link all the same, and an option the program does not know changes nothing.
  for (const args of [[refusedLink], [` ${refusedLink}`], ['--foo', refusedLink]]) {
    const link = args.join(' ');
    const session = await desktop.session({ name: 'early-event', args });
    try {
      await waitFor(() => session.execute(errorDialogOpen), { what: `the error dialog opened by the early event of "${link}"` });
    } finally {
      await session.end();
      await desktop.viewerStatus();
    }
  }
});
