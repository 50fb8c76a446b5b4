// The global attributes of browser telemetry for this document: set at start, by identifyUser, and read onto
// every span and log record.

const entries = new Map<string, string | number>();

export function setTelemetryAttribute(key: string, value: string | number | null | undefined): void {
  if (value === null || value === undefined || value === '') entries.delete(key);
  else entries.set(key, value);
}

export function removeTelemetryAttributes(keys: readonly string[]): void {
  for (const k of keys) entries.delete(k);
}

export function refreshViewport(): void {
  if (typeof window === 'undefined') return;
  setTelemetryAttribute('browser.viewport.width', window.innerWidth);
  setTelemetryAttribute('browser.viewport.height', window.innerHeight);
}

// The entries whose value is neither null nor empty; the document's URL is refreshed on every read.
export function telemetryAttributes(): Record<string, string | number> {
  if (typeof window !== 'undefined' && window.location) setTelemetryAttribute('browser.url', window.location.href);
  return Object.fromEntries(entries);
}

export function resetTelemetryAttributesForTest(): void {
  entries.clear();
}
