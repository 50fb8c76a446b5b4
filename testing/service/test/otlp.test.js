'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const zlib = require('node:zlib');
const protobuf = require('protobufjs');
const { useService } = require('../lib/spawn');

const svc = useService();

const root = protobuf.loadSync(path.join(__dirname, '..', 'proto', 'otlp.proto'));

function exportTo(signal, body, headers = {}) {
  return fetch(`${svc.url}/v1/${signal}`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-protobuf', ...headers },
    body,
  });
}

async function collected(signal, query = '') {
  const res = await fetch(`${svc.url}/__control/otlp/${signal}${query}`);
  assert.equal(res.status, 200);
  return res.json();
}

// Hand-built wire encoding, written from the public field numbers independently
// of the service's schema file, so a wrong number there shows up as a wrong decode.
function msg(build) {
  const w = protobuf.Writer.create();
  build(w);
  return w.finish();
}
const str = (w, field, s) => w.uint32((field << 3) | 2).string(s);
const bytes = (w, field, b) => w.uint32((field << 3) | 2).bytes(b);
const sub = (w, field, b) => w.uint32((field << 3) | 2).bytes(b);
const varint = (w, field, n) => w.uint32((field << 3) | 0).uint64(n);
const fixed64 = (w, field, n) => w.uint32((field << 3) | 1).fixed64(n);
const sfixed64 = (w, field, n) => w.uint32((field << 3) | 1).sfixed64(n);
const double = (w, field, x) => w.uint32((field << 3) | 1).double(x);
const packedFixed64 = (w, field, list) => {
  w.uint32((field << 3) | 2).fork();
  for (const n of list) w.fixed64(n);
  w.ldelim();
};
const packedDouble = (w, field, list) => {
  w.uint32((field << 3) | 2).fork();
  for (const x of list) w.double(x);
  w.ldelim();
};
const stringValue = (s) => msg((w) => str(w, 1, s));
const intValue = (n) => msg((w) => varint(w, 3, n));
const keyValue = (key, value) =>
  msg((w) => {
    str(w, 1, key);
    sub(w, 2, value);
  });
const resource = (attrs) =>
  msg((w) => {
    for (const [k, v] of attrs) sub(w, 1, keyValue(k, stringValue(v)));
  });
const scope = (name, version) =>
  msg((w) => {
    str(w, 1, name);
    str(w, 2, version);
  });

const RESOURCE = [
  ['service.name', 'desktop'],
  ['user.email', 'anonymous'],
];
const TRACE_ID = Buffer.from('0102030405060708090a0b0c0d0e0f10', 'hex');
const SPAN_ID = Buffer.from('1112131415161718', 'hex');
const PARENT_ID = Buffer.from('2122232425262728', 'hex');

