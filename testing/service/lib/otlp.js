// Decodes OTLP/HTTP protobuf export requests and flattens them into the shapes
// tests read: log records, metric data points by metric name, spans by name.
'use strict';

const path = require('node:path');
const protobuf = require('protobufjs');

const root = protobuf.loadSync(path.join(__dirname, '..', 'proto', 'otlp.proto'));

const MESSAGES = {
  logs: ['ExportLogsServiceRequest', 'ExportLogsServiceResponse'],
  metrics: ['ExportMetricsServiceRequest', 'ExportMetricsServiceResponse'],
  traces: ['ExportTraceServiceRequest', 'ExportTraceServiceResponse'],
};

const SIGNALS = Object.fromEntries(
  Object.entries(MESSAGES).map(([signal, [request, response]]) => [
    signal,
    { request: root.lookupType(`otlp.${request}`), response: root.lookupType(`otlp.${response}`) },
  ]),
);

// Plain JSON close to OTLP's own JSON form: 64-bit integers as decimal strings
// (nanosecond times do not fit a double), bytes as base64, enums as numbers.
const TO_OBJECT = { longs: String, enums: Number, bytes: String, defaults: false, arrays: false, oneofs: false };

function decodeRequest(signal, buffer) {
  const type = SIGNALS[signal].request;
  return type.toObject(type.decode(buffer), TO_OBJECT);
}

// OTLP's JSON form carries trace and span ids as hex; protobufjs reads bytes from base64.
const ID_KEYS = new Set(['traceId', 'spanId', 'parentSpanId']);
function idsToBase64(value) {
  if (Array.isArray(value)) return value.map(idsToBase64);
  if (value === null || typeof value !== 'object') return value;
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    out[k] = ID_KEYS.has(k) && typeof v === 'string' && /^[0-9a-f]*$/i.test(v) ? Buffer.from(v, 'hex').toString('base64') : idsToBase64(v);
  }
  return out;
}

function decodeJsonRequest(signal, buffer) {
  const type = SIGNALS[signal].request;
  return type.toObject(type.fromObject(idsToBase64(JSON.parse(buffer.toString('utf8')))), TO_OBJECT);
}

// An empty response message: no partial-success report.
function emptyResponse(signal) {
  const type = SIGNALS[signal].response;
  return Buffer.from(type.encode(type.create({})).finish());
}

function int64(text) {
  if (text === undefined) return 0;
  const n = Number(text);
  return Number.isSafeInteger(n) ? n : text;
}

function hex(base64) {
  return Buffer.from(base64 || '', 'base64').toString('hex');
}

function anyValue(v) {
  if (!v) return null;
  if ('stringValue' in v) return v.stringValue;
  if ('boolValue' in v) return v.boolValue;
  if ('intValue' in v) return int64(v.intValue);
  if ('doubleValue' in v) return v.doubleValue;
  if ('arrayValue' in v) return (v.arrayValue.values || []).map(anyValue);
  if ('kvlistValue' in v) return attributes(v.kvlistValue.values);
  if ('bytesValue' in v) return v.bytesValue;
  return null;
}

function attributes(list) {
  const out = {};
  for (const kv of list || []) out[kv.key || ''] = anyValue(kv.value);
  return out;
}

function scope(s) {
  return { name: s?.name || '', version: s?.version || '', attributes: attributes(s?.attributes) };
}

function nanos(v) {
  return v === undefined ? '0' : String(v);
}

function flattenLogs(requests) {
  const records = [];
  for (const req of requests) {
    for (const rl of req.resourceLogs || []) {
      const resource = attributes(rl.resource?.attributes);
      for (const sl of rl.scopeLogs || []) {
        const sc = scope(sl.scope);
        for (const r of sl.logRecords || []) {
          records.push({
            resource,
            scope: sc,
            timeUnixNano: nanos(r.timeUnixNano),
            observedTimeUnixNano: nanos(r.observedTimeUnixNano),
            severityNumber: r.severityNumber || 0,
            severityText: r.severityText || '',
            body: anyValue(r.body),
            attributes: attributes(r.attributes),
            eventName: r.eventName || '',
            traceId: hex(r.traceId),
            spanId: hex(r.spanId),
            flags: r.flags || 0,
          });
        }
      }
    }
  }
  return records;
}

