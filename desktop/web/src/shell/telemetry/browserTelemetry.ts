// Browser telemetry of the interface: traces, console logs and the counter of named user actions, exported over
// OTLP/HTTP with JSON bodies to the maker's collector.
import { context, type Span } from '@opentelemetry/api';
import { SeverityNumber } from '@opentelemetry/api-logs';
import { OTLPLogExporter } from '@opentelemetry/exporter-logs-otlp-http';
import { AggregationTemporalityPreference, OTLPMetricExporter } from '@opentelemetry/exporter-metrics-otlp-http';
import { OTLPTraceExporter } from '@opentelemetry/exporter-trace-otlp-http';
import { registerInstrumentations } from '@opentelemetry/instrumentation';
import { DocumentLoadInstrumentation } from '@opentelemetry/instrumentation-document-load';
import { FetchInstrumentation } from '@opentelemetry/instrumentation-fetch';
import { UserInteractionInstrumentation } from '@opentelemetry/instrumentation-user-interaction';
import { XMLHttpRequestInstrumentation } from '@opentelemetry/instrumentation-xml-http-request';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { BatchLogRecordProcessor, LoggerProvider } from '@opentelemetry/sdk-logs';
import { MeterProvider, PeriodicExportingMetricReader } from '@opentelemetry/sdk-metrics';
import { BatchSpanProcessor, type ReadableSpan, type SpanProcessor } from '@opentelemetry/sdk-trace-base';
import { StackContextManager, WebTracerProvider } from '@opentelemetry/sdk-trace-web';
import { readBuildSetting } from '../buildSettings';
import { registerEventCounter, type EventCounter } from '../analytics';
import { refreshViewport, setTelemetryAttribute, telemetryAttributes } from './attributes';
import { installConsoleCapture, emitGuarded, uncaughtErrorRecord, unhandledRejectionRecord, type CapturedRecord } from './consoleCapture';
import { APP_PLATFORM, APP_RELEASE, reportingSettings } from './settings';

const BATCH = { maxQueueSize: 100, maxExportBatchSize: 10, scheduledDelayMillis: 2000, exportTimeoutMillis: 30000 };
const SEVERITY: Record<CapturedRecord['severity'], SeverityNumber> = {
  DEBUG: SeverityNumber.DEBUG,
  INFO: SeverityNumber.INFO,
  WARN: SeverityNumber.WARN,
  ERROR: SeverityNumber.ERROR,
};
const ANALYTICS_API_HOSTS = ['api-js.mixpanel.com', 'api.mixpanel.com'];

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Requests that carry trace context: the maker's domain and its subdomains, localhost, 127.0.0.1.
export function traceHeaderUrls(makerDomain: string): RegExp[] {
  return [
    new RegExp(`^https?://([^/]+\\.)?${escapeRe(makerDomain)}(:\\d+)?(/|$)`),
    /^https?:\/\/localhost(:\d+)?(\/|$)/,
    /^https?:\/\/127\.0\.0\.1(:\d+)?(\/|$)/,
  ];
}

// Requests that get no span: the telemetry hosts (and the collector's own paths), the local ingest port, the
// analytics service's API hosts.
export function untracedUrls(makerDomain: string, collector: string, analyticsHost: string): RegExp[] {
  const hosts = ['otlp', 'traces', 'logs'].map((h) => `${h}.${makerDomain}`).concat(ANALYTICS_API_HOSTS);
  const out = hosts.map((h) => new RegExp(`^https?://${escapeRe(h)}(:\\d+)?(/|$)`));
  out.push(/^https?:\/\/(localhost|127\.0\.0\.1):7243(\/|$)/);
  out.push(new RegExp(`^${escapeRe(collector)}/v1/(traces|logs|metrics)`));
  if (analyticsHost) out.push(new RegExp(`^${escapeRe(analyticsHost)}/`));
  return out;
}

// Copies the current global attributes onto every span when it starts.
class AttributeSpanProcessor implements SpanProcessor {
  constructor(private readonly inner: SpanProcessor) {}
  onStart(span: Span & ReadableSpan, parent: Parameters<SpanProcessor['onStart']>[1]): void {
    try {
      span.setAttributes(telemetryAttributes());
    } catch {
      // stays inside
    }
    this.inner.onStart(span, parent);
  }
  onEnd(span: ReadableSpan): void {
    this.inner.onEnd(span);
  }
  forceFlush(): Promise<void> {
    return this.inner.forceFlush();
  }
  shutdown(): Promise<void> {
    return this.inner.shutdown();
  }
}

