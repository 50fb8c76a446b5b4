// Starts the stand-in as a child process on a free loopback port and waits for
// its "listening on" line; used by tests written in JavaScript.
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');

const READY = /^listening on (http:\/\/127\.0\.0\.1:(\d+))$/m;

function spawnService({ timeoutMs = 15000, env = {} } = {}) {
  const child = spawn(process.execPath, [path.join(__dirname, '..')], {
    env: { ...process.env, ...env, PORT: '0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  };

  return new Promise((resolve, reject) => {
    const fail = (why) => {
      clearTimeout(timer);
      stop().finally(() => reject(new Error(`${why}; output so far:\n${output}`)));
    };
    const timer = setTimeout(() => fail(`service not ready within ${timeoutMs} ms`), timeoutMs);
    const onData = (chunk) => {
      output += chunk;
      const m = READY.exec(output);
      if (m) {
        clearTimeout(timer);
        child.off('exit', onExit);
        resolve({ url: m[1], port: Number(m[2]), child, stop });
      }
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', (chunk) => {
      output += chunk;
    });
    const onExit = (code) => fail(`service exited early with code ${code}`);
    child.once('exit', onExit);
  });
}

// For a test file: one stand-in for the whole file, started before its first test, reset before each test and
// stopped after the last. The returned object gains `url` and `port` once the stand-in is up.
function useService(options) {
  const { before, after, beforeEach } = require('node:test');
  const svc = {};
  let running;
  before(async () => {
    running = await spawnService(options);
    Object.assign(svc, { url: running.url, port: running.port });
  });
  after(async () => {
    await running?.stop();
  });
  beforeEach(async () => {
    await fetch(svc.url + '/__control/reset', { method: 'POST' });
  });
  return svc;
}

module.exports = { spawnService, useService };
