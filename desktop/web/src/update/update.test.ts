import { describe, expect, it, vi } from 'vitest';
import {
  DISMISSED_KEY,
  UpdateController,
  VERIFY_FAILED_TEXT,
  formatBytes,
  installerFileName,
  notesSummary,
  progressRecordDue,
  type UpdateDeps,
  type UpdateStatusSnapshot,
} from './updateController';

type Handler = (e: { event: string; payload: unknown }) => void;

// A scripted back end: commands answer from the table (a function may wait or fail); events reach the listeners
// attached at that moment.
function world(answers: Record<string, unknown> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners: Record<string, Handler[]> = {};
  const store = new Map<string, string>();
  const tracked: { name: string; props?: Record<string, unknown> }[] = [];
  const deps: UpdateDeps = {
    invoke: (async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      const a = cmd in answers ? answers[cmd] : cmd === 'plugin:app|version' ? '3.0.17' : null;
      return typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
    }) as UpdateDeps['invoke'],
    listen: (async (event: string, handler: Handler) => {
      (listeners[event] ??= []).push(handler);
      return () => {
        listeners[event] = (listeners[event] ?? []).filter((h) => h !== handler);
      };
    }) as UpdateDeps['listen'],
    trackEvent: (name, props) => tracked.push({ name, props }),
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
    relaunch: vi.fn(async () => undefined),
    reload: vi.fn(),
  };
  const emit = (event: string, payload: unknown) => (listeners[event] ?? []).forEach((h) => h({ event, payload }));
  const records = () => calls.filter((c) => c.cmd === 'set_update_status').map((c) => c.args.status as UpdateStatusSnapshot);
  const logs = () => calls.filter((c) => c.cmd === 'log_update_check').map((c) => c.args.message as string);
  return { calls, listeners, store, tracked, deps, emit, records, logs };
}

const offer = (extra: Partial<UpdateStatusSnapshot> = {}): UpdateStatusSnapshot => ({
  phase: 'available',
  currentVersion: '3.0.17',
  newVersion: '3.1.0',
  updateMode: 'prompt',
  notes: '## Notes',
  blocking: true,
  ...extra,
});
const force = (extra: Partial<UpdateStatusSnapshot> = {}) =>
  offer({
    newVersion: '4.0.0',
    updateMode: 'force-reinstall',
    installPackageUrl: 'http://localhost:3000/windows/v3/packages/Varnex_4.0.0-setup.exe',
    installPackageSignature: 'c2ln',
    ...extra,
  });

describe('the update status events', () => {
  const cases: { what: string; events: UpdateStatusSnapshot[]; dismissed?: string; offer: unknown; complete?: boolean }[] = [
    { what: 'a prompt', events: [offer()], offer: { updateMode: 'prompt', version: '3.1.0', blocking: true } },
    { what: 'blocking absent', events: [offer({ blocking: undefined })], offer: { blocking: false } },
    { what: 'a forced reinstall', events: [force()], offer: { updateMode: 'force-reinstall', blocking: true } },
    { what: 'a forced reinstall without its signature', events: [force({ installPackageSignature: null })], offer: null },
    { what: 'a forced reinstall without its package', events: [force({ installPackageUrl: '' })], offer: null },
    { what: 'a silent mode', events: [offer({ updateMode: 'silent-patch' })], offer: null },
    { what: 'the postponed version', events: [offer()], dismissed: '3.1.0', offer: null },
    { what: 'another version than the postponed one', events: [offer()], dismissed: '3.0.99', offer: { version: '3.1.0' } },
    {
      what: 'a finished silent-prompt update',
      events: [{ phase: 'complete', currentVersion: '3.0.17', newVersion: '3.1.0', updateMode: 'silent-prompt' }],
      offer: { updateMode: 'silent-prompt', version: '3.1.0', blocking: false },
      complete: true,
    },
    { what: 'idle and dismissed change nothing', events: [{ phase: 'idle', currentVersion: '3' }, { phase: 'dismissed', currentVersion: '3' }], offer: null },
  ];
  for (const c of cases) {
    it(c.what, async () => {
      const w = world();
      if (c.dismissed) w.store.set(DISMISSED_KEY, c.dismissed);
      const ctl = new UpdateController(w.deps);
      await ctl.start();
      for (const e of c.events) w.emit('app-update-status', e);
      const s = ctl.getState();
      if (c.offer === null) expect(s.updateCheck).toBeNull();
      else expect(s.updateCheck).toMatchObject(c.offer as object);
      expect(s.isUpdateComplete).toBe(c.complete ?? false);
    });
  }

  it('logs the skip of a postponed version', async () => {
    const w = world();
    w.store.set(DISMISSED_KEY, '3.1.0');
    const ctl = new UpdateController(w.deps);
    await ctl.start();
    w.emit('app-update-status', offer());
    await Promise.resolve();
    expect(w.logs()).toContain('[useUpdate] Update v3.1.0 already dismissed this session, skipping');
  });
});

