'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { execFileSync } = require('node:child_process');
const { useService } = require('../lib/spawn');

const svc = useService();
let dir;
let key;

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'update-host-test-'));
  key = { pub: path.join(dir, 'k.pub'), sec: path.join(dir, 'k.key') };
  execFileSync('minisign', ['-G', '-W', '-p', key.pub, '-s', key.sec], { stdio: 'ignore' });
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

async function post(p, json) {
  const res = await fetch(svc.url + p, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(json),
  });
  return { status: res.status, json: await res.json() };
}

function makePackage(name, extra = {}) {
  return post('/__control/update/package', {
    name,
    version: '3.1.0',
    recordTo: path.join(dir, 'starts.tsv'),
    secretKey: key.sec,
    ...extra,
  });
}

// The raw answer: headers and the bytes that came before the end or the cut.
function rawGet(url) {
  return new Promise((resolve) => {
    http.get(url, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      const done = (how) => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), how });
      res.on('end', () => done('end'));
      res.on('error', () => done('error'));
      res.on('aborted', () => done('aborted'));
    });
  });
}

test('the published manifest is served as it was given, and 404 while none is', async () => {
  await post('/__control/reset', {});
  await post('/__control/update/manifest', { manifest: null });
  assert.equal((await fetch(`${svc.url}/windows/v3/latest.json`)).status, 404);
  await post('/__control/update/manifest', { body: '{"version":"3.1.0"}' });
  const res = await fetch(`${svc.url}/windows/v3/latest.json`);
  assert.equal(res.status, 200);
  assert.equal(await res.text(), '{"version":"3.1.0"}');
});

test('until one is published, the manifest offers the build\'s own version: nothing newer', async () => {
  const version = /project\([^)]*\bVERSION\s+([0-9.]+)/.exec(
    fs.readFileSync(path.join(__dirname, '..', '..', '..', 'CMakeLists.txt'), 'utf8'),
  )[1];
  for (const step of ['reset', 'reset after a publication']) {
    if (step !== 'reset') await post('/__control/update/manifest', { body: '{"version":"9.0.0"}' });
    await post('/__control/reset', {});
    const res = await fetch(`${svc.url}/windows/v3/latest.json`);
    assert.equal(res.status, 200, step);
    const manifest = await res.json();
    assert.equal(manifest.version, version, step);
    assert.equal(typeof manifest.pubDate, 'string', step);
    assert.deepEqual(Object.keys(manifest.platforms), ['windows-x86_64'], step);
    assert.equal(typeof manifest.platforms['windows-x86_64'].url, 'string', step);
    assert.equal(typeof manifest.platforms['windows-x86_64'].signature, 'string', step);
  }
});

test('a package is a signed installer stand-in that records its start', async () => {
  await post('/__control/reset', {});
  const made = await makePackage('good-setup.exe');
  assert.equal(made.status, 200, JSON.stringify(made.json));
  assert.equal(made.json.url, `${svc.url}/windows/v3/packages/good-setup.exe`);
  const got = await rawGet(made.json.url);
  assert.equal(got.headers['content-length'], String(made.json.size));
  const file = path.join(dir, 'good-setup.exe');
  fs.writeFileSync(file, got.body, { mode: 0o700 });
  fs.writeFileSync(`${file}.minisig`, Buffer.from(made.json.signature, 'base64'));
  const verified = execFileSync('minisign', ['-V', '-p', key.pub, '-m', file]).toString();
  assert.match(verified, /Trusted comment: version:3\.1\.0/);
  execFileSync(file, ['/PASSIVE', 'two words']);
  assert.equal(fs.readFileSync(path.join(dir, 'starts.tsv'), 'utf8'), `${file}\t/PASSIVE\ttwo words\n`);
});

test('signed for another version, tampered, without length, stalled and cut packages', async () => {
  await post('/__control/reset', {});
  const other = await makePackage('old-setup.exe', { signedVersion: '3.0.16' });
  const sigText = Buffer.from(other.json.signature, 'base64').toString();
  assert.match(sigText, /trusted comment: version:3\.0\.16/);

  const tampered = await makePackage('bad-setup.exe', { tamper: true });
  const file = path.join(dir, 'bad-setup.exe');
  fs.writeFileSync(file, (await rawGet(tampered.json.url)).body);
  fs.writeFileSync(`${file}.minisig`, Buffer.from(tampered.json.signature, 'base64'));
  assert.throws(() => execFileSync('minisign', ['-V', '-p', key.pub, '-m', file], { stdio: 'ignore' }));

  const chunked = await makePackage('nolen-setup.exe', { delivery: { mode: 'noLength', chunkSize: 16 } });
  const got = await rawGet(chunked.json.url);
  assert.equal(got.headers['content-length'], undefined);
  assert.equal(got.body.length, chunked.json.size);

  const cut = await makePackage('cut-setup.exe', { padBytes: 1000, delivery: { mode: 'cut' } });
  const gotCut = await rawGet(cut.json.url);
  assert.ok(gotCut.body.length < cut.json.size);
  assert.notEqual(gotCut.how, 'end');

  const stalled = await makePackage('stall-setup.exe', { padBytes: 1000, delivery: { mode: 'stall' } });
  const ac = new AbortController();
  const res = await fetch(stalled.json.url, { signal: ac.signal });
  assert.equal(res.headers.get('content-length'), String(stalled.json.size));
  const reader = res.body.getReader();
  const first = await reader.read();
  assert.ok(first.value.length > 0 && first.value.length < stalled.json.size);
  const timeout = new Promise((resolve) => setTimeout(() => resolve('stalled'), 300));
  assert.equal(await Promise.race([reader.read().then(() => 'more'), timeout]), 'stalled');
  ac.abort();

  const recorded = await (await fetch(`${svc.url}/__control/requests?path=/windows/v3/packages/cut-setup.exe`)).json();
  assert.equal(recorded.length, 1);
});

test('bad package requests are refused', async () => {
  assert.equal((await makePackage('../x.exe')).status, 400);
  assert.equal((await makePackage('x.exe', { recordTo: 'relative' })).status, 400);
  assert.equal((await makePackage('x.exe', { delivery: { mode: 'slow' } })).status, 400);
});
