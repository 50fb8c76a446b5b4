// The hosted web application as the desktop program's interface meets it: the desktop sign-in page (which
// hands the signed-in user to the program through `set_user_info` and returns to the interface), the sign-out
// page `/auth?force_logout=true`, a project page, and the API the interface calls with the user's token:
// desktop images, projects with a local path, project creation. /__control/desktop-web shows the accounts
// and projects.
'use strict';

const crypto = require('node:crypto');

// Image records as the interface reads them, each offered to one operating system word.
const IMAGES = [
  { os: 'windows', key: 'base', label: 'Varnex Base', description: 'Python and R with the common research libraries', sizeGb: 8, compressedSizeGb: 3, isGPUEnable: false, dockerImageId: 'varnex/sandbox:base' },
  { os: 'windows', key: 'gpu', label: 'Varnex GPU', description: 'The base image with CUDA tool kits', sizeGb: 20, compressedSizeGb: 9, isGPUEnable: true, dockerImageId: 'varnex/sandbox:gpu' },
  { os: 'linux', key: 'base', label: 'Varnex Base', description: 'Python and R with the common research libraries', sizeGb: 8, compressedSizeGb: 3, isGPUEnable: false, dockerImageId: 'varnex/sandbox:base' },
];

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function page(title, body, script = '') {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>body{font-family:system-ui,sans-serif;margin:3rem;color:#28282a}button{background:#009D51;color:#fff;border:0;padding:.6rem 1.2rem;border-radius:6px}</style>
</head><body>${body}${script ? `<script>${script}</script>` : ''}</body></html>`;
}

// Runs in the program's window: signs in here, gives the program the user, then loads the interface again.
const SIGN_IN_SCRIPT = `
const form = document.getElementById('sign-in');
const status = document.getElementById('status');
const bridge = window.__VARNEX__;
const params = new URLSearchParams(location.search);
async function signOutFirst() {
  if (params.get('force_logout') === 'true' && bridge) {
    try { await bridge.invoke('delete_user_info'); } catch (e) { console.warn('delete_user_info failed', e); }
  }
}
signOutFirst();
form.addEventListener('submit', async (event) => {
  event.preventDefault();
  status.textContent = 'Signing in...';
  try {
    const answer = await fetch('/auth/desktop/session', {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ email: document.getElementById('email').value }),
    });
    if (!answer.ok) throw new Error('sign-in failed: HTTP ' + answer.status);
    const user = await answer.json();
    if (!bridge) { status.textContent = 'Signed in as ' + user.email + ' (outside the desktop program)'; return; }
    await bridge.invoke('set_user_info', {
      token: user.token, email: user.email, userId: user.user_id,
      orgId: user.org_id, orgName: user.org_name, role: user.role,
    });
    location.assign((await bridge.invoke('get_app_url')) + '/');
  } catch (e) {
    status.textContent = String(e);
  }
});`;

function register(ctx) {
  const { app, onReset } = ctx;
  let users = new Map(); // token -> user
  let projects = [];
  let images = IMAGES;
  onReset(() => {
    users = new Map();
    projects = [];
    images = IMAGES;
  });

  const signInPage = (req, res) => {
    const forced = req.query.force_logout === 'true';
    res.type('html').send(page('Sign in', `