test('log records of a gzip-compressed export come back flattened with every attribute value kind', async () => {
  const Request = root.lookupType('otlp.ExportLogsServiceRequest');
  const request = Request.fromObject({
    resourceLogs: [
      {
        resource: { attributes: RESOURCE.map(([key, v]) => ({ key, value: { stringValue: v } })) },
        scopeLogs: [
          {
            scope: { name: 'varnex_desktop_lib::utils::cli', version: '3.0.17' },
            logRecords: [
              {
                timeUnixNano: '1714567890123456789',
                severityNumber: 9,
                severityText: 'INFO',
                body: { stringValue: 'started' },
                attributes: [
                  { key: 's', value: { stringValue: '' } },
                  { key: 'b', value: { boolValue: false } },
                  { key: 'i', value: { intValue: 0 } },
                  { key: 'big', value: { intValue: '9007199254740993' } },
                  { key: 'neg', value: { intValue: -5 } },
                  { key: 'd', value: { doubleValue: 1.5 } },
                  { key: 'arr', value: { arrayValue: { values: [{ stringValue: 'x' }, { intValue: 2 }] } } },
                  { key: 'kv', value: { kvlistValue: { values: [{ key: 'k', value: { boolValue: true } }] } } },
                  { key: 'raw', value: { bytesValue: Buffer.from([1, 2]) } },
                  { key: 'unset', value: {} },
                ],
                traceId: TRACE_ID,
                spanId: SPAN_ID,
              },
              { severityNumber: 17, severityText: 'ERROR', body: { stringValue: 'failed' } },
            ],
          },
        ],
      },
    ],
  });
  const res = await exportTo('logs', zlib.gzipSync(Request.encode(request).finish()), { 'content-encoding': 'gzip' });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'application/x-protobuf');
  assert.equal((await res.arrayBuffer()).byteLength, 0, 'an empty response message encodes to no bytes');

  const records = await collected('logs');
  assert.equal(records.length, 2);
  const [info, error] = records;
  assert.deepEqual(info.resource, { 'service.name': 'desktop', 'user.email': 'anonymous' });
  assert.deepEqual(info.scope, { name: 'varnex_desktop_lib::utils::cli', version: '3.0.17', attributes: {} });
  assert.equal(info.timeUnixNano, '1714567890123456789', 'nanosecond times keep every digit');
  assert.equal(info.observedTimeUnixNano, '0');
  assert.deepEqual([info.severityNumber, info.severityText, info.body], [9, 'INFO', 'started']);
  assert.deepEqual(info.attributes, {
    s: '',
    b: false,
    i: 0,
    big: '9007199254740993',
    neg: -5,
    d: 1.5,
    arr: ['x', 2],
    kv: { k: true },
    raw: Buffer.from([1, 2]).toString('base64'),
    unset: null,
  });
  assert.equal(info.traceId, TRACE_ID.toString('hex'));
  assert.equal(info.spanId, SPAN_ID.toString('hex'));
  assert.deepEqual([error.severityNumber, error.severityText, error.body], [17, 'ERROR', 'failed']);
  assert.deepEqual([error.traceId, error.spanId, error.attributes], ['', '', {}]);

  const raw = await collected('logs', '?raw=1');
  assert.equal(raw.length, 1);
  assert.equal(raw[0].resourceLogs[0].scopeLogs[0].logRecords[1].severityText, 'ERROR');
});

test('log record fields are read at their wire field numbers', async () => {
  const record = msg((w) => {
    fixed64(w, 1, 1000);
    varint(w, 2, 13);
    str(w, 3, 'WARN');
    sub(w, 5, stringValue('careful'));
    sub(w, 6, keyValue('count', intValue(7)));
    bytes(w, 9, TRACE_ID);
    bytes(w, 10, SPAN_ID);
    fixed64(w, 11, 2000);
    str(w, 12, 'app.event');
  });
  const body = msg((w) =>
    sub(
      w,
      1,
      msg((rl) => {
        sub(rl, 1, resource(RESOURCE));
        sub(
          rl,
          2,
          msg((sl) => {
            sub(sl, 1, scope('target', '1'));
            sub(sl, 2, record);
          }),
        );
      }),
    ),
  );
  assert.equal((await exportTo('logs', body)).status, 200);
  const [r] = await collected('logs');
  assert.deepEqual(r, {
    resource: { 'service.name': 'desktop', 'user.email': 'anonymous' },
    scope: { name: 'target', version: '1', attributes: {} },
    timeUnixNano: '1000',
    observedTimeUnixNano: '2000',
    severityNumber: 13,
    severityText: 'WARN',
    body: 'careful',
    attributes: { count: 7 },
    eventName: 'app.event',
    traceId: TRACE_ID.toString('hex'),
    spanId: SPAN_ID.toString('hex'),
    flags: 0,
  });
});

function metricsExport(metrics) {
  return msg((w) =>
    sub(
      w,
      1,
      msg((rm) => {
        sub(rm, 1, resource(RESOURCE));
        sub(
          rm,
          2,
          msg((sm) => {
            sub(sm, 1, scope('varnex-desktop', ''));
            for (const m of metrics) sub(sm, 2, m);
          }),
        );
      }),
    ),
  );
}

function counter(name, points) {
  return msg((m) => {
    str(m, 1, name);
    str(m, 2, 'counts things');
    sub(
      m,
      7,
      msg((sum) => {
        for (const [attrs, value] of points) {
          sub(
            sum,
            1,
            msg((p) => {
              for (const [k, v] of attrs) sub(p, 7, keyValue(k, stringValue(v)));
              fixed64(p, 2, 10);
              fixed64(p, 3, 20);
              sfixed64(p, 6, value);
            }),
          );
        }
        varint(sum, 2, 2);
        varint(sum, 3, 1);
      }),
    );
  });
}