let started = false;

export function initBrowserTelemetry(): void {
  if (typeof window === 'undefined' || started) return;
  started = true;
  const s = reportingSettings();
  if (s.offline) {
    console.debug('[OTel Browser] Skipped – OFFLINE_CLUSTER_MODE build.');
    return;
  }
  if (s.namespace === 'test') {
    console.debug('[OTel Browser] Skipped – test namespace. Set VITE_OTEL_LOCAL_ENABLED=true to enable.');
    return;
  }
  if (s.otlpEndpoint === '') return;
  try {
    setTelemetryAttribute('browser.language', navigator.language);
    setTelemetryAttribute('browser.user_agent', navigator.userAgent);
    refreshViewport();
    const resource = resourceFromAttributes({
      'service.name': 'browser',
      'service.version': APP_RELEASE,
      'deployment.environment': s.namespace,
      'k8s.namespace.name': s.namespace,
      'app.platform': APP_PLATFORM,
    });
    const makerDomain = readBuildSetting('VITE_MAKER_DOMAIN', 'localhost');

    const spans = new BatchSpanProcessor(new OTLPTraceExporter({ url: `${s.otlpEndpoint}/v1/traces`, headers: {} }), BATCH);
    const tracerProvider = new WebTracerProvider({ resource, spanProcessors: [new AttributeSpanProcessor(spans)] });
    tracerProvider.register({ contextManager: new StackContextManager() });
    const network = {
      propagateTraceHeaderCorsUrls: traceHeaderUrls(makerDomain),
      ignoreUrls: untracedUrls(makerDomain, s.otlpEndpoint, s.mixpanelApiHost),
    };
    registerInstrumentations({
      tracerProvider,
      instrumentations: [
        new DocumentLoadInstrumentation(),
        new FetchInstrumentation(network),
        new XMLHttpRequestInstrumentation(network),
        new UserInteractionInstrumentation(),
      ],
    });

    const logs = new BatchLogRecordProcessor({ exporter: new OTLPLogExporter({ url: `${s.otlpEndpoint}/v1/logs` }), ...BATCH });
    const loggerProvider = new LoggerProvider({ resource, processors: [logs] });
    const logger = loggerProvider.getLogger('browser-console');
    const emit = (r: CapturedRecord) =>
      logger.emit({
        severityNumber: SEVERITY[r.severity],
        severityText: r.severityText,
        body: r.body,
        attributes: r.attributes,
        context: context.active(),
      });
    installConsoleCapture(console, emit, telemetryAttributes);
    window.addEventListener('error', (ev) => emitGuarded(emit, () => uncaughtErrorRecord(ev, telemetryAttributes())));
    window.addEventListener('unhandledrejection', (ev) =>
      emitGuarded(emit, () => unhandledRejectionRecord(ev.reason, telemetryAttributes())),
    );

    const reader = new PeriodicExportingMetricReader({
      exporter: new OTLPMetricExporter({
        url: `${s.otlpEndpoint}/v1/metrics`,
        temporalityPreference: AggregationTemporalityPreference.DELTA,
        timeoutMillis: 30000,
      }),
      exportIntervalMillis: 30000,
      exportTimeoutMillis: 30000,
    });
    const meterProvider = new MeterProvider({ resource, readers: [reader] });
    const meter = meterProvider.getMeter('varnex-desktop-frontend');
    let counter: EventCounter | undefined;
    registerEventCounter(() => {
      counter ??= meter.createCounter('frontend_event_total', {
        description: 'Count of user-facing analytics events from the frontend',
      });
      return counter;
    });

    const flush = () => {
      void tracerProvider.forceFlush().catch(() => {});
      void loggerProvider.forceFlush().catch(() => {});
    };
    window.addEventListener('beforeunload', () => {
      flush();
      void meterProvider.forceFlush().then(() => meterProvider.shutdown()).catch(() => {});
    });
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') flush();
    });

    console.debug(
      '[OTel Browser] Initialised – namespace=%s, platform=%s, endpoint=%s',
      s.namespace,
      APP_PLATFORM,
      s.otlpEndpoint,
    );
  } catch {
    // without browser telemetry the interface goes on
  }
}
