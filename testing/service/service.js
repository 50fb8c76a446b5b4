// Builds the stand-in of the hosted service: one express app plus Socket.IO on
// one loopback HTTP server. Every request outside the control API is recorded
// and may be answered from a script before it reaches its route; the routes
// themselves come from the files in routes/.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const express = require('express');
const { Server: SocketServer } = require('socket.io');
const { readBody, mediaType, isJsonType } = require('./lib/body');
const { ServiceState } = require('./lib/state');

// Loopback only; SERVICE_HOST may name another loopback address (tests use one to be an origin of their own).
const HOST = /^127\.\d+\.\d+\.\d+$/.test(process.env.SERVICE_HOST || '') ? process.env.SERVICE_HOST : '127.0.0.1';
const CONTROL_PREFIX = '/__control/';

function parseRequestBody(req) {
  const type = mediaType(req);
  if (req.rawBody.length === 0) return undefined;
  if (isJsonType(type)) {
    try {
      return JSON.parse(req.rawBody.toString('utf8'));
    } catch (err) {
      req.bodyError = `invalid JSON body: ${err.message}`;
      return undefined;
    }
  }
  if (type.startsWith('text/')) return req.rawBody.toString('utf8');
  return undefined;
}

function sendAnswer(res, answer) {
  if (answer.drop) {
    // Close the TCP connection without a status line so the client sees a broken connection.
    res.socket?.destroy();
    return;
  }
  res.statusCode = answer.status;
  for (const [name, value] of Object.entries(answer.headers)) res.setHeader(name, String(value));
  let body;
  let defaultType;
  if ('json' in answer) {
    body = JSON.stringify(answer.json);
    defaultType = 'application/json';
  } else if ('body' in answer) {
    body = answer.body;
    defaultType = 'text/plain; charset=utf-8';
  } else if ('bodyBase64' in answer) {
    body = Buffer.from(answer.bodyBase64, 'base64');
    defaultType = 'application/octet-stream';
  }
  if (body !== undefined && !res.hasHeader('content-type')) res.setHeader('content-type', defaultType);
  if (answer.hold) {
    // Send the body but never end the answer: a stream that stalls until the client gives up.
    res.flushHeaders();
    if (body !== undefined) res.write(body);
    return;
  }
  res.end(body);
}

function loadRoutes(dir) {
  return fs
    .readdirSync(dir)
    .filter((name) => name.endsWith('.js'))
    .sort()
    .map((name) => {
      const mod = require(path.join(dir, name));
      if (typeof mod.register !== 'function') throw new Error(`routes/${name} does not export register(ctx)`);
      return mod;
    });
}

// Starts the service on 127.0.0.1:port (0 picks a free port). Resolves to
// { url, port, app, io, state, close() }.
async function startService({ port = 3000, host = HOST } = {}) {
  if (!/^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host)) throw new Error(`host must be a loopback IPv4 address, got "${host}"`);
  const app = express();
  app.disable('x-powered-by');
  app.disable('etag');
  const server = http.createServer(app);
  const io = new SocketServer(server, { serveClient: false });
  const state = new ServiceState();
  const pending = new Set();
  const closeHooks = [];

  app.use(async (req, res, next) => {
    try {
      req.rawBody = await readBody(req);
    } catch (err) {
      res.status(err.status || 400).json({ error: err.message });
      return;
    }
    req.body = parseRequestBody(req);
    next();
  });

  app.use((req, res, next) => {
    if (req.path.startsWith(CONTROL_PREFIX)) return next();
    const answer = state.takeAnswer(req.method, req.path);
    state.record(req, answer !== null);
    if (!answer) return next();
    if (answer.delayMs === 0) return sendAnswer(res, answer);
    const timer = setTimeout(() => {
      pending.delete(timer);
      if (!res.socket?.destroyed) sendAnswer(res, answer);
    }, answer.delayMs);
    pending.add(timer);
  });

  const ctx = {
    app,
    io,
    state,
    onReset: (fn) => state.onReset(fn),
    // `fn` runs when the service closes (servers a route started of its own); it may return a promise.
    onClose: (fn) => closeHooks.push(fn),
    get url() {
      return `http://${host}:${server.address().port}`;
    },
  };
  for (const mod of loadRoutes(path.join(__dirname, 'routes'))) mod.register(ctx);

  app.use((req, res) => {
    res.status(404).json({ error: `no route for ${req.method} ${req.path}` });
  });
  // Express tells error handlers apart by their four parameters.
  app.use((err, req, res, _next) => {
    res.status(err.status || 500).json({ error: err.message });
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });

  let closed;
  const close = () => {
    closed ??= new Promise((resolve) => {
      for (const fn of closeHooks) fn();
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
      server.once('close', resolve);
      // Disconnects every Socket.IO client and closes the HTTP server too.
      io.close();
      server.closeAllConnections();
    });
    return closed;
  };

  return { url: ctx.url, port: server.address().port, app, io, state, close };
}

module.exports = { startService, HOST };
