'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { useService } = require('../lib/spawn');

const svc = useService();

const KEY = '0123456789abcdef0123456789abcdef';
const AUTH = `Sentry sentry_key=${KEY}, sentry_version=7, sentry_client=varnex-desktop/3.0.17`;
const EVENT_ID = '9ec79c33ec9942ab8353589fcb2e04dc';

function send(body, { project = '42', headers = {}, query = '' } = {}) {
  return fetch(`${svc.url}/api/${project}/envelope/${query}`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-sentry-envelope', 'x-sentry-auth': AUTH, ...headers },
    body,
  });
}

async function errors() {
  const res = await fetch(svc.url + '/__control/errors');
  assert.equal(res.status, 200);
  return res.json();
}

test('an envelope with an event of given length and an attachment up to the newline keeps both items', async () => {
  // The event payload spans lines: only its length says where it ends.
  const event = JSON.stringify({ event_id: EVENT_ID, level: 'error', message: 'boom' }, null, 2);
  const body = [
    JSON.stringify({ event_id: EVENT_ID, sent_at: '2024-05-01T12:00:00Z' }),
    JSON.stringify({ type: 'event', length: Buffer.byteLength(event), content_type: 'application/json' }),
    event,
    JSON.stringify({ type: 'attachment', filename: 'log.txt' }),
    'last lines of the log',
    '',
  ].join('\n');

  const res = await send(body);
  assert.equal(res.status, 200);
  assert.deepEqual(await res.json(), { id: EVENT_ID });

  const got = await errors();
  assert.deepEqual(got.events, [{ event_id: EVENT_ID, level: 'error', message: 'boom' }]);
  assert.equal(got.envelopes.length, 1);
  const [env] = got.envelopes;
  assert.equal(env.project, '42');
  assert.deepEqual(env.header, { event_id: EVENT_ID, sent_at: '2024-05-01T12:00:00Z' });
  assert.deepEqual(env.auth, {
    header: AUTH,
    from: 'header',
    sentryKey: KEY,
    sentryVersion: '7',
    sentryClient: 'varnex-desktop/3.0.17',
  });
  assert.deepEqual(
    env.items.map((i) => [i.type, i.payloadKind, i.payload]),
    [
      ['event', 'json', { event_id: EVENT_ID, level: 'error', message: 'boom' }],
      ['attachment', 'text', 'last lines of the log'],
    ],
  );
  assert.deepEqual(env.items[1].header, { type: 'attachment', filename: 'log.txt' });
});

test('payload boundaries: lengths over newlines and binary bytes, no final newline, blank trailing lines', async () => {
  const binary = Buffer.from([0x0a, 0xff, 0x00, 0x0a]);
  const body = Buffer.concat([
    Buffer.from('{}\n'),
    Buffer.from(JSON.stringify({ type: 'attachment', length: binary.length }) + '\n'),
    binary,
    Buffer.from('\n'),
    Buffer.from(JSON.stringify({ type: 'session' }) + '\n'),
    Buffer.from('{"sid":"s1","status":"ok"}\n\n'),
    Buffer.from(JSON.stringify({ type: 'event', length: 2 }) + '\n'),
    Buffer.from('{}'),
  ]);
  const res = await send(zlib.gzipSync(body), { headers: { 'content-encoding': 'gzip' } });
  assert.equal(res.status, 200);
  assert.deepEqual(await res.json(), {});

  const { envelopes, events } = await errors();
  assert.deepEqual(
    envelopes[0].items.map((i) => [i.type, i.payloadKind, i.payload]),
    [
      ['attachment', 'base64', binary.toString('base64')],
      ['session', 'json', { sid: 's1', status: 'ok' }],
      ['event', 'json', {}],
    ],
  );
  assert.deepEqual(events, [{}]);
});

test('the key is taken from the auth header, the query or the DSN, and required', async () => {
  const envelope = (header) => `${JSON.stringify(header)}\n{"type":"event"}\n{"message":"m"}\n`;
  const cases = [
    [{ headers: { 'x-sentry-auth': '' }, query: `?sentry_key=${KEY}&sentry_version=7` }, {}, 200, 'query'],
    [{ headers: { 'x-sentry-auth': '' } }, { dsn: `https://${KEY}@errors.example/42` }, 200, 'dsn'],
    [{ headers: { 'x-sentry-auth': 'Sentry sentry_version=7' } }, {}, 401, null],
    [{ headers: { 'x-sentry-auth': '' } }, { dsn: 'not a url' }, 401, null],
  ];
  for (const [options, header, status, from] of cases) {
    const res = await send(envelope(header), options);
    assert.equal(res.status, status, JSON.stringify(options));
  }
  const { envelopes } = await errors();
  assert.deepEqual(
    envelopes.map((e) => [e.auth.from, e.auth.sentryKey]),
    cases.filter((c) => c[2] === 200).map((c) => [c[3], KEY]),
    'refused envelopes are not kept',
  );
});

test('malformed envelopes are refused and not kept', async () => {
  const cases = [
    ['', /empty/],
    ['not json\n', /envelope header is not valid JSON/],
    ['[1]\n', /not a JSON object/],
    ['{}\n{"length":2}\n{}\n', /item 0 header has no type/],
    ['{}\n{"type":"event","length":50}\n{}\n', /shorter than its length 50/],
    ['{}\n{"type":"event","length":-1}\n{}\n', /invalid length/],
    ['{}\n{"type":"event"}\n{}\nbroken\n', /item 1 header is not valid JSON/],
  ];
  for (const [body, message] of cases) {
    const res = await send(body);
    assert.equal(res.status, 400, JSON.stringify(body));
    assert.match((await res.json()).detail, message, JSON.stringify(body));
  }
  assert.deepEqual(await errors(), { envelopes: [], events: [] });
});
