import { describe, expect, test } from 'vitest';
import { downloadIndeterminate, downloadStats, formatBytes, formatCountdown, formatSpeed, formatTimeLeft, noPercentYet, shownPercent } from './format';

describe('formatBytes', () => {
  test.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048576, '1.0 MB'],
    [1.2 * 1024 ** 3, '1.2 GB'], [1024 ** 4, '1.0 TB'], [2048 * 1024 ** 4, '2048.0 TB'],
  ])('%d bytes is %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));
  test('a speed is a size per second', () => expect(formatSpeed(2.5 * 1024 * 1024)).toBe('2.5 MB/s'));
});

describe('formatTimeLeft', () => {
  test.each([
    [0, 'almost done'], [9, 'almost done'], [10, 'about 10 sec left'], [11, 'about 20 sec left'],
    [59, 'about 60 sec left'], [60, 'about 1 min left'], [89, 'about 1 min left'], [90, 'about 2 min left'],
    [3569, 'about 59 min left'], [3570, 'about 1 hr left'], [5400, 'about 1 hr 30 min left'],
  ])('%d seconds: %s', (secs, text) => expect(formatTimeLeft(secs)).toBe(text));
});

describe('formatCountdown', () => {
  test.each([[5, '0:05'], [10, '0:10'], [60, '1:00'], [0, '0:00'], [125, '2:05']])('%d seconds: %s', (s, text) =>
    expect(formatCountdown(s)).toBe(text));
});

describe('download figures', () => {
  test.each([
    ['no total: the amount alone', { downloaded_bytes: 500 }, { downloaded: '500 B', speed: '—', timeLeft: '—' }, true],
    ['with total', { downloaded_bytes: 1.2 * 1024 ** 3, total_bytes: 3.4 * 1024 ** 3, bytes_per_sec: 2.5 * 1024 ** 2, eta_secs: 5400 },
      { downloaded: '1.2 GB of 3.4 GB', speed: '2.5 MB/s', timeLeft: 'about 1 hr 30 min left' }, false],
    ['a zero total counts as none', { downloaded_bytes: 10, total_bytes: 0 }, { downloaded: '10 B', speed: '—', timeLeft: '—' }, true],
    ['zero speed shows a dash, zero time left is almost done', { downloaded_bytes: 0, total_bytes: 100, bytes_per_sec: 0, eta_secs: 0 },
      { downloaded: '0 B of 100 B', speed: '—', timeLeft: 'almost done' }, false],
    ['nothing yet', {}, { downloaded: '—', speed: '—', timeLeft: '—' }, true],
  ])('%s', (_name, record, stats, indeterminate) => {
    expect(downloadStats(record)).toEqual(stats);
    expect(downloadIndeterminate(record)).toBe(indeterminate);
  });
});

describe('status block percent', () => {
  test.each([
    [{ percent: 80, overall_percent: 37 }, 37, false],
    [{ percent: 80 }, 80, false],
    [{}, 0, true],
    [{ percent: 0, overall_percent: 0 }, 0, true],
    [{ percent: 0, overall_percent: 120 }, 120, false],
  ])('%j shows %d', (record, shown, none) => {
    expect(shownPercent(record)).toBe(shown);
    expect(noPercentYet(record)).toBe(none);
  });
});
