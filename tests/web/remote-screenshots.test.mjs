// Screenshots of the remote page at the window's default size and a larger one, for review.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { emit, screenshot } from './harness.mjs';
import {
  HOST_A, HOST_B, scripts, run, MB, env, openRemote, closePage, waitTabs, waitModal, waitFrameLoaded, waitToastGone, useRemoteEnv,
} from './remote-fixtures.mjs';

useRemoteEnv();

describe('screenshots', () => {
  for (const viewport of [{ width: 1120, height: 740 }, { width: 1440, height: 960 }]) {
    const size = `${viewport.width}x${viewport.height}`;
    test(`remote page at ${size}`, async () => {
      const page = await openRemote({ query: `?hostNodeId=${HOST_A}`, viewport });
      await waitTabs(page, 2);
      await page.waitForFunction(() => document.getElementById('remote-frame').getAttribute('src'));
      await waitFrameLoaded(page, env.hostA.base);
      await screenshot(page, `remote-${size}`);

      await run(page, scripts.start('viewer_dl_5_1', '样本切片-2026-12-15-高倍率扫描结果（最终版）.tiff', 'http://127.0.0.1:8088/files/s1.tiff'));
      await run(page, scripts.response('viewer_dl_5_1', '样本切片-2026-12-15-高倍率扫描结果（最终版）.tiff', 384 * MB, '0 B / 384.00 MB'));
      await run(page, scripts.progress('viewer_dl_5_1', 161 * MB, 384 * MB, 41, '161.00 MB / 384.00 MB'));
      await run(page, scripts.start('viewer_dl_5_2', 'report.pdf', 'http://127.0.0.1:8088/files/report.pdf'));
      await run(page, scripts.completed('viewer_dl_5_2', 1288490, 1288490, 'report.pdf', '1.23 MB / 1.23 MB', '/home/user/Downloads/report.pdf'));
      await run(page, scripts.start('viewer_dl_5_3', 'stack-z.zip', 'http://127.0.0.1:8088/files/stack-z.zip'));
      await run(page, scripts.failed('viewer_dl_5_3', '下载响应长度不完整：收到 10.00 MB，应为 52.00 MB'));
      await run(page, scripts.start('viewer_dl_5_4', 'calibration.json', 'http://127.0.0.1:8088/files/calibration.json'));
      await run(page, scripts.cancelled('viewer_dl_5_4'));
      await page.evaluate(() => document.getElementById('download-panel').hidden = false);
      await screenshot(page, `remote-downloads-${size}`);
      const cut = await page.evaluate(() => Array.from(document.querySelectorAll('.download-panel-header *, .download-status, .download-location, .download-cancel, .download-remove, .remote-tab *'))
        .filter((el) => el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).textOverflow !== 'ellipsis')
        .map((el) => el.className || el.tagName));
      assert.deepEqual(cut, []);

      await page.keyboard.press('Escape');
      await emit(page, 'viewer-remote-close-requested');
      await screenshot(page, `remote-close-dialog-${size}`);
      await page.keyboard.press('Escape');
      await waitModal(page, false);
      await closePage(page);

      const prompt = await openRemote({ query: `?hostNodeId=${HOST_B}&promptRecent=1`, viewport });
      await waitModal(prompt, true);
      await waitToastGone(prompt);
      await screenshot(prompt, `remote-keep-recent-${size}`);
      await closePage(prompt);

      const preview = await openRemote({ bridge: false, viewport });
      await screenshot(preview, `remote-preview-${size}`);
      await closePage(preview);
    });
  }
});
