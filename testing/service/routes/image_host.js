// The runtime image host: GET /windows/varnex.wsl.gz serves a test's file (POST /__control/image {"path"}) or,
// by default, a gzip tar of at least 100 MiB made once from seeded filler. Ranges are honest (206 with
// Content-Range, 416 past the end), the ETag is strong, and If-Range is strict: only an exact match of the
// answer's own strong ETag (or its Last-Modified text) keeps the range. Per-request faults are queued with
// POST /__control/image-faults and each shapes the next answer of this route:
//   {"cutAfter": N}          send N body bytes, then break the connection
//   {"stallAfter": N}        send N body bytes, then nothing more (the connection stays open)
//   {"ignoreRange": true}    answer 200 with the whole body whatever was asked
//   {"rangeFrom": K}         answer 206 from byte K instead of the asked offset
//   {"validator": "other"|"weak"|"none"}  the answer carries another strong ETag, a weak one, or no validator
//                            (If-Range is judged against what this answer carries)
//   {"status": 416}          answer 416
//   {"flipByteAt": N}        the byte at offset N of the image is inverted in this answer
//   {"noContentLength": true} no Content-Length (chunked)
// Fields combine. Redirects and 503s come from /__control/script on the same path. GET /__control/image tells
// the served size, ETag and Last-Modified.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { pipeline } = require('node:stream/promises');

const IMAGE_PATH = '/windows/varnex.wsl.gz';
const GENERATED_PAYLOAD = 100 * 1024 * 1024 + 4096; // above the minimum even before the tar framing
const FAULT_KEYS = new Set(['cutAfter', 'stallAfter', 'ignoreRange', 'rangeFrom', 'validator', 'status', 'flipByteAt', 'noContentLength']);

// xorshift32 over 32-bit words: the same filler for the same seed on every machine.
function* filler(seed, size) {
  let x = (seed ^ 0x9e3779b9) >>> 0 || 1;
  const chunk = Buffer.alloc(1024 * 1024);
  const words = new Uint32Array(chunk.buffer, chunk.byteOffset, chunk.length / 4);
  let left = size;
  while (left > 0) {
    for (let i = 0; i < words.length; i++) {
      x ^= x << 13;
      x ^= x >>> 17;
      x ^= x << 5;
      words[i] = x >>> 0;
    }
    const n = Math.min(left, chunk.length);
    yield Buffer.from(chunk.subarray(0, n));
    left -= n;
  }
}

function tarHeader(name, size) {
  const h = Buffer.alloc(512);
  h.write(name, 0, 'utf8');
  h.write('0000644\0', 100);
  h.write('0000000\0', 108);
  h.write('0000000\0', 116);
  h.write(size.toString(8).padStart(11, '0') + '\0', 124);
  h.write('00000000000\0', 136);
  h.write('        ', 148);
  h.write('0', 156);
  h.write('ustar\0', 257);
  h.write('00', 263);
  let sum = 0;
  for (const b of h) sum += b;
  h.write(sum.toString(8).padStart(6, '0') + '\0 ', 148);
  return h;
}

async function* tarOf(seed, size) {
  yield tarHeader('rootfs/filler.bin', size);
  yield* filler(seed, size);
  const pad = (512 - (size % 512)) % 512;
  yield Buffer.alloc(pad + 1024); // padding, then the two end-of-archive blocks
}

async function generateImage(seed, file) {
  await pipeline(tarOf(seed, GENERATED_PAYLOAD), zlib.createGzip({ level: 1 }), fs.createWriteStream(file));
}

function parseRange(header, size) {
  // One range only; anything else is answered whole, as a server may.
  const m = /^bytes=(\d+)-(\d*)$/.exec((header || '').trim());
  if (!m) return null;
  const start = Number(m[1]);
  const end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  if (start >= size) return { unsatisfiable: true };
  if (end < start) return null;
  return { start, end };
}

function validateFaults(list) {
  for (const f of list) {
    if (f === null || typeof f !== 'object' || Array.isArray(f)) throw new Error('a fault must be an object');
    for (const k of Object.keys(f)) if (!FAULT_KEYS.has(k)) throw new Error(`unknown fault "${k}"`);
    for (const k of ['cutAfter', 'stallAfter', 'rangeFrom', 'flipByteAt']) {
      if (k in f && (!Number.isInteger(f[k]) || f[k] < 0)) throw new Error(`${k} must be a whole number >= 0`);
    }
    if ('validator' in f && !['other', 'weak', 'none'].includes(f.validator)) {
      throw new Error('validator must be "other", "weak" or "none"');
    }
    if ('status' in f && f.status !== 416) throw new Error('status may only be 416 (others: /__control/script)');
  }
}

