// The remote page in headless Chromium: preview, host tabs, the frame address, the dialogs and the
// close request.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, setReply, emit, calls, installBridge, newContext, logToasts, PAGE_CONCURRENCY, watchMutations, takeMutations,
  watchElementsMade, takeElementsMade,
} from './harness.mjs';
import {
  HOST_A, HOST_B, hostPage, session, preferences, scripts, run, MB, env, defaultReplies, openRemote, closePage, text, frameSrc, tabs, waitTabs, waitToast, modalOpen, waitModal, waitCall, modal, useRemoteEnv, frameAt, holdRefreshes,
} from './remote-fixtures.mjs';

useRemoteEnv();

describe('static preview', () => {
  test('without the shell API the page shows its preview and still runs the download panel', async () => {
    const page = await openRemote({ bridge: false });
    assert.equal(await page.title(), 'Zerny Viewer - 远程控制（预览）');
    assert.equal(await frameSrc(page), 'about:blank');
    assert.equal(await text(page, '#remote-tabbar'), '暂无远程设备');
    assert.equal(await text(page, '#download-list'), '暂无下载记录');
    assert.equal(await page.$eval('#download-panel', (p) => p.hidden), true);
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__zernyDownloads).sort()),
      ['add', 'clear', 'update', 'updateByUrl']);

    // Buttons that need the shell do nothing; the panel still works.
    await page.click('#btn-close');
    await page.click('#btn-downloads');
    assert.equal(await page.$eval('#download-panel', (p) => p.hidden), false);
    assert.equal(await page.$eval('#btn-downloads', (b) => b.getAttribute('aria-expanded')), 'true');
    await run(page, scripts.start('viewer_dl_1_1', 'a.txt', 'http://127.0.0.1:9/files/a.txt'));
    assert.equal(await page.$$eval('.download-item', (l) => l.length), 1);
    assert.equal(await page.$eval('#download-badge', (b) => b.textContent), '1');
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test('the document carries its fixed texts, labels and drag regions', async () => {
    const page = await openRemote({ bridge: false });
    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      body: document.body.className,
      tabbarLabel: document.getElementById('remote-tabbar').getAttribute('aria-label'),
      drag: Array.from(document.querySelectorAll('[data-drag-region]')).map((e) => e.id || e.className),
      appRegion: getComputedStyle(document.querySelector('.titlebar')).getPropertyValue('-webkit-app-region'),
      controlsRegion: getComputedStyle(document.querySelector('.titlebar-controls')).getPropertyValue('-webkit-app-region'),
      buttons: Array.from(document.querySelectorAll('.titlebar-controls button')).map((b) => [b.id, b.title, b.getAttribute('aria-label')]),
      frameTitle: document.getElementById('remote-frame').title,
      frameAllow: document.getElementById('remote-frame').getAttribute('allow'),
      panelLabel: document.getElementById('download-panel').getAttribute('aria-label'),
      panelHeading: document.querySelector('.download-panel-header h2').textContent,
      panelNote: document.querySelector('.download-panel-header p').textContent,
      clear: document.getElementById('download-clear').textContent.trim(),
      panelClose: document.getElementById('download-panel-close').getAttribute('aria-label'),
      dialog: document.querySelector('#confirm-modal [role="dialog"]').getAttribute('aria-labelledby'),
      dialogDesc: document.querySelector('#confirm-modal [role="dialog"]').getAttribute('aria-describedby'),
      inputMax: document.getElementById('confirm-modal-input').maxLength,
      live: document.getElementById('toast-container').getAttribute('aria-live'),
      stylesheets: Array.from(document.querySelectorAll('link[rel="stylesheet"]')).map((l) => l.getAttribute('href')),
    }));
    assert.equal(doc.lang, 'zh-CN');
    assert.equal(doc.body, 'viewer-app remote-app');
    assert.equal(doc.tabbarLabel, '远程设备切换');
    assert.deepEqual(doc.drag, ['titlebar remote-titlebar', 'remote-tabbar']);
    assert.deepEqual(doc.buttons, [
      ['btn-downloads', '下载管理', '下载管理'],
      ['btn-minimize', '最小化', '最小化'],
      ['btn-maximize', '最大化', '最大化'],
      ['btn-close', '关闭', '关闭'],
    ]);
    assert.equal(doc.frameTitle, '远程显微镜页面');
    assert.equal(doc.frameAllow, 'fullscreen *');
    assert.equal(doc.panelLabel, '下载管理');
    assert.equal(doc.panelHeading, '下载管理');
    assert.equal(doc.panelNote, '文件默认保存到系统“下载”文件夹');
    assert.equal(doc.clear, '清空记录');
    assert.equal(doc.panelClose, '关闭下载管理');
    assert.equal(doc.dialog, 'confirm-modal-title');
    assert.equal(doc.dialogDesc, 'confirm-modal-message');
    assert.equal(doc.inputMax, 64);
    assert.equal(doc.live, 'polite');
    assert.deepEqual(doc.stylesheets, ['./styles.css']);
    await closePage(page);
  });
});

