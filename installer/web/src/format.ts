// How figures are written on the screens: sizes, speeds, remaining time and the success countdown.
import type { Progress } from './types';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${UNITS[unit]}`;
}

export function formatSpeed(bytesPerSec: number): string {
  return `${formatBytes(bytesPerSec)}/s`;
}

export function formatTimeLeft(secs: number): string {
  if (secs < 10) return 'almost done';
  if (secs < 60) return `about ${Math.ceil(secs / 10) * 10} sec left`;
  const m = Math.floor(secs / 60 + 0.5);
  if (m < 60) return `about ${m} min left`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `about ${h} hr left` : `about ${h} hr ${r} min left`;
}

export function formatCountdown(secs: number): string {
  return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')}`;
}

const NONE = '—';

export interface DownloadStats {
  downloaded: string;
  speed: string;
  timeLeft: string;
}

export function downloadStats(p: Progress): DownloadStats {
  const total = p.total_bytes ?? 0;
  let downloaded = NONE;
  if (p.downloaded_bytes !== undefined && p.downloaded_bytes !== null)
    downloaded = total > 0 ? `${formatBytes(p.downloaded_bytes)} of ${formatBytes(total)}` : formatBytes(p.downloaded_bytes);
  return {
    downloaded,
    speed: p.bytes_per_sec ? formatSpeed(p.bytes_per_sec) : NONE,
    timeLeft: p.eta_secs !== undefined && p.eta_secs !== null ? formatTimeLeft(p.eta_secs) : NONE,
  };
}

// The percent a status block shows: the overall one, else the step's, else 0.
export function shownPercent(p: Progress): number {
  return p.overall_percent ?? p.percent ?? 0;
}

export function clampPercent(value: number): number {
  return Math.min(100, Math.max(0, value));
}

// No figure to show yet: both percents are 0 or absent.
export function noPercentYet(p: Progress): boolean {
  return !p.percent && !p.overall_percent;
}

// The download bar has a value only when the full size is known.
export function downloadIndeterminate(p: Progress): boolean {
  return !(p.total_bytes !== undefined && p.total_bytes !== null && p.total_bytes > 0);
}
