// Region discovery, gateway hosts and gateway allocation.
//
// GET /api/v1/discovery answers the map of gateway hosts to regions. By default it names this service itself,
// whose Socket.IO namespace "/discovery" acknowledges every "ping" at once (region "us-east1").
// POST /__control/gateways starts real Socket.IO gateway hosts of their own on loopback ports and makes them the
// map; each host behaves by its mode:
//   "ack"             acknowledges every "ping" after delayMs
//   "silent"          joins the namespace but never acknowledges
//   "refuse"          refuses to let the client join the namespace (a connect error)
//   "close-on-join"   closes the Engine.IO session when the client asks to join the namespace
//   "close-handshake" a bare TCP listener that closes the connection as soon as the handshake request arrives
//   "deep-ack"        acknowledges every "ping" with data nested `depth` arrays deep (default 400000), written
//                     as raw packet text (no JSON encoder would write it)
// Body: {"hosts": [{"region": "eu-west1", "mode": "ack", "delayMs": 5, "path": "/socket.io",
//                   "pingIntervalMs": 25000, "pingTimeoutMs": 20000}, ...],
//        "allocationDelayMs": 0}. Answer: {"hosts": [{"host": "http://127.0.0.1:PORT", "region": ...}, ...]}.
// The two heartbeat numbers are Engine.IO's: the host pings each session that often and drops one whose pong has
// not come within the time-out.
// GET /__control/gateways shows the map, the hosts' pings, every allocation made, and each host's heartbeats:
// {"host", "pings": Engine.IO pings sent, "pongs": pongs received, "closed": [reasons sessions ended for]}.
//
// POST /api/v1/local_runtime/getting_gateway allocates a gateway for a bearer of the cookie "token=" that a
// sign-in here handed out, and checks the body's five keys.
'use strict';

const crypto = require('node:crypto');
const http = require('node:http');
const net = require('node:net');
const { Server: SocketServer } = require('socket.io');

const MODES = new Set(['ack', 'silent', 'refuse', 'close-on-join', 'close-handshake', 'deep-ack']);

function answerPings(namespace, delayMs, onPing) {
  namespace.on('connection', (socket) => {
    socket.on('ping', (...args) => {
      onPing();
      const ack = args[args.length - 1];
      if (typeof ack !== 'function') return;
      if (delayMs === 0) ack({});
      else setTimeout(() => ack({}), delayMs);
    });
  });
}

// Counts a host's Engine.IO heartbeats and how its sessions end.
function watchHeartbeats(io, heartbeats) {
  io.engine.on('connection', (conn) => {
    conn.on('packetCreate', (packet) => {
      if (packet.type === 'ping') heartbeats.pings++;
    });
    conn.on('packet', (packet) => {
      if (packet.type === 'pong') heartbeats.pongs++;
    });
    conn.on('close', (reason) => heartbeats.closed.push(reason));
  });
}

