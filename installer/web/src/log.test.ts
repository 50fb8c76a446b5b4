import { describe, expect, test } from 'vitest';
import { appendLine, previousErrorLine, recordLine, refreshedLog } from './log';

describe('record lines', () => {
  test.each([
    ['stage and overall percent', { stage: 'installing', overall_percent: 40, percent: 100, message: 'Enabling WSL' }, '[installing] 40% Enabling WSL'],
    ['the phase stands in for an empty stage', { stage: '', phase: 'download_image', percent: 12, message: 'm' }, '[download_image] 12% m'],
    ['reboot then done', { stage: 'reboot', overall_percent: 0, reboot_required: true, done: true, message: 'm' }, '[reboot] 0% m (reboot) (done)'],
    ['an error class', { stage: 'error', overall_percent: 0, message: 'boom', error_class: 'fatal' }, '[error] 0% boom <fatal>'],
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

  test('a long diagnostic log is cut to its last 500 lines', () => {
    const fetched = Array.from({ length: 1000 }, (_, i) => `d${i}`);
    const log = refreshedLog(['own'], fetched);
    expect(log).toHaveLength(500);
    expect(log[0]).toBe('d500');
  });
});