test('metric data points are grouped by metric name in arrival order', async () => {
  const gauge = msg((m) => {
    str(m, 1, 'queue_depth');
    str(m, 3, '{items}');
    sub(
      m,
      5,
      msg((g) =>
        sub(
          g,
          1,
          msg((p) => {
            fixed64(p, 3, 30);
            double(p, 4, 0.25);
          }),
        ),
      ),
    );
  });
  const histogram = msg((m) => {
    str(m, 1, 'desktop_startup_duration_ms');
    str(m, 2, 'Duration of `startup` in milliseconds');
    sub(
      m,
      9,
      msg((h) => {
        sub(
          h,
          1,
          msg((p) => {
            sub(p, 9, keyValue('outcome', stringValue('ok')));
            fixed64(p, 2, 10);
            fixed64(p, 3, 20);
            fixed64(p, 4, 3);
            double(p, 5, 42.5);
            packedFixed64(p, 6, [1, 2, 0]);
            packedDouble(p, 7, [10, 100]);
            double(p, 11, 2.5);
            double(p, 12, 30);
          }),
        );
        varint(h, 2, 2);
      }),
    );
  });

  const first = metricsExport([counter('desktop_event_total', [[[['event', 'login']], 1]]), gauge, histogram]);
  const second = metricsExport([
    counter('desktop_event_total', [
      [[['event', 'login']], 2],
      [[['event', 'logout']], 1],
    ]),
  ]);
  assert.equal((await exportTo('metrics', first)).status, 200);
  assert.equal((await exportTo('metrics', zlib.gzipSync(second), { 'content-encoding': 'gzip' })).status, 200);

  const metrics = await collected('metrics');
  assert.deepEqual(Object.keys(metrics).sort(), ['desktop_event_total', 'desktop_startup_duration_ms', 'queue_depth']);

  const events = metrics.desktop_event_total;
  assert.deepEqual(
    [events.kind, events.temporality, events.isMonotonic, events.description],
    ['sum', 'cumulative', true, 'counts things'],
  );
  assert.deepEqual(
    events.points.map((p) => [p.attributes.event, p.value, p.valueType]),
    [
      ['login', 1, 'int'],
      ['login', 2, 'int'],
      ['logout', 1, 'int'],
    ],
  );
  assert.deepEqual(events.points[0].resource, { 'service.name': 'desktop', 'user.email': 'anonymous' });
  assert.deepEqual(events.points[0].scope.name, 'varnex-desktop');
  assert.deepEqual([events.points[0].startTimeUnixNano, events.points[0].timeUnixNano], ['10', '20']);

  const depth = metrics.queue_depth;
  assert.deepEqual([depth.kind, depth.unit], ['gauge', '{items}']);
  assert.deepEqual(
    depth.points.map((p) => [p.value, p.valueType, p.timeUnixNano]),
    [[0.25, 'double', '30']],
  );

  const hist = metrics.desktop_startup_duration_ms;
  assert.deepEqual([hist.kind, hist.temporality], ['histogram', 'cumulative']);
  const [hp] = hist.points;
  assert.deepEqual(
    { attributes: hp.attributes, count: hp.count, sum: hp.sum, min: hp.min, max: hp.max },
    { attributes: { outcome: 'ok' }, count: 3, sum: 42.5, min: 2.5, max: 30 },
  );
  assert.deepEqual([hp.bucketCounts, hp.explicitBounds], [[1, 2, 0], [10, 100]]);
});