describe('accepting a prompt', () => {
  it('sends the accepted record once, and a back end failure of that version is shown', async () => {
    const w = world();
    const ctl = new UpdateController(w.deps);
    await ctl.start();
    w.emit('app-update-status', offer());
    await Promise.all([ctl.handleUpdateNow(), ctl.handleUpdateNow()]);
    await ctl.handleUpdateNow();
    expect(w.calls.filter((c) => c.cmd === 'accept_prompt_update')).toHaveLength(1);
    expect(w.records()).toEqual([
      { phase: 'downloading', currentVersion: '3.0.17', newVersion: '3.1.0', updateMode: 'prompt', notes: '## Notes',
        progress: { percentage: 0, downloadedBytes: 0, totalBytes: null } },
    ]);
    expect(ctl.getState().isUpdating).toBe(true);
    w.emit('app-update-status', { phase: 'downloading', currentVersion: '3.0.17', newVersion: '3.1.0', progress: { percentage: 40, downloadedBytes: 4, totalBytes: 10 } });
    expect(ctl.getState().downloadProgress).toEqual({ percentage: 40, downloadedBytes: 4, totalBytes: 10 });
    w.emit('app-update-status', { phase: 'error', currentVersion: '3.0.17', newVersion: '3.1.0', error: 'Update download/install failed: x' });
    expect(ctl.getState()).toMatchObject({ isUpdating: false, error: 'Update download/install failed: x' });
    // Closing the failure ends it: the next offer does not open on it.
    await ctl.handleUpdateLater();
    w.emit('app-update-status', offer({ newVersion: '3.1.1' }));
    expect(ctl.getState()).toMatchObject({ error: null, updateCheck: { version: '3.1.1' } });
  });

  it('a refused acceptance keeps the offer and reports the failure', async () => {
    const w = world({ accept_prompt_update: () => Promise.reject('no state') });
    const ctl = new UpdateController(w.deps);
    await ctl.start();
    w.emit('app-update-status', offer());
    await ctl.handleUpdateNow();
    expect(ctl.getState()).toMatchObject({ error: 'no state', isUpdating: false, updateCheck: { version: '3.1.0' } });
    expect(w.records()[w.records().length - 1]).toEqual({ phase: 'error', currentVersion: '3.0.17', newVersion: '3.1.0', updateMode: 'prompt', error: 'no state' });
    expect(w.logs()).toContain('[useUpdate] accept_prompt_update failed: no state');
  });
});

describe('a forced reinstall', () => {
  function downloading(w: ReturnType<typeof world>, percentages: number[]) {
    return () => {
      for (const p of percentages) w.emit('download-progress', { percentage: p, downloaded_bytes: p * 10, total_bytes: 1000 });
      return '/tmp/Varnex_4.0.0-setup.exe';
    };
  }

  it('downloads, verifies and opens the installer with its signature, sending records at every 5 percent', async () => {
    const answers: Record<string, unknown> = { verify_signature: true };
    const w = world(answers);
    answers.download_file_stream = downloading(w, [0, 3, 5, 7, 10]);
    const ctl = new UpdateController(w.deps);
    await ctl.start();
    w.emit('app-update-status', force());
    await Promise.all([ctl.handleUpdateNow(), ctl.handleUpdateNow()]);
    expect(w.calls.filter((c) => c.cmd === 'download_file_stream')).toEqual([
      { cmd: 'download_file_stream', args: { url: force().installPackageUrl, fileName: 'Varnex_4.0.0-setup.exe' } },
    ]);
    expect(w.calls.filter((c) => c.cmd === 'open_installer')).toEqual([
      { cmd: 'open_installer', args: { filePath: '/tmp/Varnex_4.0.0-setup.exe', signature: 'c2ln' } },
    ]);
    const phases = w.records().map((r) => [r.phase, r.progress?.percentage]);
    expect(phases).toEqual([
      ['downloading', 0], ['downloading', 0], ['downloading', 5], ['downloading', 10], ['downloading', 100],
      ['verifying', undefined], ['installing', undefined],
    ]);
    expect(w.listeners['download-progress']).toEqual([]);
  });

  it('a failed verification reports verifying then the error and never opens the installer', async () => {
    const w = world({ download_file_stream: '/tmp/x.exe', verify_signature: () => Promise.reject('Signature verification failed: bad') });
    const ctl = new UpdateController(w.deps);
    await ctl.start();
    w.emit('app-update-status', force());
    await ctl.handleUpdateNow();
    expect(w.calls.some((c) => c.cmd === 'open_installer')).toBe(false);
    expect(w.records().slice(-2).map((r) => r.phase)).toEqual(['verifying', 'error']);
    expect(ctl.getState()).toMatchObject({ error: 'Signature verification failed: bad', isDownloading: false, isVerifying: false, isInstalling: false });
  });

  it('a false verification and a failed download have their own texts', async () => {
    for (const [answers, text] of [
      [{ download_file_stream: '/tmp/x.exe', verify_signature: false }, VERIFY_FAILED_TEXT],
      [{ download_file_stream: () => Promise.reject('Download failed with status: 404') }, 'Download failed: Download failed with status: 404'],
    ] as const) {
      const w = world(answers as Record<string, unknown>);
      const ctl = new UpdateController(w.deps);
      await ctl.start();
      w.emit('app-update-status', force());
      await ctl.handleUpdateNow();
      expect(ctl.getState().error).toBe(text);
    }
  });
});

