// Cross-origin access for what the embedded web interface sends from its own origin: OTLP/HTTP exports, error
// report envelopes and product-analytics calls. Registered before the sinks: route files load in name order, and
// this name sorts first.
'use strict';

const BROWSER_PATHS = [/^\/v1\/(logs|metrics|traces)$/, /^\/api\/[^/]+\/envelope\/$/, /^\/mp\//];

function register({ app }) {
  app.use((req, res, next) => {
    if (!BROWSER_PATHS.some((re) => re.test(req.path))) return next();
    const origin = req.headers.origin;
    if (origin) {
      res.set('Access-Control-Allow-Origin', origin);
      res.set('Vary', 'Origin');
    }
    if (req.method !== 'OPTIONS') return next();
    res.set('Access-Control-Allow-Methods', 'POST, GET, OPTIONS');
    res.set('Access-Control-Allow-Headers', req.headers['access-control-request-headers'] || 'content-type');
    res.set('Access-Control-Max-Age', '600');
    res.status(204).end();
  });
}

module.exports = { register };
