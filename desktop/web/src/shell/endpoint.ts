// The hosted web application's base URL for this document load: the build setting, replaced during boot by
// the back end's endpoint configuration when that answers in time.
import { invoke } from './bridge';
import { DEFAULT_WEB_URL, readBuildSetting } from './buildSettings';

export interface EndpointConfigView {
  base_url: string;
  base_url_source?: string;
  settings_visible?: boolean;
  custom_domain?: boolean;
  [key: string]: unknown;
}

let baseUrl = readBuildSetting('VITE_VARNEX_WEB_URL', DEFAULT_WEB_URL);
let bootConfig: EndpointConfigView | null = null;

export function webBaseUrl(): string {
  return baseUrl;
}

export function bootEndpointConfig(): EndpointConfigView | null {
  return bootConfig;
}

// Asks the back end for the endpoint configuration, giving up after `timeoutMs`; a late answer is ignored.
export async function fetchEndpointConfig(timeoutMs = 5000): Promise<EndpointConfigView | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error('timeout')), timeoutMs);
  });
  try {
    const config = await Promise.race([invoke<EndpointConfigView>('get_endpoint_config'), timeout]);
    bootConfig = config;
    const fromBackEnd = String(config?.base_url ?? '').trim().replace(/\/+$/, '');
    if (fromBackEnd !== '') baseUrl = fromBackEnd;
    return config;
  } catch (error) {
    console.warn('[endpoint] get_endpoint_config unavailable, using build-time VARNEX_WEB_URL:', error);
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// For tests: back to the state of a fresh document load.
export function resetEndpointForTests(): void {
  baseUrl = readBuildSetting('VITE_VARNEX_WEB_URL', DEFAULT_WEB_URL);
  bootConfig = null;
}