test('spans are grouped by name with ids, kind, status, events and links', async () => {
  const span = (name, extra) =>
    msg((s) => {
      bytes(s, 1, TRACE_ID);
      bytes(s, 2, SPAN_ID);
      str(s, 5, name);
      fixed64(s, 7, 100);
      fixed64(s, 8, 200);
      extra(s);
    });
  const probe = span('startup_probe', (s) => {
    bytes(s, 4, PARENT_ID);
    varint(s, 6, 3);
    sub(s, 9, keyValue('http.status', intValue(503)));
    sub(
      s,
      11,
      msg((e) => {
        fixed64(e, 1, 150);
        str(e, 2, 'retry');
        sub(e, 3, keyValue('attempt', intValue(2)));
      }),
    );
    sub(
      s,
      13,
      msg((l) => {
        bytes(l, 1, TRACE_ID);
        bytes(l, 2, PARENT_ID);
      }),
    );
    sub(
      s,
      15,
      msg((st) => {
        str(st, 2, 'unavailable');
        varint(st, 3, 2);
      }),
    );
  });
  const plain = span('startup_probe', () => {});
  const other = span('close', (s) => varint(s, 6, 1));
  const body = msg((w) =>
    sub(
      w,
      1,
      msg((rs) => {
        sub(rs, 1, resource(RESOURCE));
        sub(
          rs,
          2,
          msg((ss) => {
            sub(ss, 1, scope('varnex-desktop', ''));
            for (const s of [probe, plain, other]) sub(ss, 2, s);
          }),
        );
      }),
    ),
  );
  assert.equal((await exportTo('traces', body)).status, 200);

  const spans = await collected('traces');
  assert.deepEqual(Object.keys(spans).sort(), ['close', 'startup_probe']);
  assert.equal(spans.startup_probe.length, 2);
  const [p, q] = spans.startup_probe;
  assert.deepEqual(p, {
    name: 'startup_probe',
    traceId: TRACE_ID.toString('hex'),
    spanId: SPAN_ID.toString('hex'),
    parentSpanId: PARENT_ID.toString('hex'),
    traceState: '',
    kind: 'client',
    startTimeUnixNano: '100',
    endTimeUnixNano: '200',
    attributes: { 'http.status': 503 },
    events: [{ name: 'retry', timeUnixNano: '150', attributes: { attempt: 2 } }],
    links: [{ traceId: TRACE_ID.toString('hex'), spanId: PARENT_ID.toString('hex'), attributes: {} }],
    status: { code: 'error', message: 'unavailable' },
    resource: { 'service.name': 'desktop', 'user.email': 'anonymous' },
    scope: { name: 'varnex-desktop', version: '', attributes: {} },
  });
  assert.deepEqual([q.parentSpanId, q.kind, q.status], ['', 'unspecified', { code: 'unset', message: '' }]);
  assert.equal(spans.close[0].kind, 'internal');
});

test('exports that are neither protobuf nor JSON or do not decode are refused and not kept', async () => {
  const cases = [
    ['logs', { 'content-type': 'text/plain' }, '{}', 415],
    ['logs', { 'content-type': 'application/json' }, '{"resourceLogs":', 400],
    ['metrics', { 'content-type': 'application/x-protobuf' }, Buffer.from([0x0a, 0x05, 0x01]), 400],
    ['traces', { 'content-type': 'application/x-protobuf', 'content-encoding': 'zstd' }, Buffer.from([0]), 415],
    ['traces', { 'content-type': 'application/x-protobuf', 'content-encoding': 'gzip' }, Buffer.from('nope'), 400],
  ];
  for (const [signal, headers, body, status] of cases) {
    const res = await fetch(`${svc.url}/v1/${signal}`, { method: 'POST', headers, body });
    assert.equal(res.status, status, `${signal} ${JSON.stringify(headers)}`);
  }
  assert.deepEqual(await collected('logs'), []);
  assert.deepEqual(await collected('metrics'), {});
  assert.deepEqual(await collected('traces'), {});
});

test('a scripted failure of the collector keeps the export out of the store; reset empties it', async () => {
  const body = metricsExport([counter('desktop_error_total', [[[['kind', 'network']], 1]])]);
  await fetch(svc.url + '/__control/script', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ method: 'POST', path: '/v1/metrics', status: 503 }),
  });
  assert.equal((await exportTo('metrics', body)).status, 503);
  assert.deepEqual(await collected('metrics'), {});
  assert.equal((await exportTo('metrics', body)).status, 200);
  assert.deepEqual(Object.keys(await collected('metrics')), ['desktop_error_total']);

  await fetch(svc.url + '/__control/reset', { method: 'POST' });
  assert.deepEqual(await collected('metrics'), {});
});
