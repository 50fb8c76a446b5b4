'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useService } = require('../lib/spawn');

const svc = useService();

const post = (path, body, headers = {}) =>
  fetch(svc.url + path, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });

// One Engine.IO polling exchange by hand: handshake, join "/discovery", one ping, its acknowledgement.
async function pingOnce(host) {
  const base = host + '/socket.io/?EIO=4&transport=polling';
  const open = await (await fetch(base)).text();
  const sid = JSON.parse(open.slice(1)).sid;
  const at = `${base}&sid=${sid}`;
  await fetch(at, { method: 'POST', body: '40/discovery,' });
  const joined = await (await fetch(at)).text();
  await fetch(at, { method: 'POST', body: '42/discovery,0["ping",{}]' });
  const acked = await (await fetch(at)).text();
  return { joined, acked };
}

test('discovery names this service until gateway hosts are started', async () => {
  const map = await (await fetch(svc.url + '/api/v1/discovery')).json();
  assert.deepEqual(map, { [svc.url]: 'us-east1' });
  assert.deepEqual(await pingOnce(svc.url).then((r) => r.acked), '43/discovery,0[{}]');

  const r = await post('/__control/gateways', { hosts: [{ region: 'eu-west1', delayMs: 5 }, { region: 'x', mode: 'refuse' }] });
  const { hosts } = await r.json();
  assert.equal(hosts.length, 2);
  assert.deepEqual(await (await fetch(svc.url + '/api/v1/discovery')).json(), {
    [hosts[0].host]: 'eu-west1',
    [hosts[1].host]: 'x',
  });
  const { joined, acked } = await pingOnce(hosts[0].host);
  assert.match(joined, /^40\/discovery,\{"sid":/);
  assert.equal(acked, '43/discovery,0[{}]');
  const refused = await pingOnce(hosts[1].host).catch(() => null);
  assert.match(refused.joined, /^44\/discovery,\{"message":"gateway refuses connections"\}/);
  assert.equal((await post('/__control/gateways', { hosts: [{ region: 1 }] })).status, 400);
});

test('a deep-ack host answers a ping with raw data nested as deep as asked', async () => {
  const r = await post('/__control/gateways', { hosts: [{ region: 'd', mode: 'deep-ack', depth: 3 }] });
  const { hosts } = await r.json();
  assert.equal((await pingOnce(hosts[0].host)).acked, '43/discovery,0[[[]]]');
  assert.equal((await post('/__control/gateways', { hosts: [{ region: 'd', mode: 'deep-ack', depth: 0 }] })).status, 400);
});

test('a gateway is allocated only for a signed-in cookie and a well-formed body', async () => {
  const user = await (await post('/auth/desktop/session', { email: 'ana@example.com' })).json();
  const body = { machine_name: 'm', is_gpu: false, region: 'us-east1', is_desktop_app: true, docker_image_id: null };
  const path = '/api/v1/local_runtime/getting_gateway';
  assert.equal((await post(path, body)).status, 401);
  assert.equal((await post(path, body, { cookie: 'token=nope' })).status, 401);
  const reordered = { is_gpu: false, machine_name: 'm', region: 'us-east1', is_desktop_app: true, docker_image_id: null };
  assert.equal((await post(path, reordered, { cookie: `token=${user.token}` })).status, 422);
  const ok = await post(path, body, { cookie: `a=b; token=${user.token}` });
  assert.equal(ok.status, 200);
  const answer = await ok.json();
  assert.equal(answer.success, true);
  assert.deepEqual(Object.keys(answer.data), [
    'connection_id', 'connection_script', 'connection_name', 'connection_token',
    'gateway_url', 'orchestrator_image', 'image_registry', 'machine_id',
  ]);
  const state = await (await fetch(svc.url + '/__control/gateways')).json();
  assert.equal(state.allocations.length, 1);
  assert.equal(state.allocations[0].user_id, user.user_id);
});

test('the gateway keeps the SSH host row of a bearer and forgets it on DELETE', async () => {
  const path = '/gateway/us-east1/install/sync-host';
  const body = { hostNames: ['lab', 'hpc'], slurmSshHostNames: ['hpc'], slurmApiUrls: [] };
  assert.equal((await post(path, body)).status, 401);
  assert.equal((await post(path, { hostNames: [], slurmApiUrls: [], slurmSshHostNames: [] }, { authorization: 'Bearer ct-1' })).status, 422);
  assert.equal((await post(path, body, { authorization: 'Bearer ct-1' })).status, 200);
  let seen = await (await fetch(svc.url + '/__control/sync-host')).json();
  assert.deepEqual(seen.rows, [{ region: 'us-east1', token: 'ct-1', ...body }]);
  assert.deepEqual(seen.calls.map((c) => [c.method, c.authorization, c.status]), [
    ['POST', null, 401],
    ['POST', 'Bearer ct-1', 422],
    ['POST', 'Bearer ct-1', 200],
  ]);
  const del = await fetch(svc.url + path, { method: 'DELETE', headers: { authorization: 'Bearer ct-1' } });
  assert.deepEqual(await del.json(), { ok: true, removed: true });
  seen = await (await fetch(svc.url + '/__control/sync-host')).json();
  assert.deepEqual(seen.rows, []);
  assert.equal(seen.calls.at(-1).method, 'DELETE');
});
