// The page's log: its own lines and the back end's diagnostic lines, at most the last 500.
import type { LastError, Progress } from './types';

export const LOG_LIMIT = 500;
// A line is kept up to this many characters, so the log's size is bounded too, not only its count.
export const LOG_LINE_LIMIT = 2000;

function bounded(line: string): string {
  if (line.length <= LOG_LINE_LIMIT) return line;
  // Not inside a surrogate pair.
  const end = /[\uD800-\uDBFF]/.test(line[LOG_LINE_LIMIT - 2]) ? LOG_LINE_LIMIT - 2 : LOG_LINE_LIMIT - 1;
  return `${line.slice(0, end)}…`;
}

export function appendLine(log: readonly string[], line: string): string[] {
  const next = [...log, bounded(line)];
  return next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
}

// The back end's lines replace the page's own, unless there are none.
export function refreshedLog(log: readonly string[], fetched: unknown): readonly string[] {
  if (!Array.isArray(fetched) || fetched.length === 0) return log;
  return fetched.slice(-LOG_LIMIT).map((line) => bounded(typeof line === 'string' ? line : String(line)));
}

// A failure class in words a reader of the log understands.
export function classWords(errorClass: string): string {
  switch (errorClass) {
    case 'retryable':
      return 'temporary problem';
    case 'user_fixable':
      return 'needs your action';
    case 'fatal':
      return 'cannot continue';
    default:
      return errorClass.replace(/_/g, ' ');
  }
}

export function previousErrorLine(e: LastError): string {
  return `previous run error [${e.class}] (${e.phase}): ${e.message}`;
}

// One line per delivered record: stage (phase when empty), the overall percent (else the step's), the message,
// its flags and its failure class in words.
export function recordLine(p: Progress): string {
  const label = p.stage ? p.stage : p.phase ?? '';
  const percent = p.overall_percent ?? p.percent;
  let line = `[${label}] ${percent === undefined ? '' : percent}% ${p.message ?? ''}`;
  if (p.reboot_required === true) line += ' (reboot)';
  if (p.done === true) line += ' (done)';
  if (p.error_class) line += ` (${classWords(p.error_class)})`;
  return line;
}
