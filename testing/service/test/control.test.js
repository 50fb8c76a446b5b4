'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { useService } = require('../lib/spawn');

const svc = useService();

async function post(path, json) {
  const res = await fetch(svc.url + path, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: json === undefined ? undefined : JSON.stringify(json),
  });
  return { status: res.status, json: await res.json() };
}

async function script(entry) {
  const res = await post('/__control/script', entry);
  assert.equal(res.status, 200, JSON.stringify(res.json));
}

async function recorded(query = '') {
  const res = await fetch(`${svc.url}/__control/requests${query}`);
  assert.equal(res.status, 200);
  return res.json();
}

test('the service listens on loopback at the port it printed', () => {
  assert.match(svc.url, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.ok(svc.port > 0);
});

test('scripted answers are served in order per method and path, then the route answers again', async () => {
  await script({
    method: 'GET',
    path: '/api/thing',
    responses: [
      { status: 503, headers: { 'retry-after': '2' }, json: { error: 'busy' } },
      { status: 200, headers: { 'content-type': 'text/csv' }, body: 'a,b\n1,2\n' },
    ],
  });
  await script({ method: 'POST', path: '/api/thing', status: 201, bodyBase64: Buffer.from([0, 1, 255]).toString('base64') });
  await script({ method: '*', path: '/api/any', times: 2, status: 418 });
  await script({ method: 'delete', path: '/api/any', status: 409 });

  let res = await fetch(svc.url + '/api/thing');
  assert.equal(res.status, 503);
  assert.equal(res.headers.get('retry-after'), '2');
  assert.equal(res.headers.get('content-type'), 'application/json');
  assert.deepEqual(await res.json(), { error: 'busy' });

  // The POST script is separate from the GET queue.
  res = await fetch(svc.url + '/api/thing', { method: 'POST' });
  assert.equal(res.status, 201);
  assert.equal(res.headers.get('content-type'), 'application/octet-stream');
  assert.deepEqual([...new Uint8Array(await res.arrayBuffer())], [0, 1, 255]);

  res = await fetch(svc.url + '/api/thing');
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'text/csv');
  assert.equal(await res.text(), 'a,b\n1,2\n');

  // Queue used up: the request reaches the routes, and no route serves this path.
  res = await fetch(svc.url + '/api/thing');
  assert.equal(res.status, 404);

  // An answer scripted for the exact method goes before one for any method.
  const statuses = [];
  for (const method of ['DELETE', 'PUT', 'DELETE', 'PATCH', 'PUT']) {
    statuses.push((await fetch(svc.url + '/api/any', { method })).status);
  }
  assert.deepEqual(statuses, [409, 418, 418, 404, 404]);
});

test('requests are recorded in order with method, path, query, headers and body', async () => {
  await fetch(`${svc.url}/api/items?tag=a&tag=b&q=x`, { headers: { authorization: 'Bearer t1' } });
  await fetch(`${svc.url}/api/items`, {
    method: 'POST',
    headers: { 'content-type': 'application/json; charset=utf-8', 'content-encoding': 'gzip' },
    body: zlib.gzipSync(JSON.stringify({ name: 'n', n: 1 })),
  });
  await fetch(`${svc.url}/api/other`, { method: 'PUT', headers: { 'content-type': 'text/plain' }, body: 'hello' });
  await fetch(`${svc.url}/api/other`, {
    method: 'PUT',
    headers: { 'content-type': 'application/octet-stream' },
    body: Buffer.from([0xff, 0x00, 0x0a]),
  });
  await fetch(`${svc.url}/api/other`, { method: 'PUT', headers: { 'content-type': 'application/json' }, body: '{"broken' });

  const all = await recorded();
  assert.deepEqual(
    all.map((r) => [r.seq, r.method, r.path]),
    [
      [1, 'GET', '/api/items'],
      [2, 'POST', '/api/items'],
      [3, 'PUT', '/api/other'],
      [4, 'PUT', '/api/other'],
      [5, 'PUT', '/api/other'],
    ],
    'control requests are not recorded',
  );
  const [get, postJson, text, binary, broken] = all;
  assert.deepEqual(get.query, { tag: ['a', 'b'], q: 'x' });
  assert.equal(get.headers.authorization, 'Bearer t1');
  assert.equal(get.bodyKind, 'empty');
  assert.equal(get.body, null);
  assert.equal(get.scripted, false);

  assert.equal(postJson.headers['content-encoding'], 'gzip');
  assert.equal(postJson.bodyKind, 'json');
  assert.deepEqual(postJson.body, { name: 'n', n: 1 });
  assert.equal(postJson.bodySize, JSON.stringify({ name: 'n', n: 1 }).length, 'size of the decoded body');

  assert.deepEqual([text.bodyKind, text.body], ['text', 'hello']);
  assert.deepEqual([binary.bodyKind, binary.body], ['base64', Buffer.from([0xff, 0x00, 0x0a]).toString('base64')]);
  assert.deepEqual([broken.bodyKind, broken.body], ['text', '{"broken']);

  assert.deepEqual(
    (await recorded('?path=/api/other&method=put')).map((r) => r.seq),
    [3, 4, 5],
  );
  assert.deepEqual((await recorded('?path=/api/items')).map((r) => r.method), ['GET', 'POST']);
  assert.deepEqual(await recorded('?path=/nothing'), []);
});