<h1 id="title">Sign in to Varnex</h1>
${forced ? '<p id="signed-out">You have been signed out.</p>' : ''}
<form id="sign-in"><label>Email <input id="email" type="email" value="ana@example.com" required></label>
<button id="submit" type="submit">Sign in</button></form><p id="status" role="status"></p>`, SIGN_IN_SCRIPT));
  };
  app.get('/auth', signInPage);
  app.get('/auth/desktop', signInPage);

  app.post('/auth/desktop/session', (req, res) => {
    const email = req.body && typeof req.body.email === 'string' ? req.body.email.trim() : '';
    if (!email.includes('@')) return res.status(400).json({ error: 'email required' });
    const user = {
      token: crypto.randomBytes(24).toString('hex'),
      email,
      user_id: 'u-' + crypto.createHash('sha256').update(email).digest('hex').slice(0, 12),
      org_id: 'org-1',
      org_name: 'Varnex Research',
      role: 'member',
    };
    users.set(user.token, user);
    res.json(user);
  });

  // The API answers only bearers of a token that a sign-in here handed out.
  const authed = (req, res, next) => {
    const header = req.headers.authorization || '';
    const match = /^Bearer (.+)$/.exec(header);
    const user = match && users.get(match[1]);
    if (!user) return res.status(401).json({ detail: 'Not authenticated' });
    req.user = user;
    next();
  };

  app.get('/api/v1/desktop/images', authed, (req, res) => {
    const os = typeof req.query.os === 'string' ? req.query.os : 'windows';
    res.json(images.filter((i) => (i.os ?? os) === os).map(({ os: _os, ...record }) => record));
  });

  app.get('/api/v1/projects', authed, (req, res) => {
    const mine = projects.filter((p) => p.user_id === req.user.user_id);
    const withPath = req.query.has_local_path === 'true' ? mine.filter((p) => p.local_path) : mine;
    // The hosted API answers a bare array of project records; the program stamps `last_opened_at` and the list
    // reads it back as `last_opened`.
    res.json(withPath.map(({ last_opened_at, ...p }) => (last_opened_at ? { ...p, last_opened: last_opened_at } : p)));
  });

  app.post('/api/v1/projects', authed, (req, res) => {
    const b = req.body && typeof req.body === 'object' ? req.body : {};
    const name = typeof b.project_name === 'string' ? b.project_name.trim() : '';
    if (name === '') return res.status(422).json({ detail: 'project_name is required' });
    const existing = projects.find((p) => p.user_id === req.user.user_id && p.project_name === name);
    if (existing) {
      return res.status(409).json({ error: 'Project with this name already exists', existingProject: existing });
    }
    const project = {
      project_id: 'p-' + crypto.randomBytes(6).toString('hex'),
      project_name: name,
      description: typeof b.description === 'string' ? b.description : '',
      local_path: typeof b.local_path === 'string' ? b.local_path : null,
      user_id: req.user.user_id,
      created_at: new Date().toISOString(),
    };
    projects.push(project);
    res.status(201).json(project);
  });

  // The program stamps when a project was last opened; only the owner may change a project.
  app.put('/api/v1/projects/:id', authed, (req, res) => {
    const project = projects.find((p) => p.project_id === req.params.id && p.user_id === req.user.user_id);
    if (!project) return res.status(404).json({ detail: 'Project not found' });
    const b = req.body && typeof req.body === 'object' ? req.body : {};
    for (const key of ['project_name', 'description', 'last_opened_at']) {
      if (typeof b[key] === 'string') project[key] = b[key];
    }
    res.json(project);
  });

  app.get('/project/:id', (req, res) => {
    const project = projects.find((p) => p.project_id === req.params.id);
    if (!project) return res.status(404).type('html').send(page('Not found', '<h1>Project not found</h1>'));
    res.type('html').send(page(project.project_name, `<h1 id="project-name">${escapeHtml(project.project_name)}</h1>
<p id="project-path">${escapeHtml(project.local_path ?? '')}</p>`));
  });

  // Other route files check bearers against the same accounts.
  ctx.userForToken = (token) => users.get(token);

  app.get('/__control/desktop-web', (req, res) => {
    res.json({ users: [...users.values()].map(({ token, ...u }) => u), projects });
  });

  // POST /__control/desktop-images {"images": [...]} replaces the offered image records (until a reset), so a
  // test can offer images that its own registries hold; a record without `os` is offered to every system.
  app.post('/__control/desktop-images', (req, res) => {
    if (!req.body || !Array.isArray(req.body.images)) return res.status(400).json({ error: 'images must be a list' });
    images = req.body.images;
    res.json({ ok: true });
  });
}

module.exports = { register };
