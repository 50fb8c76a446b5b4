/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_VARNEX_WEB_URL?: string;
  readonly VITE_NAMESPACE?: string;
  readonly VITE_OFFLINE_CLUSTER_MODE?: string;
  readonly VITE_SENTRY_DSN?: string;
  readonly VITE_MIXPANEL_TOKEN?: string;
  readonly VITE_MIXPANEL_API_HOST?: string;
  readonly VITE_OTLP_ENDPOINT?: string;
  readonly VITE_MAKER_DOMAIN?: string;
  readonly VITE_APP_PLATFORM?: string;
}
