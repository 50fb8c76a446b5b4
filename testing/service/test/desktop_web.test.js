'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useService } = require('../lib/spawn');

const svc = useService();

async function signIn(email = 'ana@example.com') {
  const r = await fetch(svc.url + '/auth/desktop/session', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email }),
  });
  assert.equal(r.status, 200);
  return r.json();
}

function api(path, token, init = {}) {
  return fetch(svc.url + path, {
    ...init,
    headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
  });
}

test('the sign-in and sign-out pages are served', async () => {
  for (const path of ['/auth/desktop', '/auth?force_logout=true']) {
    const r = await fetch(svc.url + path);
    assert.equal(r.status, 200, path);
    const html = await r.text();
    assert.match(html, /set_user_info/, path);
  }
  assert.match(await (await fetch(svc.url + '/auth?force_logout=true')).text(), /signed-out/);
});

test('the API refuses requests without a token it handed out', async () => {
  for (const token of [undefined, 'made-up']) {
    for (const path of ['/api/v1/desktop/images?os=windows', '/api/v1/projects?has_local_path=true']) {
      assert.equal((await api(path, token)).status, 401, `${path} with ${token}`);
    }
  }
});

test('a signed-in user lists images by system and creates projects once per name', async () => {
  const user = await signIn();
  const images = await (await api('/api/v1/desktop/images?os=windows', user.token)).json();
  // The JSON array of image records the interface reads, without the system word each is offered to.
  assert.ok(Array.isArray(images) && images.length > 0);
  assert.ok(images.every((i) => typeof i.dockerImageId === 'string' && typeof i.key === 'string' && !('os' in i)));
  assert.ok(images.some((i) => i.isGPUEnable));

  const body = JSON.stringify({ project_name: 'Trial', description: '', local_path: 'C:\\work\\trial' });
  const created = await api('/api/v1/projects', user.token, { method: 'POST', body });
  assert.equal(created.status, 201);
  const { project_id } = await created.json();
  assert.ok(project_id);

  const again = await api('/api/v1/projects', user.token, { method: 'POST', body });
  assert.equal(again.status, 409);
  const conflict = await again.json();
  assert.equal(conflict.error, 'Project with this name already exists');
  assert.equal(conflict.existingProject.project_name, 'Trial');

  // The list is a bare array of project records, as the projects screen reads it.
  const list = await (await api('/api/v1/projects?has_local_path=true', user.token)).json();
  assert.deepEqual(list.map((p) => p.project_id), [project_id]);
  assert.equal(list[0].last_opened, undefined);
  // The program's last-opened stamp comes back in the list as `last_opened`, which orders the screen's rows.
  const stamp = '2026-12-17T09:30:00+00:00';
  const put = await api(`/api/v1/projects/${project_id}`, user.token, { method: 'PUT', body: JSON.stringify({ last_opened_at: stamp }) });
  assert.equal(put.status, 200);
  const stamped = await (await api('/api/v1/projects?has_local_path=true', user.token)).json();
  assert.equal(stamped[0].last_opened, stamp);
  // Another user sees none of them.
  const other = await signIn('bo@example.com');
  assert.deepEqual(await (await api('/api/v1/projects?has_local_path=true', other.token)).json(), []);

  // The page the program loads after opening a project: <base>/project/<id>.
  const pageHtml = await (await fetch(`${svc.url}/project/${project_id}`)).text();
  assert.match(pageHtml, /id="project-name">Trial</);
});