const TEMPORALITY = ['unspecified', 'delta', 'cumulative'];

function numberPoint(p, common) {
  const isInt = 'asInt' in p;
  return {
    ...common,
    attributes: attributes(p.attributes),
    startTimeUnixNano: nanos(p.startTimeUnixNano),
    timeUnixNano: nanos(p.timeUnixNano),
    value: isInt ? int64(p.asInt) : p.asDouble ?? null,
    valueType: isInt ? 'int' : 'double',
  };
}

function histogramPoint(p, common) {
  return {
    ...common,
    attributes: attributes(p.attributes),
    startTimeUnixNano: nanos(p.startTimeUnixNano),
    timeUnixNano: nanos(p.timeUnixNano),
    count: int64(p.count),
    sum: p.sum ?? null,
    min: p.min ?? null,
    max: p.max ?? null,
    bucketCounts: (p.bucketCounts || []).map(int64),
    explicitBounds: p.explicitBounds || [],
  };
}

// Metrics keyed by name; points in arrival order, so with cumulative export the
// last point of an attribute set holds the current total.
function flattenMetrics(requests) {
  const byName = {};
  for (const req of requests) {
    for (const rm of req.resourceMetrics || []) {
      const resource = attributes(rm.resource?.attributes);
      for (const sm of rm.scopeMetrics || []) {
        const common = { resource, scope: scope(sm.scope) };
        for (const m of sm.metrics || []) {
          const entry = (byName[m.name || ''] ??= { name: m.name || '', points: [] });
          entry.description = m.description || '';
          entry.unit = m.unit || '';
          if (m.sum) {
            entry.kind = 'sum';
            entry.temporality = TEMPORALITY[m.sum.aggregationTemporality || 0] || 'unspecified';
            entry.isMonotonic = Boolean(m.sum.isMonotonic);
            for (const p of m.sum.dataPoints || []) entry.points.push(numberPoint(p, common));
          } else if (m.gauge) {
            entry.kind = 'gauge';
            for (const p of m.gauge.dataPoints || []) entry.points.push(numberPoint(p, common));
          } else if (m.histogram) {
            entry.kind = 'histogram';
            entry.temporality = TEMPORALITY[m.histogram.aggregationTemporality || 0] || 'unspecified';
            for (const p of m.histogram.dataPoints || []) entry.points.push(histogramPoint(p, common));
          } else {
            entry.kind ??= 'unknown';
          }
        }
      }
    }
  }
  return byName;
}

const SPAN_KIND = ['unspecified', 'internal', 'server', 'client', 'producer', 'consumer'];
const STATUS_CODE = ['unset', 'ok', 'error'];

// Spans keyed by name, each list in arrival order.
function flattenTraces(requests) {
  const byName = {};
  for (const req of requests) {
    for (const rs of req.resourceSpans || []) {
      const resource = attributes(rs.resource?.attributes);
      for (const ss of rs.scopeSpans || []) {
        const sc = scope(ss.scope);
        for (const s of ss.spans || []) {
          const name = s.name || '';
          (byName[name] ??= []).push({
            name,
            traceId: hex(s.traceId),
            spanId: hex(s.spanId),
            parentSpanId: hex(s.parentSpanId),
            traceState: s.traceState || '',
            kind: SPAN_KIND[s.kind || 0] || String(s.kind),
            startTimeUnixNano: nanos(s.startTimeUnixNano),
            endTimeUnixNano: nanos(s.endTimeUnixNano),
            attributes: attributes(s.attributes),
            events: (s.events || []).map((e) => ({
              name: e.name || '',
              timeUnixNano: nanos(e.timeUnixNano),
              attributes: attributes(e.attributes),
            })),
            links: (s.links || []).map((l) => ({
              traceId: hex(l.traceId),
              spanId: hex(l.spanId),
              attributes: attributes(l.attributes),
            })),
            status: {
              code: STATUS_CODE[s.status?.code || 0] || String(s.status.code),
              message: s.status?.message || '',
            },
            resource,
            scope: sc,
          });
        }
      }
    }
  }
  return byName;
}

const FLATTEN = { logs: flattenLogs, metrics: flattenMetrics, traces: flattenTraces };

module.exports = { decodeJsonRequest, root, SIGNALS, decodeRequest, emptyResponse, FLATTEN };
