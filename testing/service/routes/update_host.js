// The update host: the manifest the desktop program's update check and its updater read, and the packages it
// names. Tests publish both through the control API; packages are made at request time: an installer stand-in
// (a shell script that records each start: its path and arguments, tab-separated, one line per start, appended
// to the file the test names) signed with Debian's `minisign` and the secret key the test names (default: the
// VARNEX_UPDATE_SECRET_KEY variable, the build's test key), trusted comment "version:X.Y.Z".
//
//   POST /__control/update/manifest  {"manifest": {...}} | {"body": "raw text"} | {"manifest": null}
//   POST /__control/update/package   {"name": "x-setup.exe", "version": "3.1.0", "recordTo": "/path/starts.tsv",
//                                     "signedVersion": "3.0.16", "secretKey": "/path/key", "tamper": false,
//                                     "delivery": {"mode": "length" | "noLength" | "stall" | "cut",
//                                                  "chunkSize": 4096, "chunkDelayMs": 0,
//                                                  "gzip": "never" | "whenAsked" | "always"}, "padBytes": 0}
//        -> {"url": ".../windows/v3/packages/<name>", "signature": "<base64 of the .minisig>", "size": n}
//   GET /windows/v3/latest.json      the published manifest: until a test publishes one (or none, with
//                                    {"manifest": null}: then 404), the build's own version, so the desktop
//                                    program's update check finds itself up to date
//   GET /windows/v3/packages/<name>  the package: with its length, without it (chunked), stalled after half the
//                                    bytes, or cut after half; `tamper` serves other bytes than were signed;
//                                    `gzip` sends the bytes gzip-encoded (Content-Encoding: gzip, the length
//                                    the encoded one) always or when the request's Accept-Encoding names gzip.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const zlib = require('node:zlib');

const MODES = new Set(['length', 'noLength', 'stall', 'cut']);
const GZIP = new Set(['never', 'whenAsked', 'always']);

function installerScript(version, recordTo, padBytes) {
  const quoted = `'${String(recordTo).replace(/'/g, `'\\''`)}'`;
  const lines = [
    '#!/bin/sh',
    `# Varnex Desktop installer stand-in ${version}`,
    `{ printf '%s' "$0"; for a in "$@"; do printf '\\t%s' "$a"; done; printf '\\n'; } >> ${quoted}`,
    'exit 0',
  ];
  // Filler after the exit, so tests can make packages large enough for many progress steps.
  return Buffer.concat([Buffer.from(lines.join('\n') + '\n'), Buffer.alloc(padBytes, 0x23)]);
}

