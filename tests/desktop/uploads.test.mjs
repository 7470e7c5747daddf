// Uploads from the host's own page in the remote window of the real program: fetch POSTs of bodies
// with line breaks, lone CRs and binary bytes, a file in a FormData, a 100 KB CSV file and a form
// with a file field reach the host byte for byte (its echo route answers with what it got).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Desktop, waitFor } from './webdriver.mjs';
import { startHost, viewerXdg } from './peers.mjs';

let desktop;
let host;
let session;
let remoteHandle;
const peers = [];

before(async () => {
  desktop = await Desktop.start('uploads');
  host = await startHost(peers, desktop.root, 'Upload microscope');
  session = await desktop.session({ xdg: viewerXdg(desktop.root, 'uploads-viewer'), args: [host.link] });
  remoteHandle = await waitFor(async () => {
    const list = await session.handles();
    return list.length === 2 && list.find((h) => h !== session.mainHandle);
  }, { timeout: 90000, what: 'the remote window' });
  await session.switchTo(remoteHandle);
  await waitFor(() => inFrame(() => session.execute('return document.title;')).then((t) => t === 'Microscope - Zerny host simulator'),
    { timeout: 60000, what: "the host's page in the frame" });
});
after(async () => {
  await session?.end();
  for (const peer of peers) peer.kill('SIGTERM');
  await desktop?.stop();
});

async function inFrame(work) {
  await session.switchTo(remoteHandle);
  return session.inFrame(work);
}

// In the host's page: the bodies, and what the echo route says of each ("ok" when the host got
// every byte, else what went wrong).
const pageHelpers = `
  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const fields = (text) => Object.fromEntries(text.trim().split('\\n').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  const file = new Uint8Array(512);
  for (let i = 0; i < file.length; i++) file[i] = i % 256;
  file.set([13, 10, 13, 10, 10, 13, 0, 255], 256);
  // The file's bytes stand in the echoed body as sent, between the form's own lines.
  const holdsFile = (echoed) => {
    for (let at = echoed.indexOf(hex(file)); at >= 0; at = echoed.indexOf(hex(file), at + 1)) if (at % 2 === 0) return true;
    return false;
  };
`;

const fetchUploads = `${pageHelpers}
  const json = JSON.stringify({ stage: { x: 12.5, y: [1, 2] }, note: 'two\\nlines\\r' }, null, 2);
  let csv = 'id,name,value\\n';
  for (let i = 0; csv.length < 100 * 1024; i++) csv += i + ',cell ' + i + ',0.5\\r\\n';
  const form = new FormData();
  form.append('note', 'two lines');
  form.append('file', new Blob([file], { type: 'application/octet-stream' }), 'raw.bin');
  const cases = {
    json: { body: json, want: hex(new TextEncoder().encode(json)) },
    bytes: { body: new Uint8Array([0, 10, 13, 255]), want: '000a0dff' },
    csv: { body: new Blob([csv], { type: 'text/csv' }), want: hex(new TextEncoder().encode(csv)) },
    formData: { body: form, file: true },
  };
  const results = {};
  for (const [name, c] of Object.entries(cases)) {
    try {
      const reply = await fetch('/test/echo', { method: 'POST', body: c.body });
      const got = fields(await reply.text());
      if (reply.status !== 200) results[name] = 'status ' + reply.status;
      else if (c.file) results[name] = got.content_type.startsWith('multipart/form-data; boundary=') && holdsFile(got.hex) ? 'ok' : 'other bytes';
      else results[name] = got.hex === c.want ? 'ok' : 'other bytes (' + got.bytes + ' of ' + c.want.length / 2 + ')';
    } catch (e) {
      results[name] = 'failed: ' + e.message;
    }
  }
  return results;
`;

// A form sent the ordinary way, into a frame of the page: a file field and a text with line breaks.
const formUpload = `${pageHelpers}
  const sink = document.createElement('iframe');
  sink.name = 'upload-sink';
  document.body.appendChild(sink);
  const form = document.createElement('form');
  form.method = 'POST';
  form.enctype = 'multipart/form-data';
  form.action = '/test/echo';
  form.target = 'upload-sink';
  const note = document.createElement('textarea');
  note.name = 'note';
  note.value = 'two\\nlines\\rand a lone CR';
  const input = document.createElement('input');
  input.type = 'file';
  input.name = 'file';
  const picked = new DataTransfer();
  picked.items.add(new File([file], 'raw.bin', { type: 'application/octet-stream' }));
  input.files = picked.files;
  form.append(note, input);
  document.body.appendChild(form);
  const loaded = new Promise((resolve) => { sink.onload = resolve; });
  form.submit();
  await Promise.race([loaded, new Promise((r) => setTimeout(r, 20000))]);
  let text = '';
  try { text = sink.contentDocument.body.textContent; } catch (e) { return 'unreadable: ' + e.message; }
  if (!text.includes('hex=')) return 'no echo: ' + text.slice(0, 200);
  const got = fields(text);
  if (!got.content_type.startsWith('multipart/form-data; boundary=')) return 'content type ' + got.content_type;
  return holdsFile(got.hex) ? 'ok' : 'other bytes';
`;

const refusals = () => session.logLines().filter((l) => /^proxy_(host|origin)_refused /.test(l));

test("the host page's fetch uploads reach the host byte for byte", async () => {
  const before = refusals().length;
  const results = await inFrame(() => session.execute(`return (async () => { ${fetchUploads} })();`));
  assert.deepEqual(results, { json: 'ok', bytes: 'ok', csv: 'ok', formData: 'ok' });
  assert.ok(host.process.output.includes('request_body path=/test/echo bytes=4\n'), host.process.output);
  assert.deepEqual(refusals().slice(before), []);
});

test("a form with a file field sent from the host page reaches the host byte for byte", async () => {
  const before = refusals().length;
  const result = await inFrame(() => session.execute(`return (async () => { ${formUpload} })();`));
  assert.equal(result, 'ok');
  assert.deepEqual(refusals().slice(before), []);
});
