// Console methods and uncaught errors of the window turned into log records; one in-progress flag keeps a record
// from being emitted from inside another (an exporter that logs to the console, say).

export type Severity = 'DEBUG' | 'INFO' | 'WARN' | 'ERROR';
export interface CapturedRecord {
  severity: Severity;
  severityText: string;
  body: string;
  attributes: Record<string, string | number>;
}
export type Emit = (record: CapturedRecord) => void;

export const CONSOLE_SEVERITY: Record<string, Severity> = {
  debug: 'DEBUG',
  log: 'INFO',
  info: 'INFO',
  warn: 'WARN',
  error: 'ERROR',
};

export function formatArg(arg: unknown): string {
  if (typeof arg === 'string') return arg;
  if (arg instanceof Error) return `${arg.name}: ${arg.message}\n${arg.stack ?? ''}`;
  try {
    const json = JSON.stringify(arg);
    return json === undefined ? String(arg) : json;
  } catch {
    return String(arg);
  }
}

export function formatConsoleArgs(args: unknown[]): string {
  return args.map(formatArg).join(' ');
}

let capturing = false;

// Emits unless a capture is already in progress; the emitter's own failures stay inside.
export function emitGuarded(emit: Emit, record: () => CapturedRecord): void {
  if (capturing) return;
  capturing = true;
  try {
    emit(record());
  } catch {
    // a failed record never disturbs the caller
  } finally {
    capturing = false;
  }
}

export function installConsoleCapture(
  target: Console,
  emit: Emit,
  attributes: () => Record<string, string | number>,
): void {
  for (const method of Object.keys(CONSOLE_SEVERITY)) {
    const original = (target as unknown as Record<string, (...a: unknown[]) => void>)[method];
    if (typeof original !== 'function') continue;
    (target as unknown as Record<string, (...a: unknown[]) => void>)[method] = (...args: unknown[]) => {
      original.apply(target, args);
      emitGuarded(emit, () => ({
        severity: CONSOLE_SEVERITY[method],
        severityText: method,
        body: formatConsoleArgs(args),
        attributes: attributes(),
      }));
    };
  }
}

export function uncaughtErrorRecord(
  ev: { message?: string; filename?: string; lineno?: number; colno?: number; error?: unknown },
  attributes: Record<string, string | number>,
): CapturedRecord {
  const err = ev.error instanceof Error ? ev.error : undefined;
  return {
    severity: 'ERROR',
    severityText: 'error',
    body: `Uncaught Error: ${ev.message ?? ''} at ${ev.filename ?? ''}:${ev.lineno ?? 0}:${ev.colno ?? 0}`,
    attributes: {
      ...attributes,
      'error.type': err?.name || 'Error',
      'error.message': err?.message ?? ev.message ?? '',
      'error.stack': err?.stack ?? '',
      'code.filepath': ev.filename ?? '',
      'code.lineno': ev.lineno ?? 0,
      'code.column': ev.colno ?? 0,
    },
  };
}

export function unhandledRejectionRecord(reason: unknown, attributes: Record<string, string | number>): CapturedRecord {
  const err = reason instanceof Error ? reason : undefined;
  const message = err ? err.message : String(reason);
  return {
    severity: 'ERROR',
    severityText: 'error',
    body: `Unhandled Promise Rejection: ${message}`,
    attributes: {
      ...attributes,
      'error.type': err?.name || 'UnhandledRejection',
      'error.message': message,
      'error.stack': err?.stack ?? '',
    },
  };
}