describe('postponing and small helpers', () => {
  it('Later stores the version for the session and reports dismissed', async () => {
    const w = world();
    const ctl = new UpdateController(w.deps);
    await ctl.start();
    w.emit('app-update-status', force());
    await ctl.handleUpdateLater();
    expect(w.store.get(DISMISSED_KEY)).toBe('4.0.0');
    expect(ctl.getState().updateCheck).toBeNull();
    expect(w.records()).toEqual([{ phase: 'dismissed', currentVersion: '3.0.17', newVersion: '4.0.0', updateMode: 'force-reinstall' }]);
    expect(w.logs()).toContain('[update-telemetry] {"event":"update_force_reinstall_dismissed","version":"4.0.0"}');
    expect(w.tracked[0]).toEqual({ name: 'Desktop Update Later Clicked', props: { source: 'update_prompt', action: 'force-reinstall' } });
  });

  it('Later with an empty version stores nothing and logs unknown', async () => {
    const w = world();
    const ctl = new UpdateController(w.deps);
    await ctl.start();
    w.emit('app-update-status', offer({ newVersion: '' }));
    await ctl.handleUpdateLater();
    expect(w.store.has(DISMISSED_KEY)).toBe(false);
    expect(w.logs()).toContain('[useUpdate] User clicked "Later" — dismissing update vunknown for this session');
  });

  it('formats bytes, names the downloaded file and picks the progress records', () => {
    expect([0, 1023, 1024, 1536, 1572864, 1234567, 1024 ** 3, 3 * 1024 ** 3].map(formatBytes)).toEqual([
      '0 B', '1023 B', '1 KB', '1.5 KB', '1.5 MB', '1.18 MB', '1 GB', '3 GB',
    ]);
    expect(installerFileName('https://x/a/b/setup.exe?x=1')).toBe('setup.exe');
    expect(installerFileName('https://x/a/b/')).toBe('installer');
    expect([0, 3, 5, 7, 10, 100].filter((p) => progressRecordDue({ percentage: p, downloadedBytes: 0, totalBytes: null }))).toEqual([0, 5, 10, 100]);
  });

  it('sums the notes up on one line', () => {
    const cases: [string | undefined, string][] = [
      ['# Release 4.0\n## Fixes\n### More', ''],
      ['## What is new\n- **Faster** start', 'Faster start'],
      ['## New\n\n- one\n- two\r\n\r\nPlain **bold** text', 'one two Plain bold text'],
      ['#hashtag stays\n  indented  ', '#hashtag stays   indented'],
      [undefined, ''],
    ];
    for (const [notes, summary] of cases) expect(notesSummary(notes)).toBe(summary);
  });

  it('a failing version command reads as unknown, asked once', async () => {
    const w = world({ 'plugin:app|version': () => Promise.reject('no') });
    const ctl = new UpdateController(w.deps);
    expect(await ctl.getAppVersion()).toBe('unknown');
    expect(await ctl.getAppVersion()).toBe('unknown');
    expect(w.calls.filter((c) => c.cmd === 'plugin:app|version')).toHaveLength(1);
  });
});
