'use strict';

const { test, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { useService } = require('../lib/spawn');

const svc = useService();
const IMAGE = '/windows/varnex.wsl.gz';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'image-host-test-'));
const file = path.join(dir, 'image.bin');
const bytes = crypto.randomBytes(300 * 1024);
fs.writeFileSync(file, bytes);
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

async function post(p, json) {
  const res = await fetch(svc.url + p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(json) });
  return { status: res.status, json: await res.json() };
}

async function get(headers = {}) {
  const res = await fetch(svc.url + IMAGE, { headers });
  const body = Buffer.from(await res.arrayBuffer());
  return { status: res.status, headers: res.headers, body };
}

beforeEach(async () => {
  await post('/__control/reset', {});
  const r = await post('/__control/image', { path: file });
  assert.equal(r.status, 200);
});

test('whole answers and honest ranges carry a strong ETag; If-Range is strict', async () => {
  const whole = await get();
  assert.equal(whole.status, 200);
  assert.ok(whole.body.equals(bytes));
  const etag = whole.headers.get('etag');
  assert.match(etag, /^"[0-9a-f]+"$/);

  const cases = [
    { headers: { range: 'bytes=1000-' }, status: 206, from: 1000 },
    { headers: { range: 'bytes=1000-', 'if-range': etag }, status: 206, from: 1000 },
    { headers: { range: 'bytes=1000-', 'if-range': '"other"' }, status: 200, from: 0 },
    { headers: { range: 'bytes=1000-', 'if-range': `W/${etag}` }, status: 200, from: 0 },
    { headers: { range: 'bytes=1000-', 'if-range': whole.headers.get('last-modified') }, status: 206, from: 1000 },
    { headers: { range: 'bytes=0-1,5-6' }, status: 200, from: 0 },
  ];
  for (const c of cases) {
    const r = await get(c.headers);
    assert.equal(r.status, c.status, JSON.stringify(c.headers));
    assert.ok(r.body.equals(bytes.subarray(c.from)), JSON.stringify(c.headers));
    if (c.status === 206) {
      assert.equal(r.headers.get('content-range'), `bytes ${c.from}-${bytes.length - 1}/${bytes.length}`);
      assert.equal(Number(r.headers.get('content-length')), bytes.length - c.from);
    }
  }
  const past = await get({ range: `bytes=${bytes.length}-` });
  assert.equal(past.status, 416);
  assert.equal(past.headers.get('content-range'), `bytes */${bytes.length}`);
});

test('faults shape one answer each, in order', async () => {
  const etag = (await get()).headers.get('etag');
  const r = await post('/__control/image-faults', [
    { ignoreRange: true },
    { rangeFrom: 10 },
    { validator: 'other' },
    { validator: 'weak' },
    { validator: 'none' },
    { status: 416 },
    { flipByteAt: 5 },
    { noContentLength: true },
  ]);
  assert.equal(r.status, 200);
  const ranged = { range: 'bytes=100-', 'if-range': etag };
  let a = await get(ranged);
  assert.equal(a.status, 200);
  a = await get(ranged);
  assert.equal(a.status, 206);
  assert.equal(a.headers.get('content-range'), `bytes 10-${bytes.length - 1}/${bytes.length}`);
  a = await get(ranged);
  assert.equal(a.status, 200, 'another strong ETag does not match If-Range');
  assert.notEqual(a.headers.get('etag'), etag);
  a = await get(ranged);
  assert.equal(a.status, 200);
  assert.equal(a.headers.get('etag'), `W/${etag}`);
  assert.equal(a.headers.get('last-modified'), null);
  a = await get(ranged);
  assert.equal(a.headers.get('etag'), null);
  a = await get();
  assert.equal(a.status, 416);
  a = await get();
  assert.equal(a.body[5], bytes[5] ^ 0xff);
  assert.ok(a.body.subarray(6).equals(bytes.subarray(6)));
  a = await get();
  assert.equal(a.headers.get('content-length'), null);
  assert.ok(a.body.equals(bytes));
  assert.equal((await post('/__control/image-faults', { cutAfter: -1 })).status, 400);
  assert.equal((await post('/__control/image-faults', { status: 503 })).status, 400);
});

// A raw socket shows exactly what arrived before the server broke or stopped the answer.
function rawGet(timeoutMs) {
  return new Promise((resolve) => {
    const sock = net.connect(svc.port, '127.0.0.1');
    let data = Buffer.alloc(0);
    const done = (how) => {
      clearTimeout(timer);
      sock.destroy();
      resolve({ how, data });
    };
    const timer = setTimeout(() => done('stalled'), timeoutMs);
    sock.on('data', (d) => (data = Buffer.concat([data, d])));
    sock.on('close', () => done('closed'));
    sock.on('error', () => done('closed'));
    sock.write(`GET ${IMAGE} HTTP/1.1\r\nHost: x\r\n\r\n`);
  });
}

test('a cut answer breaks the connection after N bytes; a stalled one stays open', async () => {
  await post('/__control/image-faults', [{ cutAfter: 4096 }, { stallAfter: 2048 }]);
  const cut = await rawGet(10000);
  assert.equal(cut.how, 'closed');
  const body = cut.data.subarray(cut.data.indexOf('\r\n\r\n') + 4);
  assert.ok(body.equals(bytes.subarray(0, 4096)));
  const stalled = await rawGet(1500);
  assert.equal(stalled.how, 'stalled');
  assert.ok(stalled.data.subarray(stalled.data.indexOf('\r\n\r\n') + 4).equals(bytes.subarray(0, 2048)));
});
