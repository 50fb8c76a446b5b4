'use strict';

// What the embedded web interface sends from its own origin: OTLP JSON exports, error envelopes and analytics.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useService } = require('../lib/spawn');

const svc = useService();

const ORIGIN = 'varnex-app://localhost';

test('OTLP log exports with JSON bodies are kept like protobuf ones, ids as hex', async () => {
  const body = {
    resourceLogs: [
      {
        resource: { attributes: [{ key: 'service.name', value: { stringValue: 'browser' } }] },
        scopeLogs: [
          {
            scope: { name: 'browser-console' },
            logRecords: [
              {
                timeUnixNano: '1700000000000000000',
                severityNumber: 17,
                severityText: 'error',
                body: { stringValue: 'boom' },
                attributes: [{ key: 'code.lineno', value: { intValue: 3 } }],
                traceId: '0af7651916cd43dd8448eb211c80319c',
                spanId: 'b7ad6b7169203331',
              },
            ],
          },
        ],
      },
    ],
  };
  const res = await fetch(`${svc.url}/v1/logs`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', origin: ORIGIN },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('access-control-allow-origin'), ORIGIN);
  const logs = await (await fetch(`${svc.url}/__control/otlp/logs`)).json();
  assert.equal(logs.length, 1);
  assert.deepEqual(
    { body: logs[0].body, sev: logs[0].severityNumber, scope: logs[0].scope.name, line: logs[0].attributes['code.lineno'] },
    { body: 'boom', sev: 17, scope: 'browser-console', line: 3 },
  );
  assert.equal(logs[0].resource['service.name'], 'browser');
  assert.equal(logs[0].traceId, '0af7651916cd43dd8448eb211c80319c');
  assert.equal(logs[0].spanId, 'b7ad6b7169203331');

  const bad = await fetch(`${svc.url}/v1/traces`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{' });
  assert.equal(bad.status, 400);
});

test('preflights of the browser paths are answered; others are not', async () => {
  for (const path of ['/v1/metrics', '/api/8/envelope/', '/mp/track/']) {
    const res = await fetch(svc.url + path, {
      method: 'OPTIONS',
      headers: { origin: ORIGIN, 'access-control-request-method': 'POST', 'access-control-request-headers': 'content-type' },
    });
    assert.equal(res.status, 204, path);
    assert.equal(res.headers.get('access-control-allow-origin'), ORIGIN, path);
    assert.equal(res.headers.get('access-control-allow-headers'), 'content-type', path);
  }
  const other = await fetch(svc.url + '/api/v1/projects', { method: 'OPTIONS', headers: { origin: ORIGIN } });
  assert.equal(other.headers.get('access-control-allow-origin'), null);
});

test('analytics calls are kept, whether data is JSON or base64, form field or query', async () => {
  const event = { event: '$mp_web_page_view', properties: { token: 't', distinct_id: 'd' } };
  const asForm = new URLSearchParams({ data: JSON.stringify([event]) });
  let res = await fetch(`${svc.url}/mp/track/?verbose=1`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: asForm.toString(),
  });
  assert.deepEqual(await res.json(), { status: 1, error: null });
  const b64 = Buffer.from(JSON.stringify({ $distinct_id: 'd', $set: { $email: 'a@example.com' } })).toString('base64');
  res = await fetch(`${svc.url}/mp/engage/?data=${encodeURIComponent(b64)}`);
  assert.equal(await res.text(), '1');
  const got = await (await fetch(`${svc.url}/__control/analytics`)).json();
  assert.deepEqual(got.track, [event]);
  assert.equal(got.engage[0].$set.$email, 'a@example.com');
});
