import { describe, expect, test } from 'vitest';
import type { Bridge, BridgeEvent } from './bridge';
import { InstallerModel } from './model';
import type { Progress, SetupStatus } from './types';

type Answer = unknown | { error: unknown } | ((args: Record<string, unknown>) => unknown);

// A bridge whose commands answer from a table ({error} fails, a function computes) and whose event can be
// delivered by the test; it records calls, listens and unlistens in order.
function fakeBridge(answers: Record<string, Answer>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const trace: string[] = [];
  let handler: ((e: BridgeEvent) => void) | null = null;
  const bridge: Bridge = {
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      trace.push(cmd);
      if (!(cmd in answers)) throw `Command ${cmd} not found`;
      const a = answers[cmd];
      if (typeof a === 'function') return await (a as (x: Record<string, unknown>) => unknown)(args);
      if (a !== null && typeof a === 'object' && Object.keys(a).length === 1 && 'error' in a) throw (a as { error: unknown }).error;
      return a;
    },
    listen(event, h) {
      trace.push(`listen ${event}`);
      handler = h;
      return () => {
        trace.push(`unlisten ${event}`);
        handler = null;
      };
    },
  };
  const emit = (payload: Progress) => handler?.({ event: 'stage1://progress', payload });
  return { bridge, calls, trace, emit, listening: () => handler !== null };
}

const last = (log: readonly string[]) => log[log.length - 1];

const status = (over: Partial<SetupStatus> = {}): SetupStatus => ({
  version: '3.0.17', is_elevated: true, stage1: true, resume: false, repair: false, wizard: false, uninstall: false,
  last_error: null, ...over,
});

const commands = {
  stage1_ui_ready: null, stage1_begin: null, uninstall_begin: null, uninstall_retry: null, retry_stage1: null,
  reboot_now: null, launch_app: null, get_diag_log: [], 'plugin:window|close': null, 'plugin:window|set_title': null,
};

async function started(answers: Record<string, Answer>) {
  const f = fakeBridge({ ...commands, ...answers });
  const model = new InstallerModel(f.bridge, { uiReadySent: false });
  await model.start();
  return { ...f, model };
}

describe('start-up', () => {
  test('status, then the subscription, then the ready call', async () => {
    const { trace, model } = await started({ setup_status: status() });
    expect(trace).toEqual(['setup_status', 'listen stage1://progress', 'stage1_ui_ready']);
    expect(model.state.log).toEqual(['ui ready -> driver started']);
    expect(model.state.progress).toEqual({ phase: '', message: 'Preparing…', percent: 0, reboot_required: false, done: false, stage: 'diagnosing' });
  });

  test('a failing setup_status still subscribes and calls stage1_ui_ready', async () => {
    const { trace, model } = await started({ setup_status: { error: 'bridge down' } });
    expect(trace).toEqual(['setup_status', 'listen stage1://progress', 'stage1_ui_ready']);
    expect(model.state.status).toBeNull();
    expect(model.state.log).toEqual(['status error: bridge down', 'ui ready -> driver started']);
  });

  test.each([
    ['set-up, not elevated', { stage1: true, is_elevated: false }, true],
    ['resume, not elevated', { stage1: false, resume: true, is_elevated: false }, true],
    ['repair, not elevated', { stage1: false, repair: true, is_elevated: false }, true],
    ['uninstall, not elevated', { stage1: false, uninstall: true, is_elevated: false }, true],
    ['no switch, not elevated', { stage1: false, is_elevated: false }, false],
    ['set-up, elevated', { stage1: true }, false],
  ])('the administrator rule: %s', async (_name, over, needsAdmin) => {
    const { model, calls } = await started({ setup_status: status(over) });
    expect(model.state.needsAdmin).toBe(needsAdmin);
    expect(calls.map((c) => c.cmd)).toContain('stage1_ui_ready');
  });

  test('a previous run error is one log line', async () => {
    const { model } = await started({
      setup_status: status({ last_error: { class: 'fatal', phase: 'download_image', message: 'server returned HTTP 404' } }),
    });
    expect(model.state.log[0]).toBe('previous run error [fatal] (download_image): server returned HTTP 404');
  });

  test('a failed ready call turns the record into a fatal error and keeps the other fields', async () => {
    const { model } = await started({ setup_status: status(), stage1_ui_ready: { error: 'no driver' } });
    expect(model.state.progress).toEqual({ phase: 'error', message: 'no driver', percent: 0, reboot_required: false,
      done: false, stage: 'error', error_class: 'fatal' });
    expect(model.state.log).toEqual(['stage1_ui_ready failed: no driver']);
  });

  test('an error object of the bridge is logged by its message', async () => {
    const { model } = await started({ setup_status: { error: new Error('lost') } });
    expect(model.state.log[0]).toBe('status error: lost');
  });

  test('the ready call is made once per page load', async () => {
    const f = fakeBridge({ ...commands, setup_status: status() });
    const once = { uiReadySent: false };
    await new InstallerModel(f.bridge, once).start();
    await new InstallerModel(f.bridge, once).start();
    expect(f.calls.filter((c) => c.cmd === 'stage1_ui_ready')).toHaveLength(1);
  });

  test('uninstall mode retitles the window', async () => {
    const { calls } = await started({ setup_status: status({ stage1: false, uninstall: true }) });
    expect(calls).toContainEqual({ cmd: 'plugin:window|set_title', args: { value: 'Varnex Desktop Uninstaller' } });
  });

  test('a status that arrives after the view went is dropped, and the subscription is removed', async () => {
    let answer!: (s: SetupStatus) => void;
    const f = fakeBridge({ ...commands, setup_status: () => new Promise((r) => (answer = r)) });
    const model = new InstallerModel(f.bridge, { uiReadySent: false });
    const starting = model.start();
    model.stop();
    answer(status());
    await starting;
    expect(model.state.status).toBeNull();
    expect(f.listening()).toBe(false);
  });
});

