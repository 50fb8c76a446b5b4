// Settings fixed when the interface is built (VITE_* variables).

const settings: Record<string, string | undefined> = {
  VITE_VARNEX_WEB_URL: import.meta.env.VITE_VARNEX_WEB_URL,
  VITE_NAMESPACE: import.meta.env.VITE_NAMESPACE,
  VITE_OFFLINE_CLUSTER_MODE: import.meta.env.VITE_OFFLINE_CLUSTER_MODE,
  VITE_SENTRY_DSN: import.meta.env.VITE_SENTRY_DSN,
  VITE_MIXPANEL_TOKEN: import.meta.env.VITE_MIXPANEL_TOKEN,
  VITE_MIXPANEL_API_HOST: import.meta.env.VITE_MIXPANEL_API_HOST,
  VITE_OTLP_ENDPOINT: import.meta.env.VITE_OTLP_ENDPOINT,
  VITE_MAKER_DOMAIN: import.meta.env.VITE_MAKER_DOMAIN,
  VITE_APP_PLATFORM: import.meta.env.VITE_APP_PLATFORM,
};

// The value trimmed and without trailing slashes; the fallback when that leaves nothing.
export function cleanSetting(value: string | undefined, fallback: string): string {
  const cleaned = (value ?? '').trim().replace(/\/+$/, '');
  return cleaned === '' ? fallback : cleaned;
}

export function readBuildSetting(name: string, fallback: string): string {
  return cleanSetting(settings[name], fallback);
}

export const DEFAULT_WEB_URL = 'http://localhost:3000';

export function offlineClusterMode(): boolean {
  const v = readBuildSetting('VITE_OFFLINE_CLUSTER_MODE', '').toLowerCase();
  return v === '1' || v === 'true';
}
