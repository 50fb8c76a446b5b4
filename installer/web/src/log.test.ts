import { describe, expect, test } from 'vitest';
import { appendLine, LOG_LINE_LIMIT, previousErrorLine, recordLine, refreshedLog } from './log';

describe('record lines', () => {
  test.each([
    ['stage and overall percent', { stage: 'installing', overall_percent: 40, percent: 100, message: 'Enabling WSL' }, '[installing] 40% Enabling WSL'],
    ['the phase stands in for an empty stage', { stage: '', phase: 'download_image', percent: 12, message: 'm' }, '[download_image] 12% m'],
    ['reboot then done', { stage: 'reboot', overall_percent: 0, reboot_required: true, done: true, message: 'm' }, '[reboot] 0% m (reboot) (done)'],
    ['a fatal class in words', { stage: 'error', overall_percent: 0, message: 'boom', error_class: 'fatal' }, '[error] 0% boom (cannot continue)'],
    ['a retryable class in words', { stage: 'installing', overall_percent: 0, message: 'x failed', error_class: 'retryable' },
      '[installing] 0% x failed (temporary problem)'],
    ['a user_fixable class in words', { stage: 'blocked', overall_percent: 0, message: 'm', error_class: 'user_fixable' }, '[blocked] 0% m (needs your action)'],
    ['a class of no known kind', { stage: 'error', overall_percent: 0, message: 'm', error_class: 'out_of_luck' }, '[error] 0% m (out of luck)'],
    ['an empty error class adds nothing', { stage: 'error', overall_percent: 0, message: 'boom', error_class: '' }, '[error] 0% boom'],
    ['markup stays text', { stage: 'installing', overall_percent: 1, message: '<img src=x onerror=alert(1)>' }, '[installing] 1% <img src=x onerror=alert(1)>'],
  ])('%s', (_name, record, line) => expect(recordLine(record)).toBe(line));

  test('a previous run error', () => {
    expect(previousErrorLine({ class: 'fatal', phase: 'download_image', message: 'HTTP 404' }))
      .toBe('previous run error [fatal] (download_image): HTTP 404');
  });
});

describe('the log keeps the last 500 lines', () => {
  test('the 501st line drops the first', () => {
    let log: string[] = [];
    for (let i = 1; i <= 500; i++) log = appendLine(log, `line ${i}`);
    expect(log).toHaveLength(500);
    expect(log[0]).toBe('line 1');
    log = appendLine(log, 'line 501');
    expect(log).toHaveLength(500);
    expect(log[0]).toBe('line 2');
    expect(log[499]).toBe('line 501');
  });

  test.each([
    ['an empty answer keeps the page lines', [], ['own']],
    ['no list keeps the page lines', null, ['own']],
    ['a list replaces them', ['[t] [c] a', '[t] [c] b'], ['[t] [c] a', '[t] [c] b']],
  ])('%s', (_name, fetched, expected) => expect(refreshedLog(['own'], fetched)).toEqual(expected));

  test('a long line is cut, so the whole log stays bounded in size', () => {
    const long = 'x'.repeat(100000);
    let log: string[] = [];
    for (let i = 0; i < 600; i++) log = appendLine(log, long);
    expect(log).toHaveLength(500);
    expect(log[0]).toHaveLength(LOG_LINE_LIMIT);
    expect(log[0].endsWith('…')).toBe(true);
    expect(log.reduce((n, l) => n + l.length, 0)).toBeLessThanOrEqual(500 * LOG_LINE_LIMIT);
    expect(refreshedLog([], [long, 'short'])).toEqual([log[0], 'short']);
    expect(appendLine([], 'y'.repeat(LOG_LINE_LIMIT))[0]).toHaveLength(LOG_LINE_LIMIT);
  });

  test('a long diagnostic log is cut to its last 500 lines', () => {
    const fetched = Array.from({ length: 1000 }, (_, i) => `d${i}`);
    const log = refreshedLog(['own'], fetched);
    expect(log).toHaveLength(500);
    expect(log[0]).toBe('d500');
  });
});
