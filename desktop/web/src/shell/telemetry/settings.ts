// The switches of the interface's own reporting (error reports, product analytics, browser telemetry), read from
// the build settings.
import { readBuildSetting } from '../buildSettings';

const KEPT_NAMESPACES = new Set(['dev', 'staging', 'prod', 'local']);

export function namespaceFrom(raw: string | undefined): string {
  const ns = (raw ?? '').trim().toLowerCase();
  return KEPT_NAMESPACES.has(ns) ? ns : 'test';
}

export function offlineFrom(raw: string | undefined): boolean {
  const v = (raw ?? '').trim().toLowerCase();
  return v === '1' || v === 'true';
}

// Product analytics runs only for the production namespace exactly.
export function analyticsEnabledFrom(rawNamespace: string | undefined, rawOffline: string | undefined): boolean {
  return !offlineFrom(rawOffline) && (rawNamespace ?? '').trim().toLowerCase() === 'prod';
}

export const APP_RELEASE = '3.0.17';
// The word naming the desktop application framework, which the back end's telemetry resource also carries in
// app.platform: the build hands both the same value.
export const APP_PLATFORM = readBuildSetting('VITE_APP_PLATFORM', '');
// The label on every error report of the program's web front end.
export const RUNTIME_TAG = 'desktop-web';

export interface ReportingSettings {
  namespace: string;
  offline: boolean;
  analyticsEnabled: boolean;
  sentryDsn: string;
  mixpanelToken: string;
  mixpanelApiHost: string;
  otlpEndpoint: string;
}

export function reportingSettings(): ReportingSettings {
  const rawNs = readBuildSetting('VITE_NAMESPACE', '');
  const rawOffline = readBuildSetting('VITE_OFFLINE_CLUSTER_MODE', '');
  return {
    namespace: namespaceFrom(rawNs),
    offline: offlineFrom(rawOffline),
    analyticsEnabled: analyticsEnabledFrom(rawNs, rawOffline),
    sentryDsn: readBuildSetting('VITE_SENTRY_DSN', ''),
    mixpanelToken: readBuildSetting('VITE_MIXPANEL_TOKEN', ''),
    mixpanelApiHost: readBuildSetting('VITE_MIXPANEL_API_HOST', ''),
    otlpEndpoint: readBuildSetting('VITE_OTLP_ENDPOINT', ''),
  };
}
