// Shared helpers for the page tests: serve web/ on loopback, start the system Chromium headless,
// and inject a stub of the shell's bridge (window.__ZERNY__) that records calls and answers from
// a script the test gives.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import os from 'node:os';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const webRoot = path.resolve(here, '../../web');
export const outputDir = path.resolve(process.env.ZERNY_WEB_OUTPUT || path.join(here, 'output'));

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Serves the page files. Extra routes (path -> {status, type, body}) stand in for the remote frame.
// `requests` lists the path and query of every request, in order of arrival.
export async function startServer(extraRoutes = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname + url.search);
    const extra = extraRoutes[url.pathname];
    if (extra) {
      res.writeHead(extra.status || 200, { 'content-type': extra.type || 'text/html; charset=utf-8' });
      res.end(extra.body || '');
      return;
    }
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.join(webRoot, path.normalize(name));
    if (!file.startsWith(webRoot) || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    server, port, requests, base: `http://127.0.0.1:${port}`,
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }),
  };
}

// Bound for every page action and wait. The tests run beside many sanitizer builds on a few cores,
// where one step can take many seconds; a wait that hangs still fails, well inside CTest's limit.
export const TIMEOUT = 90_000;
// Pages a file keeps open at once. Each is a renderer of its own; more of them only adds to the
// load that makes the steps slow.
export const PAGE_CONCURRENCY = Math.max(1, Math.min(3, os.availableParallelism() - 1));

export async function newContext(browser, options = {}) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(TIMEOUT);
  context.setDefaultNavigationTimeout(TIMEOUT);
  return context;
}

export async function launchBrowser() {
  return chromium.launch({
    timeout: TIMEOUT,
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Adds window.__ZERNY__ before any page script runs. `replies` maps a command name to a reply:
// a value (resolved), {error: "text"} (rejected), or {pending: true} (never settles until the test
// calls settle(command, value|{error})). Calls are recorded in window.__calls.
// A reply that is itself an object with an `error` key (a ViewerStatus has one) is wrapped with
// resolved(value), which always resolves with the value; settle() accepts the same wrapper.
// The test fires events with emit(page, name, payload).
export async function installBridge(page, replies = {}) {
  await page.addInitScript((scripted) => {
    const listeners = {};
    const pending = {};
    window.__calls = [];
    window.__replies = scripted;
    window.__settle = (command, value) => {
      const list = pending[command] || [];
      pending[command] = [];
      for (const p of list) {
        if (value && typeof value === 'object' && '__resolve' in value) p.resolve(value.__resolve);
        else if (value && typeof value === 'object' && 'error' in value) p.reject(value.error);
        else p.resolve(value);
      }
    };
    window.__emit = (name, payload) => {
      for (const h of listeners[name] || []) h({ event: name, payload });
    };
    window.__ZERNY__ = {
      invoke(command, args) {
        window.__calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        const reply = window.__replies[command];
        if (reply && typeof reply === 'object' && reply.pending) {
          return new Promise((resolve, reject) => {
            (pending[command] = pending[command] || []).push({ resolve, reject });
          });
        }
        if (reply && typeof reply === 'object' && '__resolve' in reply) {
          return Promise.resolve(JSON.parse(JSON.stringify(reply.__resolve)));
        }
        if (reply && typeof reply === 'object' && 'error' in reply) return Promise.reject(reply.error);
        return Promise.resolve(reply === undefined ? null : JSON.parse(JSON.stringify(reply)));
      },
      event: {
        listen(name, handler) {
          (listeners[name] = listeners[name] || []).push(handler);
          return Promise.resolve(() => {
            listeners[name] = (listeners[name] || []).filter((h) => h !== handler);
          });
        },
      },
    };
  }, replies);
}

// Records every toast the page shows, in order ({text, kinds, faded}), in window.__toastLog: a toast
// leaves after a few seconds, which on a loaded machine can be before the test looks for it.
export async function logToasts(page) {
  await page.addInitScript(() => {
    window.__toastLog = [];
    const entries = new WeakMap();
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.classList?.contains('toast') && n.parentElement?.id === 'toast-container') {
            const entry = { text: n.textContent, kinds: [...n.classList].filter((c) => c !== 'toast'), faded: false };
            entries.set(n, entry);
            window.__toastLog.push(entry);
          }
        }
        // `faded` records that the toast faded in.
        if (r.type === 'attributes' && entries.has(r.target) && r.target.classList.contains('is-visible')) {
          entries.get(r.target).faded = true;
        }
      }
    }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
  });
}

export const resolved = (value) => ({ __resolve: value });
export const setReply = (page, command, reply) =>
  page.evaluate(([c, r]) => { window.__replies[c] = r; }, [command, reply]);
export const settle = (page, command, value) =>
  page.evaluate(([c, v]) => window.__settle(c, v), [command, value]);
export const emit = (page, name, payload = null) =>
  page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
export const calls = (page, command) =>
  page.evaluate((c) => window.__calls.filter((x) => !c || x.command === c), command);

export async function screenshot(page, name) {
  fs.mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: path.join(outputDir, `${name}.png`) });
}

// Records every change to the page's nodes from now on (children, text, attributes), outside the
// toast container, as "type [attribute] on element" lines; takeMutations returns them and stops.
export const watchMutations = (page) => page.evaluate(() => {
  window.__mutationObserver?.disconnect();
  window.__mutations = [];
  const name = (node) => {
    const e = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
    if (!e) return '#document';
    const classes = typeof e.className === 'string' && e.className ? `.${e.className.trim().split(/\s+/).join('.')}` : '';
    return `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''}${classes} "${e.textContent.trim().slice(0, 20)}"`;
  };
  window.__keepMutations = (records) => {
    for (const r of records) {
      const e = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      if (e?.closest('#toast-container')) continue;
      window.__mutations.push(`${r.type}${r.attributeName ? ` ${r.attributeName}` : ''} on ${name(r.target)}`);
    }
  };
  window.__mutationObserver = new MutationObserver(window.__keepMutations);
  window.__mutationObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
});
// Counts the elements the page's script makes from now on (document.createElement and
// createElementNS, as the pages build their rows, tabs and icons); takeElementsMade answers the
// count and stops.
export const watchElementsMade = (page) => page.evaluate(() => {
  window.__elementsMade = 0;
  if (!window.__madeOriginals) {
    window.__madeOriginals = [document.createElement, document.createElementNS];
    const [make, makeNS] = window.__madeOriginals;
    document.createElement = function (...args) { window.__elementsMade += 1; return make.apply(this, args); };
    document.createElementNS = function (...args) { window.__elementsMade += 1; return makeNS.apply(this, args); };
  }
});
export const takeElementsMade = (page) => page.evaluate(() => {
  const made = window.__elementsMade;
  [document.createElement, document.createElementNS] = window.__madeOriginals;
  delete window.__madeOriginals;
  return made;
});
export const takeMutations = (page) => page.evaluate(() => {
  window.__keepMutations(window.__mutationObserver.takeRecords());
  window.__mutationObserver.disconnect();
  return window.__mutations;
});
