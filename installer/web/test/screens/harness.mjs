// The screen tests' harness: the built page served from loopback, headless Chromium at the window's size, and
// a scripted command bridge. `useScreens()` registers the start and stop of both around a test file.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = process.env.VARNEX_WEB_DIST || path.resolve(here, '../../dist');
export const shots = process.env.VARNEX_SCREENSHOT_DIR || path.resolve(here, '../../test-results/screens');
// The build settings the page was built with (the build's defaults unless the build says otherwise).
export const privacyPolicyUrl = process.env.VARNEX_PRIVACY_POLICY_URL || 'http://localhost:3000/privacy';
export const supportEmail = process.env.VARNEX_SUPPORT_EMAIL || 'support@localhost';
const chromiumPath = process.env.CHROMIUM || ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };

// The page's `window.__VARNEX__`: answers from `window.__answers` (a value; {error} alone for a failure;
// {pending: true} for never; {deferred: true} for an answer the test gives later with
// window.__settle(cmd, value); a function of the arguments), records every call in window.__calls;
// window.__emit(event, payload) delivers to listeners. The clipboard is a stand-in that keeps the text in
// window.__clipboard.
function scriptedBridge(answers) {
  window.__calls = [];
  window.__answers = answers;
  const listeners = {};
  window.__deferred = {};
  window.__settle = (cmd, value) => (window.__deferred[cmd] || []).splice(0).forEach((resolve) => resolve(value));
  window.__emit = (event, payload) => (listeners[event] || []).forEach((h) => h({ event, payload }));
  window.__listening = (event) => (listeners[event] || []).length;
  window.__VARNEX__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args: args ?? {} });
      if (!(cmd in window.__answers)) return Promise.reject(`Command ${cmd} not found`);
      const a = window.__answers[cmd];
      const scripted = a !== null && typeof a === 'object';
      if (scripted && a.pending) return new Promise(() => {});
      if (typeof a === 'function') return Promise.resolve().then(() => a(args ?? {}));
      if (scripted && a.deferred) return new Promise((resolve) => (window.__deferred[cmd] ||= []).push(resolve));
      if (scripted && Object.keys(a).length === 1 && 'error' in a) return Promise.reject(a.error);
      return Promise.resolve(a);
    },
    listen(event, handler) {
      (listeners[event] ||= []).push(handler);
      return () => { listeners[event] = listeners[event].filter((h) => h !== handler); };
    },
  };
  window.__clipboard = null;
  Object.defineProperty(navigator, 'clipboard', {
    value: { writeText: async (text) => { window.__clipboard = text; } },
    configurable: true,
  });
}

// The commands every launch answers; a test adds `setup_status` and changes what it needs.
export const commands = {
  stage1_ui_ready: null, stage1_begin: null, uninstall_begin: null, uninstall_retry: null, retry_stage1: null,
  reboot_now: null, launch_app: null, get_diag_log: [], 'plugin:window|close': null, 'plugin:window|minimize': null,
  'plugin:window|set_title': null, 'plugin:window|start_dragging': null, 'plugin:opener|open_url': null,
};

export function status(over = {}) {
  return { version: '3.0.17', is_elevated: true, stage1: true, resume: false, repair: false, wizard: false,
    uninstall: false, simulate_reboot: false, last_error: null, ...over };
}

export function useScreens() {
  const env = { origin: '', browser: undefined, server: undefined };
  before(async () => {
    assert.ok(fs.existsSync(path.join(dist, 'index.html')), `no built page in ${dist}`);
    assert.ok(chromiumPath, 'Chromium is not installed (Debian package chromium)');
    fs.mkdirSync(shots, { recursive: true });
    env.server = http.createServer((req, res) => {
      const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
      let file = path.join(dist, path.normalize(urlPath));
      if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(dist, 'index.html');
      res.setHeader('content-type', types[path.extname(file)] || 'application/octet-stream');
      res.end(fs.readFileSync(file));
    });
    await new Promise((resolve) => env.server.listen(0, '127.0.0.1', resolve));
    env.origin = `http://127.0.0.1:${env.server.address().port}`;
    env.browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
  });
  after(async () => {
    await env.browser?.close();
    await new Promise((resolve) => (env.server ? env.server.close(resolve) : resolve()));
  });

  // Opens the page in a window-sized (900 × 620) page with the scripted bridge. `emit(record)` delivers a
  // progress record once the page listens; `calls()` lists what the page asked; `shot(name)` keeps a
  // screenshot; `done()` closes the page and fails on any uncaught error or dialog seen.
  async function openPage(answers) {
    const context = await env.browser.newContext({ viewport: { width: 900, height: 620 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('dialog', (d) => { errors.push(`dialog: ${d.message()}`); void d.dismiss(); });
    await page.addInitScript(scriptedBridge, { ...commands, ...answers });
    await page.goto(env.origin + '/');
    const listening = () => page.waitForFunction(() => window.__listening('stage1://progress') > 0, null, { timeout: 20000 });
    const emit = async (record) => {
      await listening();
      await page.evaluate((r) => window.__emit('stage1://progress', r), record);
    };
    const calls = () => page.evaluate(() => window.__calls);
    const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`) });
    const done = async () => {
      await context.close();
      assert.deepEqual(errors, [], 'uncaught errors on the page');
    };
    return { page, emit, calls, shot, done, listening };
  }
  return { env, openPage };
}

// The screen id the root view shows.
export async function screenId(page) {
  return page.locator('.root').getAttribute('data-screen');
}

export async function stepStates(page) {
  return page.locator('[data-step-state]').evaluateAll((rows) => rows.map((r) => `${r.dataset.step}:${r.dataset.stepState}`));
}
