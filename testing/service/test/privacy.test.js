'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useService } = require('../lib/spawn');

const svc = useService();

test('the privacy page of the installer is served', async () => {
  const r = await fetch(svc.url + '/privacy');
  assert.equal(r.status, 200);
  assert.match(r.headers.get('content-type'), /text\/html/);
  assert.match(await r.text(), /<h1 id="title">Varnex Privacy Policy<\/h1>/);
});
