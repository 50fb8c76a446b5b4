import { describe, expect, it, vi } from 'vitest';
import {
  UNREACHABLE_FOLDER_MESSAGE,
  buildEntries,
  defaultProjectName,
  entryForFolder,
  formatRelativeTime,
  isUnmountablePath,
  loadWithRetries,
  openErrorText,
  validateProjectName,
  type ProjectRecord,
} from './projectsLogic';

const NOW = Date.parse('2026-06-01T12:00:00Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const S = 1000, M = 60 * S, H = 60 * M, D = 24 * H;

describe('formatRelativeTime', () => {
  it.each([
    [-5 * S, 'just now'], [59 * S, 'just now'], [60 * S, '1 minute ago'], [2 * H + 59 * M, '2 hours ago'],
    [D, '1 day ago'], [6 * D, '6 days ago'], [7 * D, '1 week ago'], [27 * D, '3 weeks ago'],
    [28 * D, '4 weeks ago'], [29 * D, '4 weeks ago'], [30 * D, '1 month ago'], [300 * D, '10 months ago'],
    [360 * D, '12 months ago'], [364 * D, '12 months ago'], [365 * D, '1 year ago'], [800 * D, '2 years ago'],
  ])('%i ms → %s', (age, text) => {
    expect(formatRelativeTime(ago(age), NOW)).toBe(text);
  });
});

describe('folders', () => {
  it.each([
    ['\\\\wsl.localhost\\Ubuntu\\home\\ana', true], ['//server/share', true], ['\\/mixed', true], ['/\\mixed', true],
    ['C:\\Users\\ana', false], ['C:', false], ['C:/', false], ['\\single', false], ['/home/ana', false],
  ])('%s unmountable: %s', (path, unmountable) => {
    expect(isUnmountablePath(path)).toBe(unmountable);
  });

  it.each([
    ['C:\\Users\\ana\\thesis', 'thesis'], ['C:\\Users\\ana\\thesis\\', 'thesis'], ['C:\\', 'C:'], ['D:/data/run 1', 'run 1'],
    ['\\', 'Project'], ['', 'Project'],
  ])('default name of %s is %s', (folder, name) => {
    expect(defaultProjectName(folder)).toBe(name);
  });

  it('matches a listed folder without regard to case, but not with a trailing separator', () => {
    const entries = buildEntries([{ project_id: 'p1', project_name: 'Thesis', local_path: 'C:\\Users\\Ana\\Thesis' }], NOW);
    expect(entryForFolder(entries, 'c:\\users\\ana\\thesis')?.id).toBe('p1');
    expect(entryForFolder(entries, 'C:\\Users\\Ana\\Thesis\\')).toBeUndefined();
  });
});

describe('recent-project entries', () => {
  it('keeps records with a folder, newest first, and gives no time to a project never opened', () => {
    const entries = buildEntries([
      { project_id: 'old', project_name: 'Old', local_path: 'C:\\old', last_opened: ago(3 * D) },
      { project_id: 'cloud', project_name: 'Cloud', local_path: '' },
      { project_id: 'none', project_name: 'No path', local_path: null },
      { project_id: 'new', project_name: 'New', local_path: 'C:\\new', last_opened: ago(2 * M) },
    ], NOW);
    expect(entries.map((e) => [e.id, e.lastOpened])).toEqual([['new', '2 minutes ago'], ['old', '3 days ago']]);
    expect(buildEntries([{ project_id: 'n', project_name: 'N', local_path: 'C:\\n' }], NOW)[0]).toEqual({ id: 'n', name: 'N', path: 'C:\\n' });
  });

  // A missing or malformed time shows no age (never "NaN year ago"); the others keep theirs.
  it.each([
    ['missing', undefined], ['null', null], ['empty', ''], ['blank', '   '], ['a word', 'yesterday'],
    ['no such date', '2026-13-45T00:00:00Z'], ['a number', 1717243200000], ['an object', {}],
  ])('a %s last_opened gives no age', (_name, value) => {
    const record = { project_id: 'odd', project_name: 'Odd', local_path: 'C:\\odd', last_opened: value } as unknown as ProjectRecord;
    const entries = buildEntries([
      { project_id: 'old', project_name: 'Old', local_path: 'C:\\old', last_opened: ago(3 * D) },
      record,
      { project_id: 'new', project_name: 'New', local_path: 'C:\\new', last_opened: ago(2 * M) },
    ], NOW);
    const odd = entries.find((e) => e.id === 'odd');
    expect(odd).toEqual({ id: 'odd', name: 'Odd', path: 'C:\\odd' });
    expect(entries.filter((e) => e.id !== 'odd').map((e) => e.lastOpened).sort()).toEqual(['2 minutes ago', '3 days ago']);
  });
});

describe('create form name', () => {
  it.each([
    ['   ', 'Project name is required'],
    ['  Default Project ', "Project name cannot be 'Default Project'. Please choose a different name."],
    ['default project', null],
    ['Thesis', null],
  ])('%j → %s', (name, message) => {
    expect(validateProjectName(name)).toBe(message);
  });
});

describe('opening errors', () => {
  it.each([
    ['wsl_unc_path_unsupported: \\\\wsl.localhost\\x', UNREACHABLE_FOLDER_MESSAGE],
    ['A project is already being opened', 'Error opening project: A project is already being opened'],
    [new Error('cloud_path_declined'), 'Error opening project: cloud_path_declined'],
  ])('%s', (error, text) => {
    expect(openErrorText(error)).toBe(text);
  });
});

describe('loadWithRetries', () => {
  const failing = (messages: string[]) => {
    let i = 0;
    return vi.fn(async () => {
      const m = messages[Math.min(i++, messages.length - 1)];
      if (m === 'ok') return ['list'];
      throw new Error(m);
    });
  };

  it('nobody signed in: 7 attempts with the long waits, then the last failure', async () => {
    const waits: number[] = [];
    const request = failing(['No authentication token found']);
    await expect(loadWithRetries(request, async (ms) => void waits.push(ms))).rejects.toThrow('No authentication token found');
    expect(request).toHaveBeenCalledTimes(7);
    expect(waits).toEqual([500, 1500, 3000, 5000, 6000, 6000]);
  });

  it('ordinary failures: 5 attempts with the short waits', async () => {
    const waits: number[] = [];
    const request = failing(['Failed to fetch projects: 502 Bad Gateway - ']);
    await expect(loadWithRetries(request, async (ms) => void waits.push(ms))).rejects.toThrow('502');
    expect(request).toHaveBeenCalledTimes(5);
    expect(waits).toEqual([300, 700, 1500, 3000]);
  });

  it('switches to the long schedule when the token goes missing mid-way, and stops on success', async () => {
    const waits: number[] = [];
    const request = failing(['boom', 'NO AUTHENTICATION TOKEN FOUND', 'ok']);
    await expect(loadWithRetries(request, async (ms) => void waits.push(ms))).resolves.toEqual(['list']);
    expect(waits).toEqual([300, 1500]);
  });
});