function sign(bytes, secretKey, version) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'update-host-'));
  try {
    const file = path.join(dir, 'package');
    fs.writeFileSync(file, bytes);
    execFileSync('minisign', ['-S', '-s', secretKey, '-m', file, '-x', `${file}.minisig`, '-t', `version:${version}`], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    return fs.readFileSync(`${file}.minisig`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function packageProblem(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return 'expected a JSON object';
  if (typeof body.name !== 'string' || !/^[A-Za-z0-9._-]+$/.test(body.name)) return 'name must be a plain file name';
  if (typeof body.version !== 'string' || body.version === '') return 'version must be a text';
  if (typeof body.recordTo !== 'string' || !path.isAbsolute(body.recordTo)) return 'recordTo must be an absolute path';
  const mode = body.delivery?.mode ?? 'length';
  if (!MODES.has(mode)) return `delivery.mode must be one of ${[...MODES].join(', ')}`;
  if (!GZIP.has(body.delivery?.gzip ?? 'never')) return `delivery.gzip must be one of ${[...GZIP].join(', ')}`;
  return null;
}

// The version the build gives its programs: the project's version in the top-level CMakeLists.txt.
function buildVersion() {
  const text = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'CMakeLists.txt'), 'utf8');
  const found = /project\([^)]*\bVERSION\s+([0-9][0-9.]*)/.exec(text);
  if (!found) throw new Error('no project VERSION in CMakeLists.txt');
  return found[1];
}

// A release of the build's own version for the desktop program's platform: nothing newer to offer, so nothing is
// ever downloaded from its address and it carries no signature.
function currentRelease(url) {
  const version = buildVersion();
  return JSON.stringify({
    version,
    pubDate: '2026-01-01T00:00:00Z',
    platforms: { 'windows-x86_64': { url: `${url}/windows/v3/packages/Varnex_${version}_x64-setup.exe`, signature: '' } },
  });
}

function register(ctx) {
  const { app, onReset } = ctx;
  const CURRENT = Symbol('the build\'s own release'); // made when asked: the service's address is known by then
  let manifest = CURRENT; // the published body text; null: none
  let packages = new Map(); // name -> { bytes, delivery }
  onReset(() => {
    manifest = CURRENT;
    packages = new Map();
  });

  app.post('/__control/update/manifest', (req, res) => {
    const body = req.body;
    if (!body || typeof body !== 'object') return res.status(400).json({ error: 'expected a JSON object' });
    if ('body' in body) {
      if (typeof body.body !== 'string') return res.status(400).json({ error: 'body must be a text' });
      manifest = body.body;
    } else if ('manifest' in body) {
      manifest = body.manifest === null ? null : JSON.stringify(body.manifest);
    } else {
      return res.status(400).json({ error: 'give manifest or body' });
    }
    res.json({ ok: true });
  });

  app.post('/__control/update/package', (req, res) => {
    const problem = packageProblem(req.body);
    if (problem) return res.status(400).json({ error: problem });
    const b = req.body;
    const secretKey = b.secretKey || process.env.VARNEX_UPDATE_SECRET_KEY;
    if (!secretKey) return res.status(400).json({ error: 'no secretKey and no VARNEX_UPDATE_SECRET_KEY' });
    const bytes = installerScript(b.version, b.recordTo, Number.isInteger(b.padBytes) ? b.padBytes : 0);
    let signature;
    try {
      signature = sign(bytes, secretKey, b.signedVersion || b.version);
    } catch (err) {
      return res.status(500).json({ error: `minisign failed: ${err.stderr?.toString() || err.message}` });
    }
    const served = b.tamper ? Buffer.concat([bytes, Buffer.from('echo tampered\n')]) : bytes;
    const delivery = {
      mode: b.delivery?.mode ?? 'length',
      chunkSize: Number.isInteger(b.delivery?.chunkSize) && b.delivery.chunkSize > 0 ? b.delivery.chunkSize : served.length,
      chunkDelayMs: Number.isInteger(b.delivery?.chunkDelayMs) ? b.delivery.chunkDelayMs : 0,
      gzip: b.delivery?.gzip ?? 'never',
    };
    packages.set(b.name, { bytes: served, delivery });
    res.json({
      url: `${ctx.url}/windows/v3/packages/${b.name}`,
      signature: signature.toString('base64'),
      size: served.length,
    });
  });

  app.get('/windows/v3/latest.json', (req, res) => {
    if (manifest === null) return res.status(404).json({ error: 'no release published' });
    res.type('application/json').send(manifest === CURRENT ? currentRelease(ctx.url) : manifest);
  });

  app.get('/windows/v3/packages/:name', (req, res) => {
    const pkg = packages.get(req.params.name);
    if (!pkg) return res.status(404).json({ error: 'no such package' });
    const { delivery } = pkg;
    let { bytes } = pkg;
    res.status(200);
    res.setHeader('content-type', 'application/octet-stream');
    const asked = /\bgzip\b/i.test(String(req.headers['accept-encoding'] || ''));
    if (delivery.gzip === 'always' || (delivery.gzip === 'whenAsked' && asked)) {
      bytes = zlib.gzipSync(bytes);
      res.setHeader('content-encoding', 'gzip');
    }
    if (delivery.mode !== 'noLength') res.setHeader('content-length', String(bytes.length));
    const end = delivery.mode === 'stall' || delivery.mode === 'cut' ? Math.floor(bytes.length / 2) : bytes.length;
    let offset = 0;
    const step = () => {
      if (res.destroyed) return;
      if (offset >= end) {
        if (delivery.mode === 'cut') res.socket?.destroy();
        else if (delivery.mode !== 'stall') res.end();
        return; // a stalled answer stays open until the client gives up or the service closes
      }
      const next = Math.min(end, offset + delivery.chunkSize);
      res.write(bytes.subarray(offset, next));
      offset = next;
      if (delivery.chunkDelayMs > 0) setTimeout(step, delivery.chunkDelayMs);
      else setImmediate(step);
    };
    res.flushHeaders();
    step();
  });
}

module.exports = { register };
