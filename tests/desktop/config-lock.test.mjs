// The configuration's lock file held by another process while the user changes a setting: the real
// program answers within its bounded wait, says the save failed and where the lock is, writes
// nothing, and saves again as soon as the lock is free.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';

import { Desktop, waitFor } from './webdriver.mjs';
import { viewerXdg } from './peers.mjs';

let desktop;
const holders = [];
before(async () => { desktop = await Desktop.start('config-lock'); });
after(async () => {
  for (const holder of holders) holder.kill('SIGKILL');
  await desktop?.stop();
});

// Another process holding `lock` with flock(1) for `seconds` (the process itself, so that ending it
// lets the lock go); resolves once it holds it.
async function holdLock(lock, seconds) {
  const holder = spawn('flock', ['--exclusive', '--no-fork', lock, 'sh', '-c', `echo held; exec sleep ${seconds}`],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  holders.push(holder);
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', (status) => reject(new Error(`flock ended with ${status} before it held the lock`)));
  });
  return holder;
}

// `work` within `seconds`, or a failure that says what the program did not answer.
function within(seconds, what, work) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer ${seconds} s into another process's 40 s hold of the lock`)),
      seconds * 1000);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

const text = (session, css) => session.execute(
  'const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', [css]);

test('a setting saved while another process holds the lock for 40 s fails within the wait and names the lock', async () => {
  const xdg = viewerXdg(desktop.root, 'held');
  const folder = path.join(xdg.XDG_CONFIG_HOME, 'Zerny Viewer');
  const config = path.join(folder, 'viewer-config.json');
  const lock = path.join(folder, 'viewer-config.json.lock');
  const session = await desktop.session({ xdg });
  try {
    await waitFor(() => session.logLines().includes('desktop_ready'), { what: 'desktop_ready' });
    // Nobody holds it: the save is made at once.
    assert.equal((await session.invoke('save_viewer_preferences', { defaultPort: 9100, ipv4Only: false })).defaultPort, 9100);
    const before = readFileSync(config, 'utf8');

    const holder = await holdLock(lock, 40);
    // The user opens the settings and switches the network mode, as on the page.
    await session.execute('document.querySelector("details.advanced-panel").open = true; return true;');
    const toggle = await session.element('#toggle-ipv4');
    await within(20, 'the click on 网络模式', session.post(`/element/${toggle}/click`));
    const shown = await within(20, 'the page after the click', waitFor(async () => {
      const t = await text(session, '#diagnostic-result');
      return t && t.startsWith('保存设置失败') && t;
    }, { timeout: 20000, what: 'the failed save on the page' }));
    assert.match(shown, /^保存设置失败：保存配置失败: /);
    assert.ok(shown.includes(lock), shown);
    await session.screenshot('config-lock-held.png');
    // The command itself, with its text, and nothing written.
    const refused = await within(20, 'save_viewer_preferences', session.invokeError('save_viewer_preferences', { defaultPort: 9200 }));
    assert.match(refused ?? '', /^保存配置失败: /);
    assert.ok(refused.includes(lock), refused);
    assert.equal(readFileSync(config, 'utf8'), before);
    assert.equal((await session.invoke('get_viewer_preferences')).defaultPort, 9100);

    holder.kill('SIGKILL');
    await new Promise((resolve) => (holder.exitCode !== null || holder.signalCode !== null ? resolve() : holder.once('exit', resolve)));
    assert.equal((await session.invoke('save_viewer_preferences', { defaultPort: 9200, ipv4Only: false })).defaultPort, 9200);
    assert.equal(JSON.parse(readFileSync(config, 'utf8')).port, 9200);
  } finally {
    await session.end();
    await desktop.viewerStatus();
  }
});
