// The page's log: its own lines and the back end's diagnostic lines, at most the last 500.
import type { LastError, Progress } from './types';

export const LOG_LIMIT = 500;

export function appendLine(log: readonly string[], line: string): string[] {
  const next = [...log, line];
  return next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
}

// The back end's lines replace the page's own, unless there are none.
export function refreshedLog(log: readonly string[], fetched: unknown): readonly string[] {
  if (!Array.isArray(fetched) || fetched.length === 0) return log;
  return fetched.slice(-LOG_LIMIT).map((line) => (typeof line === 'string' ? line : String(line)));
}

export function previousErrorLine(e: LastError): string {
  return `previous run error [${e.class}] (${e.phase}): ${e.message}`;
}

// One line per delivered record: stage (phase when empty), the overall percent (else the step's), the message
// and its flags.
export function recordLine(p: Progress): string {
  const label = p.stage ? p.stage : p.phase ?? '';
  const percent = p.overall_percent ?? p.percent;
  let line = `[${label}] ${percent === undefined ? '' : percent}% ${p.message ?? ''}`;
  if (p.reboot_required === true) line += ' (reboot)';
  if (p.done === true) line += ' (done)';
  if (p.error_class) line += ` <${p.error_class}>`;
  return line;
}
