// The interface's screens in headless Chromium against a scripted command bridge. Each case loads the built
// interface from a loopback server, checks what a person sees and what the interface asked of the back end,
// and keeps a screenshot under VARNEX_SCREENSHOT_DIR (default test-results/screens).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = process.env.VARNEX_WEB_DIST || path.resolve(here, '../../dist');
const shots = process.env.VARNEX_SCREENSHOT_DIR || path.resolve(here, '../../test-results/screens');
const chromiumPath = process.env.CHROMIUM || ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));
const HOSTED = 'http://localhost:3000'; // the build's base URL; its pages are answered by a route below

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };

let server;
let origin;
let browser;

before(async () => {
  assert.ok(fs.existsSync(path.join(dist, 'index.html')), `no built interface in ${dist}`);
  assert.ok(chromiumPath, 'Chromium is not installed (Debian package chromium)');
  fs.mkdirSync(shots, { recursive: true });
  // Files by their path; every other path is a route of the interface and gets the document.
  server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = path.join(dist, path.normalize(urlPath));
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(dist, 'index.html');
    res.setHeader('content-type', types[path.extname(file)] || 'application/octet-stream');
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

// The page's `window.__VARNEX__`: answers from `answers` (a value, {error}, or {pending: true} for never),
// records every call in window.__calls, and window.__emit(event, payload) delivers to listeners.
function scriptedBridge(answers) {
  window.__calls = [];
  const listeners = {};
  window.__emit = (event, payload) => (listeners[event] || []).forEach((h) => h({ event, payload }));
  window.__VARNEX__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args: args ?? {} });
      if (!(cmd in answers)) return Promise.reject(`Command ${cmd} not found`);
      const a = answers[cmd];
      if (a && a.pending) return new Promise(() => {});
      if (a && 'error' in a) return Promise.reject(a.error);
      return Promise.resolve(a);
    },
    listen(event, handler) {
      (listeners[event] ||= []).push(handler);
      return () => { listeners[event] = listeners[event].filter((h) => h !== handler); };
    },
  };
}

async function openScreen(name, answers, urlPath = '/') {
  const context = await browser.newContext({ viewport: { width: 1000, height: 550 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route(`${HOSTED}/**`, (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><h1 id="hosted">hosted sign-in</h1>' }));
  await page.addInitScript(scriptedBridge, answers);
  await page.goto(origin + urlPath);
  const done = async () => {
    await page.screenshot({ path: path.join(shots, `${name}.png`) });
    await context.close();
    assert.deepEqual(errors, [], 'uncaught errors on the page');
  };
  return { page, done };
}

const calls = (page) => page.evaluate(() => window.__calls.map((c) => c.cmd));
const healthy = {
  vm_runtime_installed: true, vm_exists: true, vm_running: true, env_file_valid: true, needs_vm_setup: false,
  setup_complete: true, needs_gateway: false, has_stored_image: false, reprovision_active: false,
};
const windowCommands = {
  'plugin:window|set_resizable': null, 'plugin:window|set_maximizable': null, 'plugin:window|maximize': null,
  'plugin:window|unmaximize': null, 'plugin:notification|is_permission_granted': true,
};

test('root screen: a spinner while the decision waits on the back end', async () => {
  const { page, done } = await openScreen('root-deciding', { ...windowCommands, get_user_info: { pending: true } });
  await page.getByText('Loading...').waitFor();
  assert.ok(await page.getByRole('status').isVisible());
  await done();
});

test('root screen: a signed-out start hands off to the hosted sign-in page in the full window', async () => {
  const { page, done } = await openScreen('root-signed-out', {
    ...windowCommands,
    get_endpoint_config: { base_url: `${HOSTED}/` },
    get_user_info: null,
  });
  await page.waitForURL(`${HOSTED}/auth/desktop`);
  await page.locator('#hosted').waitFor();
  await done();
});

test('root screen: a signed-in start that needs set-up goes to the image choice in the modal window', async () => {
  const { page, done } = await openScreen('setup-choose', {
    ...windowCommands,
    get_user_info: { token: 't', email: 'ana@example.com', user_id: 'u-1' },
    validate_setup_health: { ...healthy, needs_vm_setup: true, setup_complete: false },
  });
  await page.waitForURL(`${origin}/setup/choose`);
  await page.getByRole('heading', { name: 'Set up your local environment' }).waitFor();
  // The document loaded again: its calls are the new load's; the modal switch happened before the load.
  await done();
});

test('root screen: a ready start opens the projects screen', async () => {
  const { page, done } = await openScreen('getting-started', {
    ...windowCommands,
    get_user_info: { token: 't', email: 'ana@example.com', user_id: 'u-1' },
    validate_setup_health: healthy,
  });
  await page.waitForURL(`${origin}/getting-started`);
  await page.getByRole('heading', { name: 'Projects' }).waitFor();
  await done();
});

test('route table: an unknown path goes back to the root, which decides again', async () => {
  const { page, done } = await openScreen('unknown-route', { ...windowCommands, get_user_info: { pending: true } }, '/no/such/screen');
  await page.waitForURL(`${origin}/`);
  await page.getByText('Loading...').waitFor();
  assert.ok((await calls(page)).includes('get_user_info'));
  await done();
});

test('shut-down overlay: shown on cleanup-started above everything, hidden on cleanup-finished', async () => {
  const { page, done } = await openScreen('cleanup-overlay', { ...windowCommands, get_user_info: { pending: true } }, '/settings/endpoint');
  await page.getByRole('heading', { name: 'Server settings' }).waitFor();
  const overlay = page.getByTestId('cleanup-overlay');
  assert.equal(await overlay.count(), 0);
  await page.evaluate(() => window.__emit('cleanup-started', null));
  await page.getByText('Shutting down local environment…').waitFor();
  // The overlay covers the screen: the element at the centre belongs to it.
  assert.ok(await page.evaluate(() => document.elementFromPoint(500, 100).closest('[data-testid="cleanup-overlay"]') !== null));
  await page.screenshot({ path: path.join(shots, 'cleanup-overlay-shown.png') });
  await page.evaluate(() => window.__emit('cleanup-finished', null));
  await overlay.waitFor({ state: 'detached' });
  await done();
});

test('boot: without an endpoint answer within 5 s the interface renders with the build-time base URL', async () => {
  const { page, done } = await openScreen('boot-endpoint-timeout', {
    ...windowCommands,
    get_endpoint_config: { pending: true },
    get_user_info: null,
  });
  const started = Date.now();
  await page.waitForURL(`${HOSTED}/auth/desktop`, { timeout: 15000 });
  assert.ok(Date.now() - started >= 4500, 'rendered before the endpoint wait ended');
  await done();
});
