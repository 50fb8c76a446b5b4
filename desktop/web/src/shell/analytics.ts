// Named user actions of the interface (trackEvent) and the signed-in user attached to the interface's own
// reporting. The clients (error reports, product analytics, browser telemetry) register themselves here when
// they start; until then the functions that use them do nothing. Nothing here may disturb the interface.
import { refreshViewport, removeTelemetryAttributes, setTelemetryAttribute } from './telemetry/attributes';

export interface EventCounter {
  add(value: number, attributes: Record<string, string | number>): void;
}
export interface AnalyticsClient {
  identify(userId: string): void;
  setProfile(props: Record<string, string>): void;
  distinctId(): string | undefined;
  sessionId(): string | undefined;
}
export interface ErrorReportClient {
  setUser(user: { id: string; email: string; username?: string } | null): void;
}

const clients: {
  counter?: () => EventCounter | undefined;
  analytics?: AnalyticsClient;
  errorReports?: ErrorReportClient;
} = {};

export function registerEventCounter(get: (() => EventCounter | undefined) | undefined): void {
  clients.counter = get;
}
export function registerAnalyticsClient(c: AnalyticsClient | undefined): void {
  clients.analytics = c;
}
export function registerErrorReportClient(c: ErrorReportClient | undefined): void {
  clients.errorReports = c;
}

const COUNTER_KEYS = new Set([
  'mode', 'tab', 'section', 'action', 'method', 'source', 'isOpen', 'isPrivate', 'isFavorite', 'isCollapsed',
  'fileType', 'feedback', 'itemType', 'resourceType', 'language', 'platform', 'Login Type', 'Signup Type',
  'fileCount', 'imageCount', 'count', 'folderCount',
]);
const MAX_TEXT = 64;

// The counter's attributes: allow-listed, non-empty properties (numbers kept, booleans as text, texts cut to 64
// characters, other types dropped), plus the event's name.
export function counterAttributes(name: string, properties: Record<string, unknown>): Record<string, string | number> {
  const out: Record<string, string | number> = {};
  for (const [key, value] of Object.entries(properties)) {
    if (!COUNTER_KEYS.has(key) || value === null || value === undefined || value === '') continue;
    if (typeof value === 'number') out[key] = value;
    else if (typeof value === 'boolean') out[key] = value ? 'true' : 'false';
    else if (typeof value === 'string') out[key] = value.slice(0, MAX_TEXT);
  }
  out.event = name;
  return out;
}

export function trackEvent(name: string, properties?: Record<string, unknown>): void {
  const props = properties ?? {};
  try {
    clients.counter?.()?.add(1, counterAttributes(name, props));
  } catch {
    // the counter never disturbs the screen
  }
  try {
    if (Object.keys(props).length > 0) console.info('[analytics]', name, props);
    else console.info('[analytics]', name);
  } catch {
    // nor does the console
  }
}

const USER_KEYS = ['user.id', 'user.email', 'user.name', 'mixpanel.distinct_id', 'mixpanel.session_id'];

export function identifyUser(user: { userId: string; email: string; username?: string }): void {
  try {
    const a = clients.analytics;
    if (a) {
      a.identify(user.userId);
      a.setProfile({ $name: user.username ?? '', $email: user.email });
    }
  } catch {
    // analytics failures stay inside
  }
  try {
    setTelemetryAttribute('user.id', user.userId);
    setTelemetryAttribute('user.email', user.email);
    setTelemetryAttribute('user.name', user.username);
    setTelemetryAttribute('mixpanel.distinct_id', clients.analytics?.distinctId());
    setTelemetryAttribute('mixpanel.session_id', clients.analytics?.sessionId());
    refreshViewport();
  } catch {
    // telemetry failures stay inside
  }
  try {
    clients.errorReports?.setUser({ id: user.userId, email: user.email, username: user.username });
  } catch {
    // error-report failures stay inside
  }
}

export function clearUserIdentity(): void {
  try {
    removeTelemetryAttributes(USER_KEYS);
  } catch {
    // stays inside
  }
  try {
    clients.errorReports?.setUser(null);
  } catch {
    // stays inside
  }
}