describe('host tabs and frame', { concurrency: PAGE_CONCURRENCY }, () => {
  test('shows connected and reconnecting hosts, selects the requested one and loads its proxy with access=remote', async (t) => {
    // This test counts the frame's requests, so host A's proxy is its own here. It is closed even
    // when the test fails: a server left listening keeps the file's process from ending.
    const ownA = await startServer({ '/': { body: hostPage('实验室显微镜') } });
    t.after(() => ownA.close());
    const replies = defaultReplies();
    replies.get_viewer_sessions[0].proxyUrl = ownA.base;
    const page = await openRemote({ query: `?hostNodeId=${HOST_B}`, replies });
    await waitTabs(page, 2);
    await page.waitForFunction(() => document.title !== 'Zerny Viewer - 远程控制');
    assert.deepEqual(await tabs(page), [
      { host: HOST_A, active: false, label: '切换到 实验室显微镜', badge: '实', name: '实验室显微镜', status: '已连接', statusClass: 'remote-tab-status is-connected', close: '断开 实验室显微镜' },
      { host: HOST_B, active: true, label: '切换到 病理科显微镜', badge: '病', name: '病理科显微镜', status: '恢复中', statusClass: 'remote-tab-status is-reconnecting', close: '断开 病理科显微镜' },
    ]);
    assert.equal(await page.title(), 'Zerny Viewer - 病理科显微镜');
    assert.equal(await frameSrc(page), `${env.hostB.base}/?access=remote`);

    // A click selects another host; Enter on a focused tab selects it back. Each load is let finish,
    // so that no earlier one reaches host A's proxy while its requests are counted below.
    await frameAt(page, `${env.hostB.base}/?access=remote`);
    await holdRefreshes(page, async () => {
      await page.click(`.remote-tab[data-host-id="${HOST_A}"]`);
      assert.equal(await frameSrc(page), `${ownA.base}/?access=remote`);
      assert.equal(await page.title(), 'Zerny Viewer - 实验室显微镜');
      assert.deepEqual((await tabs(page)).map((t) => t.active), [true, false]);
      await frameAt(page, `${ownA.base}/?access=remote`);
      await page.focus(`.remote-tab[data-host-id="${HOST_B}"]`);
      await page.keyboard.press('Enter');
      assert.equal(await frameSrc(page), `${env.hostB.base}/?access=remote`);
      await frameAt(page, `${env.hostB.base}/?access=remote`);
      await page.focus(`.remote-tab[data-host-id="${HOST_A}"]`);
      await page.keyboard.press(' ');
      assert.equal(await frameSrc(page), `${ownA.base}/?access=remote`);
      await frameAt(page, `${ownA.base}/?access=remote`);
    });

    // Polling never reloads the frame while the address stays the same.
    const before = ownA.requests.length;
    const polls = (await calls(page, 'get_viewer_sessions')).length;
    await waitCall(page, 'get_viewer_sessions', polls + 2);
    assert.equal(ownA.requests.length, before);
    assert.equal(ownA.requests.at(-1), '/?access=remote');
    assert.deepEqual((await calls(page, 'get_viewer_preferences')).at(-1).args, {});

    // A changed proxy address reloads the frame at the next refresh.
    const moved = replies;
    moved.get_viewer_sessions[0].proxyUrl = `${env.hostB.base}/?access=local&access=again&tab=2`;
    await setReply(page, 'get_viewer_sessions', moved.get_viewer_sessions);
    await page.waitForFunction((u) => document.getElementById('remote-frame').getAttribute('src') === u,
      `${env.hostB.base}/?access=remote&tab=2`);
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test('without a host id the first shown host is selected and the title stays', async () => {
    const page = await openRemote();
    await waitTabs(page, 2);
    await page.waitForFunction(() => document.getElementById('remote-frame').getAttribute('src'));
    assert.equal(await frameSrc(page), `${env.hostA.base}/?access=remote`);
    assert.equal((await tabs(page))[0].active, true);
    await closePage(page);
  });

  test('a requested host that has no session falls back to the first tab without the keep-in-recent dialog', async () => {
    const page = await openRemote({ query: '?hostNodeId=ffff&promptRecent=1' });
    await page.waitForFunction(() => document.title === 'Zerny Viewer - 实验室显微镜');
    assert.equal(await frameSrc(page), `${env.hostA.base}/?access=remote`);
    assert.equal(await modalOpen(page), false);
    await closePage(page);
  });

  test('the access key is set by the URL rules', async () => {
    const page = await openRemote({ bridge: false });
    const cases = [
      ['http://127.0.0.1:8088', 'http://127.0.0.1:8088/?access=remote'],
      ['http://127.0.0.1:8088/', 'http://127.0.0.1:8088/?access=remote'],
      ['http://127.0.0.1:8088/live?x=1', 'http://127.0.0.1:8088/live?x=1&access=remote'],
      ['http://127.0.0.1:8088/?access=local&b=2&access=3', 'http://127.0.0.1:8088/?access=remote&b=2'],
      ['http://127.0.0.1:8088/?q=a b#frag', 'http://127.0.0.1:8088/?q=a+b&access=remote#frag'],
      ['not a url', 'not a url'],
    ];
    for (const [input, expected] of cases) {
      assert.equal(await page.evaluate((a) => withRemoteAccessParam(a), input), expected, input);
    }
    await closePage(page);
  });

  test('a proxy address that is not plain http on 127.0.0.1 with a port is never loaded', async () => {
    for (const proxyUrl of [
      'https://127.0.0.1:8443/', 'http://localhost:8088/', 'http://evil.example:8088/', 'http://127.0.0.1/',
      'http://user:pw@127.0.0.1:8088/', 'javascript:alert(1)', 'zerny://app/index.html', 'not a url', 'http://[::1]:8088/',
    ]) {
      const page = await openRemote({
        query: `?hostNodeId=${HOST_A}`,
        replies: { get_viewer_sessions: [session(HOST_A, 'connected', proxyUrl)], get_viewer_preferences: preferences([]) },
      });
      await waitTabs(page, 1);
      assert.equal(await frameSrc(page), null, proxyUrl);
      await closePage(page);
    }
  });

  test('names from the program are shown as text, never as markup', async () => {
    const evil = '<img src=x onerror="window.__owned=1">  ';
    const page = await openRemote({
      query: `?hostNodeId=${HOST_A}`,
      replies: { get_viewer_sessions: [session(HOST_A, 'connected', env.hostA.base)], get_viewer_preferences: preferences([[HOST_A, evil]]) },
    });
    await waitTabs(page, 1);
    const tab = (await tabs(page))[0];
    assert.equal(tab.name, evil);
    assert.equal(tab.badge, '<');
    assert.equal(await page.$$eval('#remote-tabbar img', (l) => l.length), 0);
    assert.equal(await page.title(), `Zerny Viewer - ${evil.trim()}`);  // the title collapses blanks
    await closePage(page);

    // A name of blanks keeps its blanks and gets the product initial as badge.
    const blanks = await openRemote({
      replies: { get_viewer_sessions: [session(HOST_A, 'connected', env.hostA.base)], get_viewer_preferences: preferences([[HOST_A, '   ']]) },
    });
    await waitTabs(blanks, 1);
    assert.deepEqual([(await tabs(blanks))[0].badge, (await tabs(blanks))[0].name], ['Z', '   ']);
    await closePage(blanks);
  });

  test('many tabs scroll sideways on one row and never shrink', async () => {
    const many = Array.from({ length: 14 }, (_, i) => session(`host${i}`, 'connected', env.hostA.base));
    const names = many.map((s, i) => [s.hostNodeId, `显微镜 ${i + 1} 号 · 实验楼`]);
    const page = await openRemote({ replies: { get_viewer_sessions: many, get_viewer_preferences: preferences(names) } });
    await waitTabs(page, 14);
    const layout = await page.evaluate(() => {
      const bar = document.getElementById('remote-tabbar');
      const list = Array.from(bar.querySelectorAll('.remote-tab'));
      return {
        overflow: bar.scrollWidth > bar.clientWidth,
        rows: new Set(list.map((t) => t.getBoundingClientRect().top)).size,
        shrunk: list.some((t) => t.getBoundingClientRect().width + 0.5 < t.scrollWidth),
        controlsRight: document.querySelector('.titlebar-controls').getBoundingClientRect().right,
      };
    });
    assert.equal(layout.overflow, true);
    assert.equal(layout.rows, 1);
    assert.equal(layout.shrunk, false);
    assert.equal(layout.controlsRight, 1120);
    await closePage(page);
  });

  test('a failed first refresh selects nothing; later refreshes fill the bar and warn once per failure', async () => {
    const page = await openRemote({
      query: `?hostNodeId=${HOST_A}&promptRecent=1`,
      replies: { ...defaultReplies(), get_viewer_sessions: { error: 'boom' } },
    });
    await waitToast(page, '读取远程状态失败：boom');
    assert.equal((await page.evaluate(() => window.__toastLog[0].kinds)).includes('is-warning'), true);
    await setReply(page, 'get_viewer_sessions', defaultReplies().get_viewer_sessions);
    await waitTabs(page, 2);
    await page.waitForFunction(() => document.getElementById('remote-frame').getAttribute('src'));
    assert.equal(await page.title(), 'Zerny Viewer - 远程控制');
    assert.equal(await modalOpen(page), false);

    await setReply(page, 'get_viewer_sessions', { error: '' });
    await waitToast(page, '读取远程状态失败：unknown error');
    assert.equal(await page.$$eval('.remote-tab', (l) => l.length), 2);
    await closePage(page);
  });

  test('closing a tab asks, disconnects, reports and moves to the remaining host', async () => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_A}` });
    await waitTabs(page, 2);
    await page.waitForFunction(() => document.title === 'Zerny Viewer - 实验室显微镜');
    await page.click(`.remote-tab[data-host-id="${HOST_A}"] .remote-tab-close`);
    assert.deepEqual(await modal(page), {
      title: '断开远程设备', message: '确定断开“实验室显微镜”吗？', cancel: '取消', confirm: '断开连接',
      confirmClass: 'btn btn-danger', inputShown: false, inputValue: '', placeholder: '', focused: 'confirm-modal-cancel',
    });
    // The close button does not select its tab.
    assert.equal((await tabs(page))[0].active, true);

    // Cancel leaves everything as it was.
    await page.click('#confirm-modal-cancel');
    assert.equal(await modalOpen(page), false);
    assert.equal((await calls(page, 'disconnect_viewer_host')).length, 0);

    const remaining = [session(HOST_B, 'connected', env.hostB.base)];
    await setReply(page, 'disconnect_viewer_host', remaining);
    await page.click(`.remote-tab[data-host-id="${HOST_A}"] .remote-tab-close`);
    await setReply(page, 'get_viewer_sessions', remaining);
    await page.click('#confirm-modal-confirm');
    await waitToast(page, '已断开 实验室显微镜。');
    assert.deepEqual((await calls(page, 'disconnect_viewer_host'))[0].args, { hostNodeId: HOST_A });
    await waitTabs(page, 1);
    assert.equal(await frameSrc(page), `${env.hostB.base}/?access=remote`);
    assert.equal(await page.title(), 'Zerny Viewer - 病理科显微镜');

    // The last host: the frame is blanked.
    await page.click(`.remote-tab[data-host-id="${HOST_B}"] .remote-tab-close`);
    await setReply(page, 'get_viewer_sessions', []);
    await page.click('#confirm-modal-confirm');
    await waitToast(page, '已断开 病理科显微镜。');
    await page.waitForFunction(() => document.getElementById('remote-frame').getAttribute('src') === 'about:blank');
    assert.equal(await text(page, '#remote-tabbar'), '暂无远程设备');

    // A failing disconnect shows the failure and changes nothing.
    await setReply(page, 'get_viewer_sessions', remaining);
    await waitTabs(page, 1);
    await setReply(page, 'disconnect_viewer_host', { error: '断开失败' });
    await page.click('.remote-tab .remote-tab-close');
    await page.click('#confirm-modal-confirm');
    await waitToast(page, '操作失败：断开失败');
    assert.equal(await page.$$eval('.remote-tab', (l) => l.length), 1);
    await closePage(page);
  });

  test('a slow press on a tab or its close button acts, whatever the refreshes do meanwhile', async () => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_A}` });
    await waitTabs(page, 2);
    const cases = [
      { target: `.remote-tab[data-host-id="${HOST_B}"]`, done: async () => (await tabs(page)).map((t) => t.active).join() === 'false,true' },
      { target: `.remote-tab[data-host-id="${HOST_A}"] .remote-tab-close`, done: () => modalOpen(page) },
    ];
    for (const c of cases) {
      // A real press and release with two refreshes, each a rebuild of the bar, between them.
      const box = await page.locator(c.target).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      const seen = (await calls(page, 'get_viewer_sessions')).length;
      await waitCall(page, 'get_viewer_sessions', seen + 2);
      await page.mouse.up();
      assert.equal(await c.done(), true, c.target);
    }
    await page.click('#confirm-modal-cancel');
    // A changed record still reaches the bar.
    const changed = defaultReplies().get_viewer_sessions;
    changed[1].phase = 'connected';
    await setReply(page, 'get_viewer_sessions', changed);
    await page.waitForFunction((h) => document.querySelector(`.remote-tab[data-host-id="${h}"] .remote-tab-status`).textContent === '已连接', HOST_B);
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  // What a refresh and the download manager's reports write: tabs of both phases, the selected one,
  // and the panel with a running, a finished and a failed download. Nothing new writes no node (WebKit
  // drops the click of a press whose node was replaced) and a refresh builds none; a new progress
  // changes only its own texts.
  test('a refresh or a report with nothing new changes no node; a progress keeps the panel\'s buttons', async () => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_A}` });
    await waitTabs(page, 2);
    const url = 'http://127.0.0.1:8088/files/';
    for (const script of [
      scripts.start('viewer_dl_1_1', 'slide-001.tiff', `${url}1`),
      scripts.completed('viewer_dl_1_1', MB, MB, 'slide-001.tiff', '1.00 MB / 1.00 MB', '/home/user/Downloads/slide-001.tiff'),
      scripts.start('viewer_dl_1_2', 'slide-002.tiff', `${url}2`),
      scripts.failed('viewer_dl_1_2', '磁盘已满'),
      scripts.start('viewer_dl_1_3', 'slide-003.tiff', `${url}3`),
      scripts.progress('viewer_dl_1_3', MB, 4 * MB, 25, '1.00 MB / 4.00 MB'),
    ]) await run(page, script);
    const seen = (await calls(page, 'get_viewer_sessions')).length;
    await waitCall(page, 'get_viewer_sessions', seen + 1);

    await watchMutations(page);
    await watchElementsMade(page);
    await waitCall(page, 'get_viewer_sessions', seen + 3);
    assert.equal(await takeElementsMade(page), 0, 'elements made by two refreshes with nothing new');
    await run(page, scripts.progress('viewer_dl_1_3', MB, 4 * MB, 25, '1.00 MB / 4.00 MB'));
    assert.deepEqual(await takeMutations(page), []);

    await page.evaluate(() => { window.__buttons = [...document.querySelectorAll('button, .remote-tab')]; });
    await watchMutations(page);
    await run(page, scripts.progress('viewer_dl_1_3', 2 * MB, 4 * MB, 50, '2.00 MB / 4.00 MB'));
    assert.deepEqual(await takeMutations(page), [
      'characterData on span.download-status "下载中 50%"',
      'characterData on span.download-size "2.00 MB / 4.00 MB"',
      'attributes style on span.download-progress-bar ""',
    ]);
    assert.equal(await page.evaluate(() => window.__buttons.every((b) => b.isConnected)), true);
    await closePage(page);
  });

  test('title-bar buttons call the window commands', async () => {
    const page = await openRemote();
    await page.click('#btn-minimize');
    await page.click('#btn-maximize');
    await page.click('#btn-close');
    const windowCalls = (await calls(page)).filter((c) => c.command.endsWith('_window'));
    assert.deepEqual(windowCalls, [
      { command: 'minimize_window', args: {} },
      { command: 'toggle_maximize_window', args: {} },
      { command: 'close_window', args: {} },
    ]);
    await closePage(page);
  });
});

describe('keep-in-recent dialog', { concurrency: PAGE_CONCURRENCY }, () => {
  const openPrompt = async (replies = defaultReplies()) => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_A}&promptRecent=1`, replies });
    await waitModal(page, true);
    return page;
  };

  test('offers the display name; an emptied name saves the display name', async () => {
    const page = await openPrompt();
    assert.deepEqual(await modal(page), {
      title: '添加到最近连接？', message: '保存后可以直接从最近连接列表快速访问此显微镜。', cancel: '暂不添加', confirm: '添加',
      confirmClass: 'btn btn-primary', inputShown: true, inputValue: '实验室显微镜', placeholder: '例如：实验室显微镜',
      focused: 'confirm-modal-input',
    });
    assert.equal(await text(page, '#confirm-modal-input-label'), '连接名称');
    await page.fill('#confirm-modal-input', '   ');
    await page.click('#confirm-modal-confirm');
    await waitToast(page, '已将 实验室显微镜 添加到最近连接。');
    assert.deepEqual((await calls(page, 'rename_recent_connection'))[0].args, { hostNodeId: HOST_A, displayName: '实验室显微镜' });
    assert.equal(await modalOpen(page), false);
    assert.equal(await page.$eval('#confirm-modal-input-wrap', (w) => w.hidden), true);
    assert.equal(await page.$eval('#confirm-modal-input', (i) => i.value), '');
    await closePage(page);
  });

  test('Enter in the input saves the trimmed name and the reply replaces the names', async () => {
    const page = await openPrompt();
    await setReply(page, 'rename_recent_connection', preferences([[HOST_A, '三号显微镜'], [HOST_B, '病理科显微镜']]));
    await setReply(page, 'get_viewer_preferences', preferences([[HOST_A, '三号显微镜'], [HOST_B, '病理科显微镜']]));
    await page.fill('#confirm-modal-input', '  三号显微镜 ');
    await page.press('#confirm-modal-input', 'Enter');
    await waitToast(page, '已将 三号显微镜 添加到最近连接。');
    assert.deepEqual((await calls(page, 'rename_recent_connection'))[0].args, { hostNodeId: HOST_A, displayName: '三号显微镜' });
    await page.waitForFunction(() => document.querySelector('.remote-tab-label').textContent === '三号显微镜');
    await closePage(page);
  });

  test('Escape and "暂不添加" remove the host from the recent list', async () => {
    for (const how of ['escape', 'button']) {
      const page = await openPrompt();
      if (how === 'escape') await page.keyboard.press('Escape');
      else await page.click('#confirm-modal-cancel');
      await waitCall(page, 'remove_recent_connection');
      assert.deepEqual((await calls(page, 'remove_recent_connection'))[0].args, { hostNodeId: HOST_A });
      assert.equal((await calls(page, 'rename_recent_connection')).length, 0);
      assert.equal(await modalOpen(page), false);
      await closePage(page);
    }
  });

  test('a failing save shows the failure after the dialog has closed', async () => {
    const page = await openPrompt({ ...defaultReplies(), rename_recent_connection: { error: '设备名称长度必须为 1~64 个字符' } });
    await page.click('#confirm-modal-confirm');
    await waitToast(page, '操作失败：设备名称长度必须为 1~64 个字符');
    assert.equal(await modalOpen(page), false);
    await closePage(page);
  });

  test('no dialog without promptRecent=1', async () => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_A}&promptRecent=0` });
    await page.waitForFunction(() => document.title === 'Zerny Viewer - 实验室显微镜');
    await waitCall(page, 'get_viewer_sessions', 2);
    assert.equal(await modalOpen(page), false);
    await closePage(page);
  });
});

describe('close request', { concurrency: PAGE_CONCURRENCY }, () => {
  test('counts every session, minimises on Escape and disconnects all on confirm', async () => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_A}` });
    await page.waitForFunction(() => document.getElementById('remote-frame').getAttribute('src'));
    await emit(page, 'viewer-remote-close-requested');
    assert.deepEqual(await modal(page), {
      title: '关闭远程窗口', message: '关闭窗口将断开当前 3 个连接。也可以最小化窗口并保持连接。', cancel: '最小化窗口',
      confirm: '断开全部连接', confirmClass: 'btn btn-danger', inputShown: false, inputValue: '', placeholder: '',
      focused: 'confirm-modal-cancel',
    });
    await page.keyboard.press('Escape');
    await waitCall(page, 'minimize_window');
    assert.equal(await modalOpen(page), false);

    await emit(page, 'viewer-remote-close-requested');
    await setReply(page, 'get_viewer_sessions', []);  // the program has no sessions afterwards
    await page.click('#confirm-modal-confirm');
    await waitCall(page, 'disconnect_all_viewer_hosts');
    await page.waitForFunction(() => document.getElementById('remote-frame').getAttribute('src') === 'about:blank');
    assert.deepEqual(await page.evaluate(() => [state.sessions.length, state.currentHostId, state.currentUrl]), [0, '', '']);
    await closePage(page);
  });

  test('with no sessions the message has no count', async () => {
    const page = await openRemote({ replies: { get_viewer_sessions: [], get_viewer_preferences: preferences([]) } });
    await waitCall(page, 'get_viewer_preferences');
    await emit(page, 'viewer-remote-close-requested');
    assert.equal((await modal(page)).message, '关闭窗口将断开当前连接。也可以最小化窗口并保持连接。');
    await closePage(page);
  });

  test('replaces an open keep-in-recent dialog whose answers then never run', async () => {
    const page = await openRemote({ query: `?hostNodeId=${HOST_A}&promptRecent=1` });
    await waitModal(page, true);
    await emit(page, 'viewer-remote-close-requested');
    assert.equal((await modal(page)).title, '关闭远程窗口');
    assert.equal((await modal(page)).inputShown, false);
    await page.keyboard.press('Escape');
    await waitCall(page, 'minimize_window');
    assert.equal((await calls(page, 'remove_recent_connection')).length, 0);
    assert.equal((await calls(page, 'rename_recent_connection')).length, 0);
    await closePage(page);
  });

  test('a failing listener registration warns and start-up goes on', async () => {
    const context = await newContext(env.browser, { viewport: { width: 1120, height: 740 } });
    const page = await context.newPage();
    await logToasts(page);
    await installBridge(page, defaultReplies());
    await page.addInitScript(() => {
      window.__ZERNY__.event.listen = () => Promise.reject('listen refused');
    });
    await page.goto(`${env.pages.base}/remote.html`, { waitUntil: 'domcontentloaded' });
    await waitToast(page, '关闭事件监听初始化失败：listen refused');
    await waitTabs(page, 2);
    await context.close();
  });
});