test('a dropped connection fails the request and is still recorded as scripted', async () => {
  await script({
    method: 'POST',
    path: '/api/upload',
    responses: [{ drop: true }, { status: 204 }],
  });
  await assert.rejects(fetch(svc.url + '/api/upload', { method: 'POST', body: 'x' }));
  const res = await fetch(svc.url + '/api/upload', { method: 'POST', body: 'y' });
  assert.equal(res.status, 204);
  const rec = await recorded('?path=/api/upload');
  assert.deepEqual(
    rec.map((r) => [r.body, r.scripted]),
    [
      ['x', true],
      ['y', true],
    ],
  );
});

test('a delayed answer arrives as scripted and does not hold up other requests', async () => {
  await script({ method: 'GET', path: '/api/slow', delayMs: 50, status: 202, json: { later: true } });
  await script({ method: 'GET', path: '/api/hang', delayMs: 600000, status: 200 });

  const slow = await fetch(svc.url + '/api/slow');
  assert.equal(slow.status, 202);
  assert.deepEqual(await slow.json(), { later: true });

  // The hanging request stays open while others are served.
  const controller = new AbortController();
  const hanging = fetch(svc.url + '/api/hang', { signal: controller.signal }).catch((err) => err);
  await script({ method: 'GET', path: '/api/quick', status: 200, body: 'ok' });
  const quick = await fetch(svc.url + '/api/quick');
  assert.equal(await quick.text(), 'ok');
  for (let i = 0; i < 100 && (await recorded('?path=/api/hang')).length === 0; i++) {
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal((await recorded('?path=/api/hang')).length, 1);
  controller.abort();
  assert.equal((await hanging).name, 'AbortError');
});

test('reset forgets recorded requests and unused scripts', async () => {
  await script({ method: 'GET', path: '/api/x', status: 500 });
  await fetch(svc.url + '/api/y');
  assert.equal((await recorded()).length, 1);

  assert.deepEqual((await post('/__control/reset')).json, { ok: true });
  assert.deepEqual(await recorded(), []);
  assert.equal((await fetch(svc.url + '/api/x')).status, 404, 'the script was dropped');
});

test('bad scripts are refused and queue nothing', async () => {
  const cases = [
    [{ path: '/a', status: 200 }, /method/],
    [{ method: 'GET', path: 'a' }, /path/],
    [{ method: 'GET', path: '/__control/reset' }, /control/],
    [{ method: 'GET', path: '/a', status: 99 }, /status/],
    [{ method: 'GET', path: '/a', json: {}, body: 'x' }, /only one/],
    [{ method: 'GET', path: '/a', times: 0 }, /times/],
    [{ method: 'GET', path: '/a', responses: [] }, /responses/],
    [{ method: 'GET', path: '/a', responses: [{ status: 200 }], times: 2 }, /either/],
    [{ method: 'GET', path: '/a', statuss: 500 }, /unknown field "statuss"/],
    [{ method: 'GET', path: '/a', delayMs: -1 }, /delayMs/],
    [{ method: 'GET', path: '/a', headers: { x: null } }, /header "x"/],
    // A list is all or nothing: the good first entry is not queued either.
    [[{ method: 'GET', path: '/a', status: 500 }, { method: 'GET' }], /path/],
  ];
  for (const [entry, message] of cases) {
    const res = await post('/__control/script', entry);
    assert.equal(res.status, 400, JSON.stringify(entry));
    assert.match(res.json.error, message, JSON.stringify(entry));
  }
  const raw = await fetch(svc.url + '/__control/script', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: '{',
  });
  assert.equal(raw.status, 400);
  assert.equal((await fetch(svc.url + '/a')).status, 404, 'nothing was queued');
});
