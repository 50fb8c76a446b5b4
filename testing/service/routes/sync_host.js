// The runtime gateway's SSH host list: the desktop program publishes the allowed SSH host names of a local
// runtime with POST {gateway_url}/install/sync-host and clears them with DELETE there. gateway_url is what the
// allocation in gateway.js hands out: this service's /gateway/<region>.
//
// Both methods need "Authorization: Bearer <connection token>" (401 without). POST takes exactly
// {"hostNames": [...], "slurmSshHostNames": [...], "slurmApiUrls": [...]} (string arrays, in this order; 422
// otherwise) and keeps it as the row of that region and token; DELETE removes the row. Faults come from
// /__control/script as for every route.
// GET /__control/sync-host shows {rows: [{region, token, hostNames, slurmSshHostNames, slurmApiUrls}],
// calls: [{method, region, authorization, body, status}]} in arrival order.
'use strict';

const BODY_KEYS = ['hostNames', 'slurmSshHostNames', 'slurmApiUrls'];

function bodyProblem(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return 'body must be a JSON object';
  if (Object.keys(body).join(',') !== BODY_KEYS.join(',')) return `keys must be ${BODY_KEYS.join(', ')} in this order`;
  for (const key of BODY_KEYS) {
    if (!Array.isArray(body[key]) || !body[key].every((v) => typeof v === 'string')) {
      return `${key} must be an array of strings`;
    }
  }
  return null;
}

function register({ app, onReset }) {
  let rows = new Map(); // "region\ntoken" -> row
  let calls = [];
  onReset(() => {
    rows = new Map();
    calls = [];
  });

  const handle = (req, res) => {
    const call = {
      method: req.method,
      region: req.params.region,
      authorization: req.headers.authorization ?? null,
      body: req.body ?? null,
    };
    calls.push(call);
    const answer = (status, json) => {
      call.status = status;
      res.status(status).json(json);
    };
    const match = /^Bearer (\S+)$/.exec(req.headers.authorization || '');
    if (!match) return answer(401, { detail: 'Not authenticated' });
    const key = `${req.params.region}\n${match[1]}`;
    if (req.method === 'DELETE') {
      const removed = rows.delete(key);
      return answer(200, { ok: true, removed });
    }
    if (req.bodyError) return answer(400, { detail: req.bodyError });
    const problem = bodyProblem(req.body);
    if (problem) return answer(422, { detail: problem });
    rows.set(key, { region: req.params.region, token: match[1], ...req.body });
    return answer(200, { ok: true });
  };
  app.post('/gateway/:region/install/sync-host', handle);
  app.delete('/gateway/:region/install/sync-host', handle);

  app.get('/__control/sync-host', (req, res) => {
    res.json({ rows: [...rows.values()], calls });
  });
}

module.exports = { register };