describe('taking in records', () => {
  test('a record replaces the last one whole and logs one line', async () => {
    const { model, emit } = await started({ setup_status: status() });
    emit({ phase: 'enable_wsl', stage: 'installing', message: 'a', percent: 10, overall_percent: 40, correlation_id: 'c' });
    emit({ phase: 'install_master', stage: 'installing', message: 'b', percent: 0 });
    expect(model.state.progress).toEqual({ phase: 'install_master', stage: 'installing', message: 'b', percent: 0 });
    expect(model.state.log.slice(-2)).toEqual(['[installing] 40% a', '[installing] 0% b']);
  });

  test.each([
    ['0 then 1 MiB: resumed', [0, 1048576], true],
    ['bytes then 0: not resumed', [1048576, 0], false],
    ['a third record with bytes does not count', [0, 0, 5], false],
  ])('download records: %s', async (_name, bytes, resumed) => {
    const { model, emit } = await started({ setup_status: status() });
    for (const b of bytes) emit({ phase: 'download_image', stage: 'installing', message: 'd', percent: 0, downloaded_bytes: b });
    expect(model.state.downloadResumed).toBe(resumed);
    expect(model.state.showDownloadStep).toBe(true);
  });

  test('after a retry the download count starts from 0 again', async () => {
    const { model, emit } = await started({ setup_status: status() });
    emit({ phase: 'download_image', downloaded_bytes: 0 });
    emit({ phase: 'download_image', downloaded_bytes: 10 });
    expect(model.state.downloadResumed).toBe(true);
    await model.retry();
    expect(model.state.downloadResumed).toBe(false);
    emit({ phase: 'download_image', downloaded_bytes: 0 });
    emit({ phase: 'download_image', downloaded_bytes: 20 });
    expect(model.state.downloadResumed).toBe(true);
  });

  test.each([
    ['too_small', true], ['missing', true], ['healthy', false], ['healthy_dev_placeholder', false],
  ])('image health %s sets the download step: %s', async (imageStatus, shown) => {
    const { model, emit } = await started({ setup_status: status() });
    emit({ phase: 'diagnose', stage: 'diagnosing', component_health: { image_health: { status: imageStatus } } });
    expect(model.state.showDownloadStep).toBe(shown);
  });
});

