// Product-analytics sink under /mp/: takes tracked events, profile updates and session-recording batches the way
// the browser analytics client sends them, and shows them to tests under /__control/analytics.
'use strict';

// The client sends `data=` as form field or query parameter, as JSON or base64 JSON.
function decodeData(text) {
  if (typeof text !== 'string' || text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    try {
      return JSON.parse(Buffer.from(text, 'base64').toString('utf8'));
    } catch {
      return null;
    }
  }
}

function payloadOf(req) {
  const raw = req.rawBody ? req.rawBody.toString('utf8') : '';
  let data = null;
  if (raw !== '') {
    const form = new URLSearchParams(raw);
    data = form.has('data') ? decodeData(form.get('data')) : decodeData(raw);
  }
  if (data === null && typeof req.query.data === 'string') data = decodeData(req.query.data);
  return data;
}

function register({ app, onReset }) {
  const received = { track: [], engage: [], record: [], other: [] };
  onReset(() => {
    for (const k of Object.keys(received)) received[k] = [];
  });

  app.all('/mp/:kind/', (req, res) => {
    const kind = req.params.kind;
    const data = payloadOf(req);
    const list = received[kind] || received.other;
    if (kind === 'record') list.push({ query: req.query, bytes: req.rawBody ? req.rawBody.length : 0 });
    else if (Array.isArray(data)) list.push(...data);
    else if (data !== null) list.push(data);
    else list.push({ kind, raw: req.rawBody ? req.rawBody.toString('utf8').slice(0, 2000) : '' });
    // The client reads 1 (or a JSON status when verbose) as success; flags/decide calls take an empty object.
    if (kind === 'flags' || kind === 'decide') res.json({});
    else if (req.query.verbose === '1') res.json({ status: 1, error: null });
    else res.type('text/plain').send('1');
  });

  app.get('/__control/analytics', (req, res) => {
    res.json(received);
  });
}

module.exports = { register };