async function startHost(spec, stats) {
  const mode = spec.mode ?? 'ack';
  if (mode === 'close-handshake') {
    const server = net.createServer((socket) => {
      socket.once('data', () => socket.destroy());
      socket.on('error', () => {});
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return { port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)), server };
  }
  const server = http.createServer();
  const io = new SocketServer(server, {
    serveClient: false,
    path: spec.path ?? '/socket.io',
    transports: ['polling'],
    pingInterval: spec.pingIntervalMs ?? 25000,
    pingTimeout: spec.pingTimeoutMs ?? 20000,
  });
  const heartbeats = { pings: 0, pongs: 0, closed: [] };
  watchHeartbeats(io, heartbeats);
  const discovery = io.of('/discovery');
  if (mode === 'refuse') discovery.use((socket, next) => next(new Error('gateway refuses connections')));
  if (mode === 'close-on-join') discovery.use((socket) => socket.conn.close());
  if (mode === 'ack') answerPings(discovery, spec.delayMs ?? 0, () => stats.pings++);
  if (mode === 'silent') discovery.on('connection', (socket) => socket.on('ping', () => stats.pings++));
  if (mode === 'deep-ack') {
    const depth = spec.depth ?? 400000;
    discovery.on('connection', (socket) => {
      // The acknowledgement is written below Socket.IO, on the Engine.IO connection, with the ping's own id.
      socket.conn.on('packet', (packet) => {
        const m = packet.type === 'message' && typeof packet.data === 'string' && /^2\/discovery,(\d+)\[/.exec(packet.data);
        if (!m) return;
        stats.pings++;
        socket.conn.write(`3/discovery,${m[1]}` + '['.repeat(depth) + ']'.repeat(depth));
      });
    });
  }
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    heartbeats,
    close: () =>
      new Promise((resolve) => {
        io.close();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

function validHosts(body) {
  if (!body || typeof body !== 'object' || !Array.isArray(body.hosts)) throw new Error('expected {"hosts": [...]}');
  for (const [i, h] of body.hosts.entries()) {
    if (!h || typeof h !== 'object') throw new Error(`hosts[${i}] must be an object`);
    if (typeof h.region !== 'string') throw new Error(`hosts[${i}].region must be a string`);
    if (h.mode !== undefined && !MODES.has(h.mode)) throw new Error(`hosts[${i}].mode is unknown`);
    if (h.delayMs !== undefined && !(Number.isInteger(h.delayMs) && h.delayMs >= 0)) {
      throw new Error(`hosts[${i}].delayMs must be a whole number >= 0`);
    }
    if (h.path !== undefined && typeof h.path !== 'string') throw new Error(`hosts[${i}].path must be a string`);
    if (h.depth !== undefined && !(Number.isInteger(h.depth) && h.depth >= 1)) {
      throw new Error(`hosts[${i}].depth must be a whole number >= 1`);
    }
    for (const key of ['pingIntervalMs', 'pingTimeoutMs']) {
      if (h[key] !== undefined && !(Number.isInteger(h[key]) && h[key] > 0)) {
        throw new Error(`hosts[${i}].${key} must be a whole number > 0`);
      }
    }
  }
  return body.hosts;
}

function cookieToken(req) {
  for (const part of (req.headers.cookie || '').split(';')) {
    const [name, ...rest] = part.trim().split('=');
    if (name === 'token') return rest.join('=');
  }
  return undefined;
}

const REQUEST_KEYS = ['machine_name', 'is_gpu', 'region', 'is_desktop_app', 'docker_image_id'];

function requestProblem(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return 'body must be a JSON object';
  const keys = Object.keys(body);
  if (keys.join(',') !== REQUEST_KEYS.join(',')) return `keys must be ${REQUEST_KEYS.join(', ')} in this order`;
  if (typeof body.machine_name !== 'string') return 'machine_name must be a string';
  if (typeof body.is_gpu !== 'boolean') return 'is_gpu must be a boolean';
  if (typeof body.region !== 'string') return 'region must be a string';
  if (body.is_desktop_app !== true) return 'is_desktop_app must be true';
  if (body.docker_image_id !== null && typeof body.docker_image_id !== 'string') {
    return 'docker_image_id must be a string or null';
  }
  return null;
}

function register(ctx) {
  const { app, io, onReset } = ctx;
  let hosts = []; // {host, region, close}
  let map = null; // null: this service itself
  let allocations = [];
  let allocationDelayMs = 0;
  let imageRegistry = '127.0.0.1:15000';
  const stats = { pings: 0 };

  answerPings(io.of('/discovery'), 0, () => stats.pings++);

  const closeHosts = async () => {
    const closing = hosts.map((h) => h.close());
    hosts = [];
    await Promise.all(closing);
  };
  onReset(() => {
    closeHosts();
    map = null;
    allocations = [];
    allocationDelayMs = 0;
    imageRegistry = '127.0.0.1:15000';
    stats.pings = 0;
  });
  ctx.onClose?.(closeHosts);

  const currentMap = () => map ?? { [ctx.url]: 'us-east1' };

  app.post('/__control/gateways', async (req, res) => {
    let specs;
    try {
      specs = validHosts(req.body);
    } catch (err) {
      return res.status(400).json({ error: err.message });
    }
    await closeHosts();
    const started = [];
    for (const spec of specs) {
      const h = await startHost(spec, stats);
      started.push({ host: `http://127.0.0.1:${h.port}`, region: spec.region, close: h.close, heartbeats: h.heartbeats });
    }
    hosts = started;
    map = Object.fromEntries(started.map((h) => [h.host, h.region]));
    allocationDelayMs = Number.isInteger(req.body.allocationDelayMs) ? req.body.allocationDelayMs : 0;
    res.json({ hosts: started.map(({ host, region }) => ({ host, region })) });
  });

  // POST /__control/gateway-registry {"imageRegistry": "HOST:PORT"}: the registry later allocations name.
  app.post('/__control/gateway-registry', (req, res) => {
    if (!req.body || typeof req.body.imageRegistry !== 'string') return res.status(400).json({ error: 'imageRegistry must be a string' });
    imageRegistry = req.body.imageRegistry;
    res.json({ ok: true });
  });

  app.get('/__control/gateways', (req, res) => {
    res.json({
      map: currentMap(),
      pings: stats.pings,
      allocations,
      heartbeats: hosts.filter((h) => h.heartbeats).map((h) => ({ host: h.host, ...h.heartbeats })),
    });
  });

  app.get('/api/v1/discovery', (req, res) => {
    res.json(currentMap());
  });

  app.post('/api/v1/local_runtime/getting_gateway', (req, res) => {
    const token = cookieToken(req);
    const user = token !== undefined && ctx.userForToken ? ctx.userForToken(token) : undefined;
    if (!user) return res.status(401).json({ detail: 'Not authenticated' });
    if (req.bodyError) return res.status(400).json({ detail: req.bodyError });
    const problem = requestProblem(req.body);
    if (problem) return res.status(422).json({ detail: problem });
    const b = req.body;
    const n = allocations.length + 1;
    const allocation = {
      connection_id: `conn-${n}-${crypto.randomBytes(4).toString('hex')}`,
      user_id: user.user_id,
      machine_name: b.machine_name,
      region: b.region,
      docker_image_id: b.docker_image_id,
      is_gpu: b.is_gpu,
    };
    allocations.push(allocation);
    const data = {
      connection_id: allocation.connection_id,
      connection_script: '#!/bin/sh\nexec gateway-connect\n',
      connection_name: b.machine_name,
      connection_token: 'ct-' + crypto.randomBytes(16).toString('hex'),
      gateway_url: `${ctx.url}/gateway/${encodeURIComponent(b.region)}`,
      // A full reference: the program pulls it over its registry tiers and tags it under this name for compose.
      orchestrator_image: `${imageRegistry}/varnex/orchestrator:test`,
      image_registry: imageRegistry,
      machine_id: 'm-' + crypto.createHash('sha256').update(b.machine_name).digest('hex').slice(0, 12),
    };
    const answer = () => res.json({ success: true, data });
    if (allocationDelayMs > 0) setTimeout(answer, allocationDelayMs);
    else answer();
  });
}

module.exports = { register };
