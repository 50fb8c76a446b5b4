// The screen tests' harness: the built interface served from loopback, headless Chromium, and a scripted
// command bridge. `useScreens()` registers the start and stop of both around a test file.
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
const chromiumPath = process.env.CHROMIUM || ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));
export const HOSTED = 'http://localhost:3000'; // the build's base URL; its pages are answered by a route below

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };

// The page's `window.__VARNEX__`: answers from `window.__answers` (a value, {error} alone for a failure, {pending: true} for
// never, {deferred: true} for an answer the test gives later with window.__settle(cmd, value), or a function of the
// arguments set in the page by a test's own init script; tests may change
// them while the page runs), records every call in window.__calls, and
// window.__emit(event, payload) delivers to listeners.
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
      window.__recordCall?.({ cmd, args: args ?? {} });
      if (!(cmd in window.__answers)) return Promise.reject(`Command ${cmd} not found`);
      const a = window.__answers[cmd];
      const scripted = a !== null && typeof a === 'object';
      if (scripted && a.pending) return new Promise(() => {});
      if (typeof a === 'function') return Promise.resolve().then(() => a(args ?? {}));
      if (scripted && a.deferred) return new Promise((resolve) => (window.__deferred[cmd] ||= []).push(resolve));
      // A record whose only key is `error` scripts a failure; answers that carry an `error` field beside
      // others (as `launch_stage1_repair`'s do) are answers.
      if (scripted && Object.keys(a).length === 1 && 'error' in a) return Promise.reject(a.error);
      return Promise.resolve(a);
    },
    listen(event, handler) {
      (listeners[event] ||= []).push(handler);
      return () => { listeners[event] = listeners[event].filter((h) => h !== handler); };
    },
  };
}

export function useScreens() {
  const env = { origin: '', browser: undefined, server: undefined };
  before(async () => {
    assert.ok(fs.existsSync(path.join(dist, 'index.html')), `no built interface in ${dist}`);
    assert.ok(chromiumPath, 'Chromium is not installed (Debian package chromium)');
    fs.mkdirSync(shots, { recursive: true });
    // Files by their path; every other path is a route of the interface and gets the document.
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

  // Opens `urlPath` of the interface in a 1000 × 550 page with the scripted bridge; `done()` keeps the
  // screenshot, closes the page and fails on any uncaught error seen.
  // `pageInit` (optional) runs in the page after the bridge is in place, e.g. to script answers as functions.
  async function openScreen(name, answers, urlPath = '/', pageInit = undefined) {
    const context = await env.browser.newContext({ viewport: { width: 1000, height: 550 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.route(`${HOSTED}/**`, (route) =>
      route.fulfill({ contentType: 'text/html', body: '<!doctype html><h1 id="hosted">hosted sign-in</h1>' }));
    // Every call also reaches the test's `calls`, which outlives the page's documents (a screen that moves the
    // window to a hosted page leaves a fresh `window.__calls` behind).
    const calls = [];
    await page.exposeFunction('__recordCall', (c) => void calls.push(c));
    await page.addInitScript(scriptedBridge, answers);
    if (pageInit) await page.addInitScript(pageInit);
    await page.goto(env.origin + urlPath);
    const done = async () => {
      await page.screenshot({ path: path.join(shots, `${name}.png`) });
      await context.close();
      assert.deepEqual(errors, [], 'uncaught errors on the page');
    };
    return { page, done, calls };
  }
  return { env, openScreen };
}