function register({ app, onReset, onClose }) {
  let source = null; // { path, size, etag, lastModified }
  let generated = null; // promise of { path } for the default image
  let generatedDir = null;
  let faults = [];
  const held = new Set(); // stalled answers, ended on reset and close

  const endHeld = () => {
    for (const res of held) res.socket?.destroy();
    held.clear();
  };
  onReset(() => {
    faults = [];
    source = null;
    endHeld();
  });
  onClose(() => {
    endHeld();
    if (generatedDir) fs.rmSync(generatedDir, { recursive: true, force: true });
  });

  function describe(file) {
    const st = fs.statSync(file);
    if (!st.isFile()) throw new Error(`${file} is not a file`);
    const etag = `"${crypto.createHash('sha256').update(`${file}\0${st.size}\0${st.mtimeMs}\0${st.ino}`).digest('hex').slice(0, 32)}"`;
    return { path: file, size: st.size, etag, lastModified: st.mtime.toUTCString() };
  }

  async function current() {
    if (source) return source;
    if (!generated) {
      generatedDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varnex-image-host-'));
      const file = path.join(generatedDir, 'varnex.wsl.gz');
      generated = generateImage(Number(process.env.VARNEX_IMAGE_SEED || 52), file).then(() => ({ path: file }));
    }
    const { path: file } = await generated;
    return describe(file);
  }

  app.post('/__control/image', (req, res) => {
    const body = req.body;
    if (!body || typeof body !== 'object' || typeof body.path !== 'string' || !path.isAbsolute(body.path)) {
      res.status(400).json({ error: 'expected {"path": "<absolute file path>"}' });
      return;
    }
    try {
      source = describe(body.path);
    } catch (err) {
      res.status(400).json({ error: err.message });
      return;
    }
    res.json({ ok: true, size: source.size, etag: source.etag, lastModified: source.lastModified });
  });

  app.get('/__control/image', async (req, res) => {
    const s = await current();
    res.json({ size: s.size, etag: s.etag, lastModified: s.lastModified, faultsQueued: faults.length });
  });

  app.post('/__control/image-faults', (req, res) => {
    const list = Array.isArray(req.body) ? req.body : [req.body];
    try {
      validateFaults(list);
    } catch (err) {
      res.status(400).json({ error: err.message });
      return;
    }
    faults.push(...list);
    res.json({ ok: true, queued: faults.length });
  });

  app.get(IMAGE_PATH, async (req, res, next) => {
    let image;
    try {
      image = await current();
    } catch (err) {
      next(err);
      return;
    }
    const fault = faults.shift() || {};
    const { size } = image;

    // The validator this answer carries.
    let etag = image.etag;
    let lastModified = image.lastModified;
    if (fault.validator === 'other') etag = `"${crypto.randomBytes(16).toString('hex')}"`;
    if (fault.validator === 'weak') {
      etag = `W/${image.etag}`;
      lastModified = null;
    }
    if (fault.validator === 'none') {
      etag = null;
      lastModified = null;
    }
    if (etag) res.setHeader('ETag', etag);
    if (lastModified) res.setHeader('Last-Modified', lastModified);
    res.setHeader('Accept-Ranges', 'bytes');
    res.setHeader('Content-Type', 'application/octet-stream');

    let range = parseRange(req.get('range'), size);
    const ifRange = req.get('if-range');
    if (range && ifRange !== undefined) {
      const v = ifRange.trim();
      const strongMatch = v.startsWith('"') && etag && !etag.startsWith('W/') && v === etag;
      const dateMatch = !v.startsWith('"') && !v.startsWith('W/') && lastModified && v === lastModified;
      if (!strongMatch && !dateMatch) range = null; // strict: anything else gets the whole, current object
    }
    if (fault.ignoreRange) range = null;

    if (fault.status === 416 || range?.unsatisfiable) {
      res.status(416).setHeader('Content-Range', `bytes */${size}`);
      res.end();
      return;
    }

    let start = 0;
    let end = size - 1;
    if (range) {
      start = 'rangeFrom' in fault ? Math.min(fault.rangeFrom, size - 1) : range.start;
      end = range.end;
      if (end < start) end = size - 1;
      res.status(206).setHeader('Content-Range', `bytes ${start}-${end}/${size}`);
    } else {
      res.status(200);
    }
    const length = size === 0 ? 0 : end - start + 1;
    if (!fault.noContentLength) res.setHeader('Content-Length', String(length));
    if (length === 0) {
      res.end();
      return;
    }

    const limit = 'cutAfter' in fault ? fault.cutAfter : 'stallAfter' in fault ? fault.stallAfter : Infinity;
    let sent = 0;
    const stream = fs.createReadStream(image.path, { start, end, highWaterMark: 256 * 1024 });
    res.on('close', () => stream.destroy());
    stream.on('error', (err) => res.destroy(err));
    stream.on('data', (chunk) => {
      if ('flipByteAt' in fault && fault.flipByteAt >= start + sent && fault.flipByteAt < start + sent + chunk.length) {
        chunk = Buffer.from(chunk);
        chunk[fault.flipByteAt - start - sent] ^= 0xff;
      }
      if (sent + chunk.length >= limit) {
        const part = chunk.subarray(0, limit - sent);
        sent = limit;
        stream.destroy();
        const after = () => {
          if ('cutAfter' in fault) res.socket?.destroy();
          else held.add(res);
        };
        if (part.length > 0) res.write(part, after);
        else after();
        return;
      }
      sent += chunk.length;
      if (!res.write(chunk)) {
        stream.pause();
        res.once('drain', () => stream.resume());
      }
    });
    stream.on('end', () => {
      if (sent < limit) res.end();
    });
    res.on('close', () => held.delete(res));
  });
}

module.exports = { register, IMAGE_PATH };
