// The endpoint settings form's logic: its fields from the endpoint configuration, the record it saves, and
// the notes that say where the effective server comes from.
import type { EndpointConfigView } from '../shell/endpoint';

export const DEFAULT_SOCKET_PATH = '/socket.io';

export interface EndpointFields {
  baseUrl: string;
  socketPath: string;
  registries: string;
  namespace: string;
  environment: string;
}

export const EMPTY_FIELDS: EndpointFields = { baseUrl: '', socketPath: '', registries: '', namespace: '', environment: '' };

interface UserEndpointRecord {
  base_url?: string | null;
  gateway_socketio_path?: string | null;
  registry_mirrors?: string[] | null;
  namespace?: string | null;
  environment?: string | null;
}

function userRecord(config: EndpointConfigView): UserEndpointRecord {
  const user = config.user;
  return user !== null && typeof user === 'object' ? (user as UserEndpointRecord) : {};
}

const present = (v: unknown) => v !== undefined && v !== null;

// The fields a configuration fills in (replacing what they held), and whether the advanced section must open
// because the user's own file sets one of its values (a present registry list counts even when empty).
export function fieldsFromConfig(config: EndpointConfigView): { fields: EndpointFields; openAdvanced: boolean } {
  const user = userRecord(config);
  const fields: EndpointFields = {
    baseUrl: present(user.base_url) ? String(user.base_url) : String(config.base_url ?? ''),
    socketPath: user.gateway_socketio_path ?? '',
    registries: Array.isArray(user.registry_mirrors) ? user.registry_mirrors.join(', ') : '',
    namespace: user.namespace ?? '',
    environment: user.environment ?? '',
  };
  const openAdvanced =
    present(user.gateway_socketio_path) || present(user.registry_mirrors) || present(user.namespace) || present(user.environment);
  return { fields, openAdvanced };
}

// The record `set_endpoint_config` receives: the server URL exactly as typed, every other field null when empty.
export function formFromFields(f: EndpointFields): Record<string, string | null> {
  const orNull = (s: string) => (s === '' ? null : s);
  return {
    base_url: f.baseUrl,
    gateway_socketio_path: orNull(f.socketPath),
    registry_mirrors: orNull(f.registries),
    namespace: orNull(f.namespace),
    environment: orNull(f.environment),
  };
}

export interface EndpointNotes {
  environmentOverride: string | null;
  administratorValue: string | null;
}

// The amber note (the base URL comes from the environment) and the grey note (an administrator's machine file
// sets it and the user's file does not); either may be absent, both may show.
export function notesFor(config: EndpointConfigView | null): EndpointNotes {
  if (!config) return { environmentOverride: null, administratorValue: null };
  const machine = config.machine !== null && typeof config.machine === 'object' ? (config.machine as { base_url?: string | null }) : null;
  const user = userRecord(config);
  const environmentOverride =
    config.base_url_source === 'env'
      ? `Currently overridden by the VARNEX_BASE_URL environment variable (${config.base_url}). The saved value applies once that variable is removed.`
      : null;
  const administratorValue =
    machine && present(machine.base_url) && !present(user.base_url)
      ? `Managed by your administrator (${String(config.machine_path ?? '')}): ${machine.base_url}. Saving here overrides it for your account only.`
      : null;
  return { environmentOverride, administratorValue };
}

// The screen shows only when the configuration allows it; without a configuration the form is shown.
export function screenHidden(config: EndpointConfigView | null): boolean {
  return config !== null && config.settings_visible === false;
}
