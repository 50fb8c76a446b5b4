import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  clearUserIdentity,
  counterAttributes,
  identifyUser,
  registerAnalyticsClient,
  registerErrorReportClient,
  registerEventCounter,
  trackEvent,
} from '../analytics';
import { resetTelemetryAttributesForTest, telemetryAttributes } from './attributes';
import { emitGuarded, formatConsoleArgs, installConsoleCapture, uncaughtErrorRecord, unhandledRejectionRecord, type CapturedRecord } from './consoleCapture';
import { fingerprintMessage } from './fingerprint';
import { analyticsEnabledFrom, namespaceFrom, offlineFrom } from './settings';
import { withFingerprint } from './errorReports';
import { traceHeaderUrls, untracedUrls } from './browserTelemetry';

afterEach(() => {
  registerEventCounter(undefined);
  registerAnalyticsClient(undefined);
  registerErrorReportClient(undefined);
  resetTelemetryAttributesForTest();
  vi.restoreAllMocks();
});

describe('reporting switches', () => {
  it.each([
    // namespace, offline, kept namespace, offline?, analytics?
    ['prod', '', 'prod', false, true],
    ['Staging ', '', 'staging', false, false],
    ['qa', '', 'test', false, false],
    ['', '', 'test', false, false],
    [' PROD', 'TRUE', 'prod', true, false],
    ['local', '1', 'local', true, false],
    ['dev', 'yes', 'dev', false, false],
  ])('namespace %j offline %j', (ns, off, kept, offline, analytics) => {
    expect(namespaceFrom(ns)).toBe(kept);
    expect(offlineFrom(off)).toBe(offline);
    expect(analyticsEnabledFrom(ns, off)).toBe(analytics);
  });
});

describe('fingerprintMessage', () => {
  it.each([
    [
      'Job [job 4711] failed at 2024-03-05T10:20:30.123Z for 3f2b8c1a-1d2e-4f5a-9b8c-7d6e5f4a3b2c',
      'Job [<...>] failed at <...> for <...>',
    ],
    ['at 2024-03-05 10:20:30+01:00 and 2024-03-05 then 10:20:30', 'at <...> and <...> then <...>'],
    ['ptr 0xDEADbeef from 192.168.1.20 hash deadbeefcafe', 'ptr <...> from <...> hash <...>'],
    ['mail Someone@Example.com got 42 items', 'mail <...> got <...> items'],
    ['[no volatile part] stays', '[no volatile part] stays'],
    ['nested [a [b 7] c]', 'nested [a [<...>] c]'],
  ])('%s', (message, expected) => {
    expect(fingerprintMessage(message)).toBe(expected);
  });

  it('sets the fingerprint and leaves the message unchanged', () => {
    const message = 'request 12 at 2024-01-02T03:04:05Z';
    const event = withFingerprint({ message } as { message?: string; fingerprint?: string[] });
    expect(event.message).toBe(message);
    expect(event.fingerprint).toEqual(['request <...> at <...>']);
    expect(withFingerprint({} as { message?: string; fingerprint?: string[] }).fingerprint).toBeUndefined();
  });
});

describe('trackEvent', () => {
  it('counts allow-listed properties and logs all of them', () => {
    const add = vi.fn();
    registerEventCounter(() => ({ add }));
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const props = { source: 'x', reason: 'y', count: 3, isOpen: true, note: null };
    trackEvent('Desktop Setup Retry Clicked', props);
    expect(add).toHaveBeenCalledWith(1, { source: 'x', count: 3, isOpen: 'true', event: 'Desktop Setup Retry Clicked' });
    expect(info).toHaveBeenCalledWith('[analytics]', 'Desktop Setup Retry Clicked', props);
  });

  it('cuts long texts, drops empty and odd values, logs the name alone without properties', () => {
    expect(counterAttributes('E', { action: 'a'.repeat(100), tab: '', mode: { x: 1 }, platform: undefined })).toEqual({
      action: 'a'.repeat(64),
      event: 'E',
    });
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    trackEvent('Desktop App Initialized');
    expect(info).toHaveBeenCalledWith('[analytics]', 'Desktop App Initialized');
  });

  it('never throws, whatever the counter or the console does', () => {
    registerEventCounter(() => ({
      add: () => {
        throw new Error('exporter gone');
      },
    }));
    vi.spyOn(console, 'info').mockImplementation(() => {
      throw new Error('console gone');
    });
    expect(() => trackEvent('Desktop Logout Clicked', { source: 'user_dropdown' })).not.toThrow();
  });

  it('does nothing with the counter before browser telemetry started', () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    expect(() => trackEvent('Desktop Endpoint Test', { ok: true })).not.toThrow();
  });
});

