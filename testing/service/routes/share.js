// Local shares: the share API the desktop program uploads files through (start, fresh part URLs, complete,
// abort) and the presigned object store behind it. A part PUT must carry exactly the announced bytes and a
// SHA-256 checksum header that matches them; it answers a quoted ETag. Completing a file joins its parts in the
// listed order into one stored object, only when each listed etag is exactly the one its part was answered with.
// Faults (status, delay, drop, an answer without ETag) are scripted with /__control/script on the paths below.
// /__control/share shows shares and objects; /__control/share/object?key= answers an object's bytes;
// /__control/share/next-upload-ids fixes the ids of the next starts.
'use strict';

const crypto = require('node:crypto');

const SECRET = crypto.randomBytes(16);

function sign(text) {
  return crypto.createHmac('sha256', SECRET).update(text).digest('hex');
}

function sha256Base64(buf) {
  return crypto.createHash('sha256').update(buf).digest('base64');
}

function register(ctx) {
  const { app, onReset } = ctx;
  let uploads = new Map(); // `${share}/${file}` -> { shareId, fileId, uploadId, key, checksums, sizes, parts: Map }
  let objects = new Map(); // key -> Buffer
  let aborted = new Set();
  let urlSerial = 0;
  let nextUploadIds = []; // ids the next starts take, so a test can script faults on their part paths
  onReset(() => {
    nextUploadIds = [];
    uploads = new Map();
    objects = new Map();
    aborted = new Set();
  });

  const authed = (req, res, next) => {
    const match = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    const user = match && ctx.userForToken && ctx.userForToken(match[1]);
    if (!user) return res.status(401).json({ detail: 'Not authenticated' });
    req.user = user;
    next();
  };

  const partUrl = (upload, number) => {
    const serial = ++urlSerial;
    const path = `/store/${encodeURIComponent(upload.uploadId)}/${number}`;
    return `${ctx.url}${path}?serial=${serial}&signature=${sign(`${path}|${serial}`)}`;
  };

  const describeParts = (upload, numbers) =>
    numbers.map((n) => ({
      part_number: n,
      url: partUrl(upload, n),
      size: upload.sizes[n - 1],
      checksum_sha256: upload.checksums[n - 1],
    }));

  app.post('/api/v1/share/local/:share/files/:file/start', authed, (req, res) => {
    const b = req.body && typeof req.body === 'object' ? req.body : {};
    const checksums = b.part_checksums;
    const sizes = b.part_sizes;
    const valid =
      Array.isArray(checksums) && Array.isArray(sizes) && checksums.length === sizes.length &&
      checksums.every((c) => typeof c === 'string' && c.length === 44) &&
      sizes.every((s) => Number.isInteger(s) && s >= 0);
    if (!valid) return res.status(422).json({ detail: 'part_checksums and part_sizes must match' });
    const { share, file } = req.params;
    const upload = {
      shareId: share,
      fileId: file,
      owner: req.user.user_id,
      uploadId: nextUploadIds.shift() || 'up-' + crypto.randomBytes(6).toString('hex'),
      key: `shares/${share}/${file}`,
      checksums,
      sizes,
      parts: new Map(),
    };
    uploads.set(`${share}/${file}`, upload);
    res.json({
      upload_id: upload.uploadId,
      s3_key: upload.key,
      parts: describeParts(upload, sizes.map((_, i) => i + 1)),
    });
  });

  const findUpload = (req, res) => {
    const upload = uploads.get(`${req.params.share}/${req.params.file}`);
    if (!upload || upload.owner !== req.user.user_id) {
      res.status(404).json({ detail: 'Upload not found' });
      return null;
    }
    return upload;
  };

  app.post('/api/v1/share/local/:share/files/:file/refresh-urls', authed, (req, res) => {
    const upload = findUpload(req, res);
    if (!upload) return;
    const numbers = req.body && Array.isArray(req.body.part_numbers) ? req.body.part_numbers : null;
    if (!numbers || !numbers.every((n) => Number.isInteger(n) && n >= 1 && n <= upload.sizes.length)) {
      return res.status(422).json({ detail: 'part_numbers must name parts of the upload' });
    }
    res.json({ parts: describeParts(upload, numbers) });
  });

  app.post('/api/v1/share/local/:share/files/:file/complete', authed, (req, res) => {
    const upload = findUpload(req, res);
    if (!upload) return;
    const listed = req.body && Array.isArray(req.body.parts) ? req.body.parts : null;
    if (!listed || listed.length !== upload.sizes.length) {
      return res.status(422).json({ detail: 'every part must be listed' });
    }
    const pieces = [];
    for (const [i, p] of listed.entries()) {
      const stored = upload.parts.get(p.part_number);
      if (p.part_number !== i + 1 || !stored || stored.etag !== p.etag) {
        return res.status(400).json({ detail: `part ${p.part_number} is missing or its etag does not match` });
      }
      pieces.push(stored.bytes);
    }
    objects.set(upload.key, Buffer.concat(pieces));
    uploads.delete(`${upload.shareId}/${upload.fileId}`);
    res.json({ key: upload.key, size: objects.get(upload.key).length });
  });

  app.post('/api/v1/share/local/:share/abort', authed, (req, res) => {
    const { share } = req.params;
    for (const [id, upload] of uploads) if (upload.shareId === share) uploads.delete(id);
    aborted.add(share);
    res.json({ aborted: share });
  });

  // The presigned part upload: no bearer, the signature in the URL instead.
  app.put('/store/:upload/:part', (req, res) => {
    const path = `/store/${encodeURIComponent(req.params.upload)}/${req.params.part}`;
    const { serial, signature } = req.query;
    if (typeof signature !== 'string' || signature !== sign(`${path}|${serial}`)) {
      return res.status(403).type('xml').send('<Error><Code>SignatureDoesNotMatch</Code></Error>');
    }
    const upload = [...uploads.values()].find((u) => u.uploadId === req.params.upload);
    const number = Number(req.params.part);
    if (!upload || !Number.isInteger(number) || number < 1 || number > upload.sizes.length) {
      return res.status(404).type('xml').send('<Error><Code>NoSuchUpload</Code></Error>');
    }
    const bytes = req.rawBody || Buffer.alloc(0);
    if (req.headers['x-amz-sdk-checksum-algorithm'] !== 'SHA256') {
      return res.status(400).type('xml').send('<Error><Code>InvalidRequest</Code></Error>');
    }
    if (bytes.length !== upload.sizes[number - 1]) {
      return res.status(400).type('xml').send('<Error><Code>IncompleteBody</Code></Error>');
    }
    if (req.headers['x-amz-checksum-sha256'] !== sha256Base64(bytes)) {
      return res.status(400).type('xml').send('<Error><Code>BadDigest</Code></Error>');
    }
    // The etag is the header value, quotes and all; completing compares the listed ones with it exactly.
    const etag = `"${crypto.createHash('md5').update(bytes).digest('hex')}"`;
    upload.parts.set(number, { etag, bytes });
    res.setHeader('ETag', etag);
    res.status(200).end();
  });

  app.get('/__control/share', (req, res) => {
    res.json({
      uploads: [...uploads.values()].map((u) => ({
        share_id: u.shareId, file_id: u.fileId, upload_id: u.uploadId, key: u.key, parts_stored: [...u.parts.keys()],
      })),
      objects: [...objects.entries()].map(([key, buf]) => ({ key, size: buf.length, sha256: sha256Base64(buf) })),
      aborted: [...aborted],
    });
  });

  // {"ids": ["up-a", ...]}: the upload ids of the next starts, in order.
  app.post('/__control/share/next-upload-ids', (req, res) => {
    const ids = req.body && Array.isArray(req.body.ids) ? req.body.ids.map(String) : [];
    nextUploadIds.push(...ids);
    res.json({ ok: true });
  });

  app.get('/__control/share/object', (req, res) => {
    const buf = objects.get(String(req.query.key || ''));
    if (!buf) return res.status(404).json({ error: 'no such object' });
    res.type('application/octet-stream').send(buf);
  });
}

module.exports = { register };
