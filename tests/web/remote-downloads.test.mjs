// The remote page's download panel, driven by the download manager's own scripts.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { setReply, emit, calls, PAGE_CONCURRENCY } from './harness.mjs';
import {
  scripts, run, MB, defaultReplies, openRemote, closePage, text, waitTabs, waitToast, modalOpen, waitCall, useRemoteEnv,
} from './remote-fixtures.mjs';

useRemoteEnv();

describe('download panel', { concurrency: PAGE_CONCURRENCY }, () => {
  const URL_A = 'http://127.0.0.1:8088/files/slide-001.tiff';
  const items = (page) => page.$$eval('.download-item', (list) => list.map((el) => ({
    cls: el.className,
    name: el.querySelector('.download-filename').textContent,
    title: el.querySelector('.download-filename').title,
    status: el.querySelector('.download-status').textContent,
    size: el.querySelector('.download-size').textContent,
    bar: el.querySelector('.download-progress-bar')?.style.width ?? null,
    error: el.querySelector('.download-error')?.textContent ?? null,
    folder: el.querySelector('.download-location')?.textContent ?? null,
    action: el.querySelector('.download-cancel, .download-remove').textContent,
  })));
  const badge = (page) => page.$eval('#download-badge', (b) => ({ hidden: b.hidden, text: b.textContent }));
  const panelOpen = (page) => page.$eval('#download-panel', (p) => !p.hidden);

  test('an app download: start, response, progress, completed and the folder link', async () => {
    const page = await openRemote();
    await run(page, scripts.start('viewer_dl_1_1', 'slide-001.tiff', URL_A));
    assert.equal(await panelOpen(page), true);
    assert.equal(await page.$eval('#btn-downloads', (b) => b.getAttribute('aria-expanded')), 'true');
    assert.deepEqual(await badge(page), { hidden: false, text: '1' });
    assert.equal(await page.$eval('#btn-downloads', (b) => b.classList.contains('has-downloads')), true);
    assert.deepEqual(await items(page), [{
      cls: 'download-item is-progressing', name: 'slide-001.tiff', title: 'slide-001.tiff', status: '下载中 0%', size: '-',
      bar: null, error: null, folder: null, action: '取消',
    }]);

    await run(page, scripts.response('viewer_dl_1_1', 'slide-001.tiff', 2 * MB, '0 B / 2.00 MB'));
    assert.deepEqual((await items(page))[0].size, '0 B / 2.00 MB');
    assert.deepEqual((await items(page))[0].bar, '0%');
    await run(page, scripts.progress('viewer_dl_1_1', MB, 2 * MB, 50, '1.00 MB / 2.00 MB'));
    assert.deepEqual((await items(page))[0].status, '下载中 50%');
    assert.deepEqual((await items(page))[0].bar, '50%');
    await run(page, scripts.completed('viewer_dl_1_1', 2 * MB, 2 * MB, 'slide-001 (1).tiff', '2.00 MB / 2.00 MB',
      '/home/user/Downloads/slide-001 (1).tiff'));
    assert.deepEqual(await items(page), [{
      cls: 'download-item is-completed', name: 'slide-001 (1).tiff', title: 'slide-001 (1).tiff', status: '已完成',
      size: '2.00 MB / 2.00 MB', bar: null, error: null, folder: '打开文件所在目录', action: '×',
    }]);
    assert.deepEqual(await badge(page), { hidden: true, text: '' });
    assert.equal(await page.$eval('#btn-downloads', (b) => b.classList.contains('has-downloads')), false);

    await page.click('.download-location');
    await waitCall(page, 'open_download_folder');
    assert.deepEqual((await calls(page, 'open_download_folder'))[0].args, { path: '/home/user/Downloads/slide-001 (1).tiff' });
    assert.equal(await panelOpen(page), true);

    await setReply(page, 'open_download_folder', { error: '无法打开下载文件夹：no file manager' });
    await page.click('.download-location');
    await waitToast(page, '打开文件夹失败：无法打开下载文件夹：no file manager');
    await closePage(page);
  });

  test('failed, start-refused and downloads without a declared length', async () => {
    const page = await openRemote();
    await run(page, scripts.startRefused('viewer_dl_1_2', 'refused.bin', 'http://127.0.0.1:8088/files/refused.bin'));
    assert.equal(await panelOpen(page), false);
    assert.deepEqual(await badge(page), { hidden: true, text: '' });
    assert.deepEqual(await items(page), [{
      cls: 'download-item is-failed', name: 'refused.bin', title: 'refused.bin', status: '下载失败', size: '-',
      bar: null, error: '下载任务初始化失败', folder: null, action: '×',
    }]);

    await run(page, scripts.start('viewer_dl_1_3', 'stream.log', 'http://127.0.0.1:8088/files/stream.log'));
    await run(page, scripts.response('viewer_dl_1_3', 'stream.log', 0, '-'));
    await run(page, scripts.progress('viewer_dl_1_3', 5000, 0, 0, '4.88 KB'));
    let first = (await items(page))[0];
    assert.deepEqual([first.status, first.size, first.bar], ['下载中 0%', '4.88 KB', null]);
    await run(page, scripts.failed('viewer_dl_1_3', '下载响应长度不完整'));
    first = (await items(page))[0];
    assert.deepEqual([first.cls, first.status, first.error, first.action], ['download-item is-failed', '下载失败', '下载响应长度不完整', '×']);
    await closePage(page);
  });

  test('cancel: cancelling, then cancelled by the program; a failed cancel marks the record failed', async () => {
    const page = await openRemote();
    await run(page, scripts.start('viewer_dl_1_4', 'big.raw', 'http://127.0.0.1:8088/files/big.raw'));
    await run(page, scripts.progress('viewer_dl_1_4', 3 * MB, 8 * MB, 37, '3.00 MB / 8.00 MB'));
    await page.click('.download-cancel');
    await waitCall(page, 'cancel_viewer_download');
    assert.deepEqual((await calls(page, 'cancel_viewer_download'))[0].args, { id: 'viewer_dl_1_4' });
    let first = (await items(page))[0];
    assert.deepEqual([first.cls, first.status, first.action], ['download-item is-cancelling', '正在取消', '×']);
    assert.deepEqual(await badge(page), { hidden: true, text: '' });
    assert.equal(await panelOpen(page), true);
    await run(page, scripts.cancelled('viewer_dl_1_4'));
    first = (await items(page))[0];
    assert.deepEqual([first.cls, first.status, first.size], ['download-item is-cancelled', '已取消', '3.00 MB / 8.00 MB']);

    // A web-view download has no task: the cancel fails and its later completion finds nothing.
    const url = 'http://127.0.0.1:8088/other/report.pdf';
    await setReply(page, 'cancel_viewer_download', { error: 'download task not found or already finished' });
    await run(page, scripts.start('viewer_dl_1_5', 'report.pdf', url));
    await page.click('.download-cancel');
    await page.waitForFunction(() => document.querySelector('.download-item').classList.contains('is-failed'));
    first = (await items(page))[0];
    assert.deepEqual([first.status, first.error], ['下载失败', 'download task not found or already finished']);
    await run(page, scripts.webViewCompleted(url, 'report.pdf', '1.00 MB', '/home/user/Downloads/report.pdf'));
    assert.equal((await items(page))[0].status, '下载失败');

    await setReply(page, 'cancel_viewer_download', { error: '' });
    await run(page, scripts.start('viewer_dl_1_6', 'x.bin', 'http://127.0.0.1:8088/files/x.bin'));
    await page.click('.download-cancel');
    await page.waitForFunction(() => document.querySelector('.download-item').classList.contains('is-failed'));
    assert.equal((await items(page))[0].error, '取消失败');
    await closePage(page);
  });

  test('web-view downloads finish by URL; a second add for a running URL merges and keeps the first id', async () => {
    const page = await openRemote();
    const url = 'http://127.0.0.1:8088/export/table.csv';
    await run(page, scripts.start('viewer_dl_2_1', 'table.csv', url));
    await run(page, scripts.start('viewer_dl_2_2', 'table-again.csv', url));
    assert.equal((await items(page)).length, 1);
    assert.equal((await items(page))[0].name, 'table-again.csv');
    await run(page, scripts.failed('viewer_dl_2_2', 'ignored'));
    assert.equal((await items(page))[0].status, '下载中 0%');
    await run(page, scripts.webViewCompleted(url, 'table (2).csv', '12.50 KB', '/home/user/Downloads/table (2).csv'));
    assert.deepEqual((await items(page))[0], {
      cls: 'download-item is-completed', name: 'table (2).csv', title: 'table (2).csv', status: '已完成', size: '12.50 KB',
      bar: null, error: null, folder: '打开文件所在目录', action: '×',
    });
    assert.deepEqual(await page.evaluate(() => state.downloads.map((d) => d.id)), ['viewer_dl_2_1']);

    await run(page, scripts.start('viewer_dl_2_3', 'a.zip', 'http://127.0.0.1:8088/a.zip'));
    await run(page, scripts.incomplete('http://127.0.0.1:8088/a.zip'));
    await run(page, scripts.start('viewer_dl_2_4', 'b.zip', 'http://127.0.0.1:8088/b.zip'));
    await run(page, scripts.webViewFailed('http://127.0.0.1:8088/b.zip', 'b (1).zip'));
    const list = await items(page);
    assert.deepEqual(list.map((i) => [i.name, i.status, i.error]), [
      ['b (1).zip', '下载失败', '下载失败'],
      ['a.zip', '下载失败', '下载未完成'],
      ['table (2).csv', '已完成', null],
    ]);
    await closePage(page);
  });

  test('clear keeps running and cancelling records; remove drops one and leaves the panel open', async () => {
    const page = await openRemote({ replies: { ...defaultReplies(), cancel_viewer_download: { pending: true } } });
    await run(page, scripts.start('d1', 'done.txt', 'http://127.0.0.1:8088/1'));
    await run(page, scripts.completed('d1', 10, 10, 'done.txt', '10 B / 10 B', '/tmp/done.txt'));
    await run(page, scripts.start('d2', 'gone.txt', 'http://127.0.0.1:8088/2'));
    await run(page, scripts.failed('d2', 'x'));
    await run(page, scripts.start('d3', 'stopping.txt', 'http://127.0.0.1:8088/3'));
    await page.click('[data-cancel-download="d3"]');
    await run(page, scripts.start('d4', 'running.txt', 'http://127.0.0.1:8088/4'));
    await run(page, scripts.start('d5', 'old.txt', 'http://127.0.0.1:8088/5'));
    await run(page, scripts.cancelled('d5'));

    await page.click('[data-remove-download="d5"]');
    assert.equal(await panelOpen(page), true);
    assert.deepEqual((await items(page)).map((i) => i.name), ['running.txt', 'stopping.txt', 'gone.txt', 'done.txt']);
    await page.click('#download-clear');
    assert.deepEqual((await items(page)).map((i) => i.name), ['running.txt', 'stopping.txt']);
    await page.evaluate(() => window.__zernyDownloads.clear());
    assert.equal((await items(page)).length, 2);
    assert.equal(await panelOpen(page), true);
    await page.click('[data-remove-download="d3"]');
    await run(page, scripts.completed('d4', 1, 1, 'running.txt', '1 B / 1 B', '/tmp/running.txt'));
    await page.click('#download-clear');
    assert.equal(await text(page, '#download-list'), '暂无下载记录');
    await closePage(page);
  });

  test('texts from the program reach the panel unchanged and never as markup', async () => {
    const page = await openRemote();
    const name = 'a "quoted" \\ back\nline <b>bold</b> & \'x\'.txt';
    const url = 'http://127.0.0.1:8088/files/"><img src=x onerror=window.__owned=1>';
    await run(page, scripts.start('viewer_dl_"><i>', name, url));
    await run(page, scripts.failed('viewer_dl_"><i>', '<script>window.__owned=1</script>'));
    const first = (await items(page))[0];
    assert.equal(first.name, name);
    assert.equal(first.title, name);
    assert.equal(first.error, '<script>window.__owned=1</script>');
    assert.equal(await page.$$eval('#download-list img, #download-list b, #download-list i, #download-list script', (l) => l.length), 0);
    await page.click('.download-remove');
    assert.equal(await text(page, '#download-list'), '暂无下载记录');
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await closePage(page);
  });

  test('showing and hiding: button toggles, close, Escape and a click elsewhere hide', async () => {
    const page = await openRemote();
    await waitTabs(page, 2);
    const expanded = () => page.$eval('#btn-downloads', (b) => b.getAttribute('aria-expanded'));
    await page.click('#btn-downloads');
    assert.deepEqual([await panelOpen(page), await expanded()], [true, 'true']);
    assert.equal(await text(page, '#download-list'), '暂无下载记录');
    await page.click('#btn-downloads');
    assert.deepEqual([await panelOpen(page), await expanded()], [false, 'false']);
    await page.click('#btn-downloads');
    await page.click('.download-panel-header');
    assert.equal(await panelOpen(page), true);
    await page.click('#download-panel-close');
    assert.deepEqual([await panelOpen(page), await expanded()], [false, 'false']);
    await page.click('#btn-downloads');
    await page.click('.remote-tab');
    assert.equal(await panelOpen(page), false);
    await page.click('#btn-downloads');
    await page.keyboard.press('Escape');
    assert.equal(await panelOpen(page), false);

    // One Escape cancels an open dialog and hides the panel.
    await page.click('#btn-downloads');
    await emit(page, 'viewer-remote-close-requested');
    await page.keyboard.press('Escape');
    assert.deepEqual([await panelOpen(page), await modalOpen(page)], [false, false]);
    await waitCall(page, 'minimize_window');

    // An add of a running download reopens the panel the user closed.
    await run(page, scripts.start('viewer_dl_9_1', 'x.txt', 'http://127.0.0.1:8088/x'));
    assert.equal(await panelOpen(page), true);
    await closePage(page);
  });

  test('sizes follow the program\'s steps', async () => {
    const page = await openRemote({ bridge: false });
    const cases = [
      [0, '0 B'], [1023, '1023 B'], [1024, '1.00 KB'], [1048575, '1024.00 KB'], [1048576, '1.00 MB'],
      [1073741823, '1024.00 MB'], [1073741824, '1.00 GB'], [-1, '-'], [Number.NaN, '-'], ['12', '-'],
    ];
    for (const [bytes, expected] of cases) {
      assert.equal(await page.evaluate((b) => formatDownloadSize(b), bytes), expected, String(bytes));
    }
    assert.equal(await page.evaluate(() => escapeHtml(`<a href="x">'&'</a>`)), '&lt;a href=&quot;x&quot;&gt;&#039;&amp;&#039;&lt;/a&gt;');
    assert.equal(await page.evaluate(() => escapeHtml(undefined)), '');
    await closePage(page);
  });

  test('the panel stays inside the window and scrolls its list', async () => {
    const page = await openRemote({ viewport: { width: 1120, height: 500 } });
    for (let i = 1; i <= 12; i += 1) {
      await run(page, scripts.start(`viewer_dl_3_${i}`, `image-${i}.tiff`, `http://127.0.0.1:8088/files/image-${i}.tiff`));
    }
    const box = await page.evaluate(() => {
      const p = document.getElementById('download-panel').getBoundingClientRect();
      const list = document.getElementById('download-list');
      return { height: p.height, bottom: p.bottom, scrolls: list.scrollHeight > list.clientHeight };
    });
    assert.ok(box.height <= 500 - 54, `panel height ${box.height}`);
    assert.equal(box.scrolls, true);
    await closePage(page);
  });
});
