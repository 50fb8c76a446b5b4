// Error reports of the interface, sent with a Sentry-protocol client to the same collector as the back end's.
import * as Sentry from '@sentry/browser';
import { registerErrorReportClient } from '../analytics';
import { routeName } from '../../routes';
import { fingerprintMessage } from './fingerprint';
import { APP_RELEASE, RUNTIME_TAG, reportingSettings } from './settings';

let started = false;

// The report's fingerprint groups messages that differ only in volatile parts; the message is sent unchanged.
export function withFingerprint<E extends { message?: string; fingerprint?: string[] }>(event: E): E {
  if (event.message) event.fingerprint = [fingerprintMessage(event.message)];
  return event;
}

export function initBrowserErrorReports(): void {
  if (started) return;
  started = true;
  try {
    const s = reportingSettings();
    if (s.offline || s.sentryDsn === '') return;
    Sentry.init({
      dsn: s.sentryDsn,
      environment: s.namespace,
      release: APP_RELEASE,
      // No personal data by default: no user fields, cookies, headers or bodies (a bearer token must never ride along).
      dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [] },
      tracesSampleRate: 0.1,
      replaysSessionSampleRate: 0,
      replaysOnErrorSampleRate: 0,
      integrations: [
        Sentry.browserTracingIntegration({
          beforeStartSpan: (ctx) => ({ ...ctx, name: routeName(window.location.pathname) }),
        }),
        Sentry.captureConsoleIntegration({ levels: ['error'] }),
      ],
      initialScope: { tags: { runtime: RUNTIME_TAG } },
      beforeSend: (event) => withFingerprint(event),
    });
    registerErrorReportClient({ setUser: (user) => Sentry.setUser(user) });
  } catch {
    // without error reports the interface goes on
  }
}

// A render error caught by the error boundary, reported as handled.
export function reportHandledError(error: unknown): void {
  try {
    Sentry.captureException(error, { mechanism: { handled: true } });
  } catch {
    // stays inside
  }
}