describe('identifyUser and clearUserIdentity', () => {
  it('attach the user to all three clients and detach it from telemetry and error reports', () => {
    const identify = vi.fn();
    const setProfile = vi.fn();
    registerAnalyticsClient({ identify, setProfile, distinctId: () => 'd-1', sessionId: () => 'r-9' });
    const setUser = vi.fn();
    registerErrorReportClient({ setUser });

    identifyUser({ userId: 'ann@example.com', email: 'ann@example.com', username: 'Ann' });
    expect(identify).toHaveBeenCalledWith('ann@example.com');
    expect(setProfile).toHaveBeenCalledWith({ $name: 'Ann', $email: 'ann@example.com' });
    expect(setUser).toHaveBeenLastCalledWith({ id: 'ann@example.com', email: 'ann@example.com', username: 'Ann' });
    expect(telemetryAttributes()).toMatchObject({
      'user.id': 'ann@example.com',
      'user.email': 'ann@example.com',
      'user.name': 'Ann',
      'mixpanel.distinct_id': 'd-1',
      'mixpanel.session_id': 'r-9',
    });

    clearUserIdentity();
    expect(setUser).toHaveBeenLastCalledWith(null);
    const left = Object.keys(telemetryAttributes());
    for (const k of ['user.id', 'user.email', 'user.name', 'mixpanel.distinct_id', 'mixpanel.session_id'])
      expect(left).not.toContain(k);
  });

  it('keep going when one client fails, and leave out a missing user name', () => {
    registerAnalyticsClient({
      identify: () => {
        throw new Error('analytics down');
      },
      setProfile: () => {},
      distinctId: () => undefined,
      sessionId: () => undefined,
    });
    const setUser = vi.fn();
    registerErrorReportClient({ setUser });
    expect(() => identifyUser({ userId: 'bo@example.com', email: 'bo@example.com' })).not.toThrow();
    expect(setUser).toHaveBeenCalled();
    const attrs = telemetryAttributes();
    expect(attrs['user.id']).toBe('bo@example.com');
    expect(attrs).not.toHaveProperty('user.name');
    expect(attrs).not.toHaveProperty('mixpanel.distinct_id');
  });
});

describe('console capture', () => {
  it('formats texts, errors and other values', () => {
    const err = new TypeError('bad');
    err.stack = 'STACK';
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(formatConsoleArgs(['a', 1, { b: 2 }, err, undefined])).toBe('a 1 {"b":2} TypeError: bad\nSTACK undefined');
    expect(formatConsoleArgs([circular])).toBe('[object Object]');
  });

  it('runs the original method, then emits one record with the matching severity', () => {
    const calls: string[] = [];
    const records: CapturedRecord[] = [];
    const fake = {
      debug: () => calls.push('debug'),
      log: () => calls.push('log'),
      info: () => calls.push('info'),
      warn: () => calls.push('warn'),
      error: () => calls.push('error'),
    } as unknown as Console;
    installConsoleCapture(fake, (r) => records.push(r), () => ({ 'browser.url': 'u' }));
    fake.debug('d');
    fake.log('l', 2);
    fake.info('i');
    fake.warn('w');
    fake.error('e');
    expect(calls).toEqual(['debug', 'log', 'info', 'warn', 'error']);
    expect(records.map((r) => [r.severity, r.severityText, r.body])).toEqual([
      ['DEBUG', 'debug', 'd'],
      ['INFO', 'log', 'l 2'],
      ['INFO', 'info', 'i'],
      ['WARN', 'warn', 'w'],
      ['ERROR', 'error', 'e'],
    ]);
    expect(records[0].attributes).toEqual({ 'browser.url': 'u' });
  });

  it('emits no record from inside another, and swallows an emitter that fails', () => {
    const records: CapturedRecord[] = [];
    const fake = { debug() {}, log() {}, info() {}, warn() {}, error() {} } as unknown as Console;
    // The emitter logs to the console itself, as an exporter might.
    installConsoleCapture(fake, (r) => {
      records.push(r);
      fake.warn('from inside the exporter');
    }, () => ({}));
    fake.error('outer');
    expect(records.map((r) => r.body)).toEqual(['outer']);
    expect(() => emitGuarded(() => { throw new Error('x'); }, () => records[0])).not.toThrow();
  });

  it('describes uncaught errors and rejected promises', () => {
    const err = new RangeError('too far');
    err.stack = 'S';
    const r = uncaughtErrorRecord({ message: 'Uncaught RangeError: too far', filename: 'app.js', lineno: 3, colno: 9, error: err }, { a: 1 });
    expect(r.body).toBe('Uncaught Error: Uncaught RangeError: too far at app.js:3:9');
    expect(r.attributes).toEqual({
      a: 1,
      'error.type': 'RangeError',
      'error.message': 'too far',
      'error.stack': 'S',
      'code.filepath': 'app.js',
      'code.lineno': 3,
      'code.column': 9,
    });
    const bare = uncaughtErrorRecord({ message: 'Script error.' }, {});
    expect(bare.attributes).toMatchObject({ 'error.type': 'Error', 'error.message': 'Script error.', 'code.lineno': 0 });

    expect(unhandledRejectionRecord('nope', {})).toMatchObject({
      severity: 'ERROR',
      body: 'Unhandled Promise Rejection: nope',
      attributes: { 'error.type': 'UnhandledRejection', 'error.message': 'nope', 'error.stack': '' },
    });
    expect(unhandledRejectionRecord(new Error('gone'), {}).attributes['error.type']).toBe('Error');
  });
});

describe('request tracing', () => {
  const header = traceHeaderUrls('example.org');
  const ignored = untracedUrls('example.org', 'http://localhost:3000', 'http://localhost:3000/mp');
  const matches = (list: RegExp[], url: string) => list.some((re) => re.test(url));
  it.each([
    ['https://api.example.org/v1/x', true, false],
    ['https://example.org/', true, false],
    ['https://example.org.evil.test/', false, false],
    ['http://localhost:3000/api/v1/projects', true, false],
    ['http://127.0.0.1:8080/x', true, false],
    ['https://otlp.example.org/v1/traces', true, true],
    ['http://localhost:3000/v1/logs', true, true],
    ['http://localhost:7243/ingest', true, true],
    ['https://api-js.mixpanel.com/track', false, true],
    ['http://localhost:3000/mp/track/', true, true],
  ])('%s: trace headers %s, no span %s', (url, propagate, untraced) => {
    expect(matches(header, url)).toBe(propagate);
    expect(matches(ignored, url)).toBe(untraced);
  });
});
