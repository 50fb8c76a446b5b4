// Product analytics events of the interface. Until an analytics client is configured for this build the events
// go to the console only, where the program's log and browser telemetry pick them up.
export function trackEvent(name: string, properties: Record<string, unknown> = {}): void {
  console.info('[analytics]', name, properties);
}
