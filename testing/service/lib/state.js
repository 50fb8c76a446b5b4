// What the stand-in remembers between requests: the recorded requests, the
// scripted answers waiting for their route, and the reset hooks of the routes
// that keep data of their own.
'use strict';

const { describeBody, mediaType } = require('./body');

// Larger bodies are recorded by size only; tests read them from the route's own store.
const MAX_RECORDED_BODY = 1024 * 1024;

const ANSWER_KEYS = new Set(['status', 'headers', 'json', 'body', 'bodyBase64', 'delayMs', 'drop', 'hold']);

function scriptKey(method, path) {
  return `${method.toUpperCase()} ${path}`;
}

function validateAnswer(answer, where) {
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) {
    throw new Error(`${where}: an answer must be an object`);
  }
  for (const key of Object.keys(answer)) {
    if (!ANSWER_KEYS.has(key)) throw new Error(`${where}: unknown field "${key}"`);
  }
  const { status = 200, headers = {}, delayMs = 0, drop = false, hold = false } = answer;
  if (!Number.isInteger(status) || status < 100 || status > 599) {
    throw new Error(`${where}: status must be an integer from 100 to 599`);
  }
  if (headers === null || typeof headers !== 'object' || Array.isArray(headers)) {
    throw new Error(`${where}: headers must be an object`);
  }
  for (const [name, value] of Object.entries(headers)) {
    if (typeof value !== 'string' && typeof value !== 'number') {
      throw new Error(`${where}: header "${name}" must be a string or number`);
    }
  }
  if (!Number.isInteger(delayMs) || delayMs < 0) throw new Error(`${where}: delayMs must be a whole number >= 0`);
  if (typeof drop !== 'boolean') throw new Error(`${where}: drop must be true or false`);
  if (typeof hold !== 'boolean') throw new Error(`${where}: hold must be true or false`);
  const bodies = ['json', 'body', 'bodyBase64'].filter((k) => k in answer);
  if (bodies.length > 1) throw new Error(`${where}: give only one of json, body, bodyBase64`);
  if ('body' in answer && typeof answer.body !== 'string') throw new Error(`${where}: body must be a string`);
  if ('bodyBase64' in answer && typeof answer.bodyBase64 !== 'string') {
    throw new Error(`${where}: bodyBase64 must be a string`);
  }
  return { status, headers, delayMs, drop, hold, ...pick(answer, bodies) };
}

function pick(obj, keys) {
  const out = {};
  for (const k of keys) out[k] = obj[k];
  return out;
}

// Turns a script request into its route key and the list of answers it queues.
// Either { method, path, responses: [answer...] } or { method, path, times, ...answer }.
function parseScript(entry) {
  if (entry === null || typeof entry !== 'object' || Array.isArray(entry)) throw new Error('script must be a JSON object');
  const { method, path, times, responses, ...rest } = entry;
  if (typeof method !== 'string' || !/^(\*|[A-Za-z]+)$/.test(method)) {
    throw new Error('method must be an HTTP method name or "*"');
  }
  if (typeof path !== 'string' || !path.startsWith('/')) throw new Error('path must start with "/"');
  if (path.startsWith('/__control/')) throw new Error('control routes cannot be scripted');
  let answers;
  if (responses !== undefined) {
    if (times !== undefined || Object.keys(rest).length > 0) {
      throw new Error('give either responses or a single answer with times, not both');
    }
    if (!Array.isArray(responses) || responses.length === 0) throw new Error('responses must be a non-empty list');
    answers = responses.map((a, i) => validateAnswer(a, `responses[${i}]`));
  } else {
    const count = times === undefined ? 1 : times;
    if (!Number.isInteger(count) || count < 1) throw new Error('times must be a whole number >= 1');
    const answer = validateAnswer(rest, 'answer');
    answers = Array.from({ length: count }, () => answer);
  }
  return { key: scriptKey(method, path), answers };
}

class ServiceState {
  constructor() {
    this.requests = [];
    this.scripts = new Map();
    this.resetHooks = [];
    this.seq = 0;
  }

  onReset(fn) {
    this.resetHooks.push(fn);
  }

  reset() {
    this.requests = [];
    this.scripts.clear();
    this.seq = 0;
    for (const fn of this.resetHooks) fn();
  }

  addScript(entry) {
    const { key, answers } = parseScript(entry);
    const queue = this.scripts.get(key) || [];
    queue.push(...answers);
    this.scripts.set(key, queue);
    return queue.length;
  }

  // The next scripted answer for this request, taken off its queue; an exact
  // method beats "*".
  takeAnswer(method, path) {
    for (const key of [scriptKey(method, path), scriptKey('*', path)]) {
      const queue = this.scripts.get(key);
      if (queue && queue.length > 0) {
        const answer = queue.shift();
        if (queue.length === 0) this.scripts.delete(key);
        return answer;
      }
    }
    return null;
  }

  record(req, scripted) {
    const raw = req.rawBody || Buffer.alloc(0);
    const shown =
      raw.length > MAX_RECORDED_BODY ? { body: null, bodyKind: 'omitted' } : describeBody(raw, mediaType(req));
    this.requests.push({
      seq: ++this.seq,
      time: new Date().toISOString(),
      method: req.method,
      path: req.path,
      query: { ...req.query },
      headers: { ...req.headers },
      ...shown,
      bodySize: raw.length,
      scripted,
    });
  }

  recorded(filter) {
    return this.requests.filter(
      (r) => (!filter.path || r.path === filter.path) && (!filter.method || r.method === filter.method.toUpperCase()),
    );
  }
}

module.exports = { ServiceState, parseScript };