describe('handlers', () => {
  test('begin: optimistic check, stage1_begin, log line, busy released', async () => {
    const { model, calls } = await started({ setup_status: status({ wizard: true }) });
    const busy: boolean[] = [];
    model.subscribe(() => busy.push(model.state.busy));
    await model.begin();
    expect(calls.map((c) => c.cmd)).toContain('stage1_begin');
    expect(model.state.begun).toBe(true);
    expect(model.state.progress).toMatchObject({ phase: 'diagnose', stage: 'diagnosing', done: false, message: 'Checking your system…' });
    expect(last(model.state.log)).toBe('user accepted license -> stage1 begin');
    expect(busy[0]).toBe(true);
    expect(model.state.busy).toBe(false);
  });

  test.each([
    ['box untouched', undefined, true],
    ['box cleared', false, false],
  ])('uninstall with the %s sends deleteAppData %s', async (_name, set, sent) => {
    const { model, calls } = await started({ setup_status: status({ stage1: false, uninstall: true }) });
    if (set !== undefined) model.setDeleteAppData(set);
    await model.uninstall();
    expect(calls).toContainEqual({ cmd: 'uninstall_begin', args: { deleteAppData: sent } });
    expect(model.state.uninstallConfirmed).toBe(true);
    expect(last(model.state.log)).toBe(`user confirmed uninstall (delete_app_data=${sent})`);
    expect(model.state.progress).toMatchObject({ phase: 'uninstall_stop_app', stage: 'uninstalling', percent: 0, overall_percent: 0 });
  });

  test('uninstall retry: optimistic removal, uninstall_retry, then the back end log replaces the page lines', async () => {
    const { model, calls, emit } = await started({
      setup_status: status({ stage1: false, uninstall: true }),
      uninstall_retry: { error: 'busy' },
      get_diag_log: ['[t] [c] one', '[t] [c] two'],
    });
    model.setDeleteAppData(false);
    emit({ phase: 'uninstall_run_nsis', stage: 'error', error_class: 'fatal', message: 'still registered', correlation_id: 'c1' });
    await model.uninstallRetry();
    expect(calls).toContainEqual({ cmd: 'uninstall_retry', args: { deleteAppData: false } });
    expect(model.state.progress).toMatchObject({ phase: 'uninstall_stop_app', stage: 'uninstalling', error_class: '',
      message: 'Retrying removal…', correlation_id: 'c1' });
    expect(model.state.log).toEqual(['[t] [c] one', '[t] [c] two']);
    expect(model.state.busy).toBe(false);
  });

  test('retry: waits for the repeated run, records meanwhile are taken, then the log is refreshed', async () => {
    let finish!: () => void;
    const { model, emit } = await started({
      setup_status: status(),
      retry_stage1: () => new Promise<void>((r) => (finish = r)),
      get_diag_log: { error: 'nope' },
    });
    emit({ phase: 'download_image', stage: 'error', error_class: 'retryable', message: 'reset', reboot_required: false });
    const retrying = model.retry();
    expect(model.state.busy).toBe(true);
    expect(model.state.progress).toMatchObject({ phase: 'diagnose', stage: 'diagnosing', error_class: '', message: 'Rechecking your system…' });
    emit({ phase: 'download_image', stage: 'installing', message: 'Downloading', percent: 5 });
    expect(model.state.progress.message).toBe('Downloading');
    expect(model.state.busy).toBe(true);
    finish();
    await retrying;
    expect(model.state.busy).toBe(false);
    expect(last(model.state.log)).toBe('[installing] 5% Downloading');
  });

  test('a late error record of the earlier run wins over the retry optimistic change', async () => {
    const { model, emit } = await started({ setup_status: status(), retry_stage1: () => new Promise(() => {}) });
    void model.retry();
    emit({ phase: 'install_master', stage: 'error', error_class: 'fatal', message: 'late' });
    expect(model.state.progress.stage).toBe('error');
  });

  test('retry failure is a log line', async () => {
    const { model } = await started({ setup_status: status(), retry_stage1: { error: 'a run is in progress' } });
    await model.retry();
    expect(model.state.log).toContain('retry failed: a run is in progress');
  });

  test('a successful restart request leaves busy set; a failed one logs and releases it', async () => {
    const ok = await started({ setup_status: status() });
    await ok.model.restart();
    expect(ok.model.state.busy).toBe(true);
    const bad = await started({ setup_status: status(), reboot_now: { error: 'shutdown refused' } });
    await bad.model.restart();
    expect(bad.model.state.busy).toBe(false);
    expect(last(bad.model.state.log)).toBe('reboot failed: shutdown refused');
  });

  test.each([
    ['open, launch works', true, null, 'launched Varnex Desktop (de-elevated)', ['launch_app', 'plugin:window|close']],
    ['open, launch fails', true, { error: 'no explorer' }, 'launch app failed: no explorer', ['launch_app', 'plugin:window|close']],
    ['do not open', false, null, undefined, ['plugin:window|close']],
  ])('finish: %s', async (_name, open, launch, line, sent) => {
    const { model, calls } = await started({ setup_status: status({ wizard: true }), launch_app: launch });
    const before = calls.length;
    await model.finish(open);
    expect(calls.slice(before).map((c) => c.cmd)).toEqual(sent);
    if (line) expect(last(model.state.log)).toBe(line);
  });

  test('a refused close is ignored', async () => {
    const { model } = await started({ setup_status: status(), 'plugin:window|close': { error: 'refused' } });
    await expect(model.close()).resolves.toBeUndefined();
  });

  test('begin failure is logged and busy released', async () => {
    const { model } = await started({ setup_status: status({ wizard: true }), stage1_begin: { error: 'x' } });
    await model.begin();
    expect(last(model.state.log)).toBe('stage1 begin failed: x');
    expect(model.state.busy).toBe(false);
  });
});
