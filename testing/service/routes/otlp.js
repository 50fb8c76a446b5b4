// OTLP/HTTP collector sink: accepts protobuf exports of logs, metrics and
// traces, keeps them decoded, and shows them to tests under /__control/otlp/.
'use strict';

const { mediaType } = require('../lib/body');
const { decodeRequest, decodeJsonRequest, emptyResponse, FLATTEN } = require('../lib/otlp');

const PROTOBUF = 'application/x-protobuf';

function register({ app, onReset }) {
  const received = { logs: [], metrics: [], traces: [] };
  onReset(() => {
    for (const signal of Object.keys(received)) received[signal] = [];
  });

  for (const signal of Object.keys(received)) {
    const response = emptyResponse(signal);

    app.post(`/v1/${signal}`, (req, res) => {
      const type = mediaType(req);
      // The web interface exports with JSON bodies.
      if (type === 'application/json') {
        try {
          received[signal].push(decodeJsonRequest(signal, req.rawBody));
        } catch (err) {
          res.status(400).json({ error: `cannot decode OTLP ${signal} JSON request: ${err.message}` });
          return;
        }
        res.status(200).json({});
        return;
      }
      if (type !== PROTOBUF) {
        res.status(415).json({ error: `expected content-type ${PROTOBUF}, got "${type}"` });
        return;
      }
      let decoded;
      try {
        decoded = decodeRequest(signal, req.rawBody);
      } catch (err) {
        res.status(400).json({ error: `cannot decode OTLP ${signal} request: ${err.message}` });
        return;
      }
      received[signal].push(decoded);
      res.status(200).type(PROTOBUF).end(response);
    });

    // ?raw=1 gives the decoded export requests as they arrived.
    app.get(`/__control/otlp/${signal}`, (req, res) => {
      const raw = req.query.raw !== undefined && req.query.raw !== '0';
      res.json(raw ? received[signal] : FLATTEN[signal](received[signal]));
    });
  }
}

module.exports = { register };
