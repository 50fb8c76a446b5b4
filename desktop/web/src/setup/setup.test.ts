import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { diskShortageMessage, placeTooltip, storageBreakdown, type ImageRecord } from './chooserLogic';
import {
  SetupPipelineStore,
  VmSetupStore,
  WorkspaceEventStore,
  containerErrorDetail,
  derivePipeline,
  formatElapsed,
  initialPipelineFacts,
  initialVmSetup,
  parseDiskSpaceMessage,
  type PipelineFacts,
} from './setupState';
import { stepCounter, stepState } from './stepStates';
import { resetNotificationsForTests } from '../shell/notifications';

// A scripted back end: commands answer from the table (a function may delay or fail), events go to the
// listeners attached at that moment.
type Answer = unknown | ((args: Record<string, unknown>) => unknown);
function installBridge(answers: Record<string, Answer>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners: Record<string, ((e: { event: string; payload: unknown }) => void)[]> = {};
  (globalThis as Record<string, unknown>).__VARNEX__ = {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      if (!(cmd in answers)) throw `Command ${cmd} not found`;
      const a = answers[cmd];
      return typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
    },
    listen: (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
      (listeners[event] ||= []).push(handler);
      return () => {
        listeners[event] = listeners[event].filter((h) => h !== handler);
      };
    },
  };
  const emit = (event: string, payload: unknown) => (listeners[event] || []).forEach((h) => h({ event, payload }));
  const listening = (event: string) => (listeners[event] || []).length;
  const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;
  return { calls, emit, listening, count };
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

const health = (over: Record<string, boolean> = {}) => ({
  vm_runtime_installed: true, vm_exists: true, vm_running: true, env_file_valid: false, needs_vm_setup: true,
  setup_complete: false, needs_gateway: false, has_stored_image: true, reprovision_active: false, ...over,
});

const notifications = { 'plugin:notification|is_permission_granted': true, 'plugin:notification|notify': null };

beforeEach(() => {
  resetNotificationsForTests();
  vi.useFakeTimers();
  for (const m of ['info', 'log', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});
afterEach(() => {
  delete (globalThis as Record<string, unknown>).__VARNEX__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('virtual machine set-up', () => {
  async function started(answers: Record<string, Answer> = {}) {
    const bridge = installBridge({ validate_setup_health: health(), ...notifications, ...answers });
    const vm = new VmSetupStore();
    vm.start();
    await settle();
    return { vm, ...bridge };
  }

  it('follows steps, import progress and sub-steps within the step', async () => {
    const { vm, emit } = await started();
    emit('setup-step', { step: 2, total_steps: 4, description: 'Importing' });
    expect(vm.get()).toMatchObject({ progress: 50, stepDescription: 'Importing' });
    emit('wsl-import-progress', { percent: 50 });
    expect(vm.get()).toMatchObject({ progress: 63, stepDescription: 'Importing WSL distro... 50%' });
    emit('wsl-import-progress', { percent: 140 });
    expect(vm.get().progress).toBe(75);
    emit('wsl-import-progress', { percent: -5 });
    expect(vm.get()).toMatchObject({ progress: 50, stepDescription: 'Importing WSL distro... 0%' });
    emit('setup-substep', { line_index: 60 });
    expect(vm.get().progress).toBe(74); // 50 + 25 × 0.95, never the whole step
  });

  it.each([
    [{ success: false, code: null }, 'unknown'],
    [{ success: false, code: 3 }, '3'],
    [{ success: false, code: 3, error_message: 'import failed' }, 'import failed'],
  ])('a failed set-up %j gives the error code %j and keeps the progress', async (payload, code) => {
    const { vm, emit } = await started();
    emit('setup-step', { step: 1, total_steps: 4, description: 'Enabling' });
    emit('lima-setup-complete', payload);
    await settle();
    expect(vm.get()).toMatchObject({ status: 'error', errorCode: code, progress: 25, stepDescription: 'Enabling' });
  });

  it('a successful set-up is ready, raises the notification and stops the elapsed timer', async () => {
    const { vm, emit, calls } = await started();
    vi.advanceTimersByTime(3000);
    emit('lima-setup-complete', { success: true, code: null });
    await settle();
    vi.advanceTimersByTime(5000);
    expect(vm.get()).toMatchObject({ status: 'ready', progress: 100, stepDescription: 'Setup complete', elapsedSeconds: 3 });
    expect(calls.find((c) => c.cmd === 'plugin:notification|notify')?.args.title).toBe('Environment Setup Complete');
  });

  it('an already set-up machine is ready at mount without any event; a failing check still subscribes', async () => {
    const ready = await started({ validate_setup_health: health({ needs_vm_setup: false }) });
    expect(ready.vm.get()).toMatchObject({ status: 'ready', progress: 100 });
    const failing = await started({ validate_setup_health: () => Promise.reject('wsl.exe missing') });
    expect(failing.vm.get().status).toBe('installing');
    expect(failing.listening('lima-setup-complete')).toBe(1);
  });

  it('subscribes only after the health answer and ignores everything after teardown', async () => {
    let answer!: (h: unknown) => void;
    const bridge = installBridge({ validate_setup_health: () => new Promise((r) => (answer = r)), ...notifications });
    const vm = new VmSetupStore();
    vm.start();
    await settle();
    expect(bridge.listening('setup-step')).toBe(0);
    answer(health());
    await settle();
    expect(bridge.listening('setup-step')).toBe(1);
    vm.stop();
    await settle();
    expect(bridge.listening('setup-step') + bridge.listening('lima-setup-complete')).toBe(0);
  });
});

describe('derived set-up road', () => {
  const facts = (over: Partial<PipelineFacts> = {}): PipelineFacts => ({ ...initialPipelineFacts, ...over });
  const vmReady = { ...initialVmSetup, status: 'ready' as const, progress: 100 };

  it.each([
    ['installing machine', facts(), initialVmSetup, 'vm_setup', 0, true, '0% (0s)'],
    ['machine ready, nothing else', facts(), vmReady, 'preparing', 1, false, 'Preparing...'],
    ['region discovery', facts({ isSettingUp: true }), initialVmSetup, 'preparing', 1, false, 'Finding the best region...'],
    ['download', facts({ pullProgress: { status: 'downloading', downloaded_percent: 37.26 } }), vmReady, 'downloading', 2, true, '37.3%'],
    ['download without a figure', facts({ pullProgress: { status: 'downloading', downloaded_percent: null } }), vmReady, 'downloading', 2, true, '0.0%'],
    ['extraction', facts({ pullProgress: { status: 'extracting' } }), vmReady, 'extracting', 3, false, 'Extracting...'],
    ['done beats a held report', facts({ setupDone: true, pullProgress: { status: 'downloading' } }), vmReady, 'done', 4, true, 'Complete'],
  ] as const)('%s', (_what, f, vm, phase, index, determinate, label) => {
    const v = derivePipeline(f, vm);
    expect([v.currentPhase, v.activeStepIndex, v.activeStepProgress.isDeterminate, v.activeStepProgress.label]).toEqual([
      phase, index, determinate, label,
    ]);
    expect(v.hasAnyError).toBe(false);
    expect(v.errorStepIndex).toBeNull();
  });

  it('shows the machine progress unclamped in the label and clamped in the bar', () => {
    const v = derivePipeline(facts(), { ...initialVmSetup, progress: 120, elapsedSeconds: 65 });
    expect(v.activeStepProgress).toEqual({ isDeterminate: true, percent: 100, label: '120% (1m 05s)' });
  });

  it.each([
    ['pull report error', facts({ pullProgress: { status: 'error', error_detail: 'boom' } }), vmReady, -1, 2, true, false],
    ['image pull error', facts({ pullError: { exit_code: 1, error_message: 'x' } }), vmReady, 1, 2, false, false],
    ['start-up error', facts({ vmStartupError: { exit_code: null, error_message: 'x' } }), vmReady, 1, 0, false, true],
    ['both errors', facts({ vmStartupError: { exit_code: null, error_message: 'a' }, pullError: { exit_code: 1, error_message: 'b' } }), vmReady, 1, 2, false, false],
    ['machine failed beats a pull error', facts({ pullProgress: { status: 'error' } }), { ...vmReady, status: 'error' as const }, -1, 0, true, false],
  ] as const)('%s', (_what, f, vm, index, errorStep, hasPullError, isVmStartupError) => {
    const v = derivePipeline(f, vm);
    expect(v.hasAnyError).toBe(true);
    expect([v.activeStepIndex, v.errorStepIndex, v.hasPullError, v.isVmStartupError]).toEqual([index, errorStep, hasPullError, isVmStartupError]);
  });

  it.each([
    ['exit code 10, any text', { vmStartupError: { exit_code: 10, error_message: 'whatever' } }, true],
    ['pull error text', { pullError: { exit_code: 1, error_message: 'Insufficient disk space to pull image' } }, true],
    ['lower-case text', { pullError: { exit_code: 1, error_message: 'insufficient disk space' } }, false],
    ['text not at the start', { pullError: { exit_code: 1, error_message: 'Error: Insufficient disk space' } }, false],
    ['failed pull detail', { pullProgress: { status: 'error' as const, error_detail: 'Insufficient disk space to extract image layers.' } }, true],
    ['detail of a pull still running', { pullProgress: { status: 'downloading' as const, error_detail: 'Insufficient disk space' } }, false],
  ])('disk-space error: %s', (_what, over, expected) => {
    expect(derivePipeline(facts(over as Partial<PipelineFacts>), vmReady).isDiskSpaceError).toBe(expected);
  });

  it.each([
    [0, '0s'], [42, '42s'], [60, '1m 00s'], [65, '1m 05s'], [3725, '62m 05s'],
  ])('formatElapsed(%i) = %s', (s, text) => expect(formatElapsed(s)).toBe(text));

  it.each([
    ["Insufficient disk space to pull image 'x/y:1'. Total required: 12.5 GB. Available: 3 GB. Please free up disk space and try again.", { imageName: 'x/y:1', requiredGb: 12.5, availableGb: 3 }],
    ["Insufficient disk space to pull image 'x/y:1'. Available: 3.25 GB.", { imageName: 'x/y:1', requiredGb: null, availableGb: 3.25 }],
    ['Insufficient disk space to extract image layers.', { imageName: null, requiredGb: null, availableGb: null }],
  ])('parseDiskSpaceMessage(%j)', (text, expected) => expect(parseDiskSpaceMessage(text)).toEqual(expected));
});

describe('set-up road store', () => {
  async function started(answers: Record<string, Answer> = {}) {
    const bridge = installBridge({
      validate_setup_health: health(),
      get_stored_image_selection: { docker_image_id: 'registry.local/ws:1', is_gpu: false },
      get_last_setup_pipeline_error: null,
      start_image_pull_from_env: { image_id: 'i', setup_instance_id: 's' },
      ...notifications,
      ...answers,
    });
    const vm = new VmSetupStore();
    const pipeline = new SetupPipelineStore(vm);
    vm.start();
    pipeline.start();
    await settle();
    return { vm, pipeline, ...bridge };
  }

  it('reads the stored image and polls the health every 2 s until the set-up is complete', async () => {
    let complete = false;
    const s = await started({ validate_setup_health: () => health(complete ? { needs_vm_setup: false, setup_complete: true } : {}) });
    expect(s.pipeline.getView().storedImageId).toBe('registry.local/ws:1');
    const before = s.count('validate_setup_health'); // one for the machine store, one for the poll
    vi.advanceTimersByTime(4000);
    await settle();
    expect(s.count('validate_setup_health')).toBe(before + 2);
    complete = true;
    vi.advanceTimersByTime(2000);
    await settle();
    expect(s.pipeline.getView().currentPhase).toBe('done');
    vi.advanceTimersByTime(10000);
    expect(s.count('validate_setup_health')).toBe(before + 3);
  });

  it('stops polling for good once a pipeline run starts, and follows the run', async () => {
    const s = await started();
    s.emit('setup-phase', { phase: 'region_discovery' });
    expect(s.pipeline.getView().activeStepProgress.label).toBe('Finding the best region...');
    vi.advanceTimersByTime(2000);
    const polled = s.count('validate_setup_health');
    s.emit('setup-phase', { phase: 'ready' }); // warm path clears the run mark, but the poll stays stopped
    vi.advanceTimersByTime(10000);
    expect(s.count('validate_setup_health')).toBe(polled);
    expect(s.pipeline.getView().currentPhase).toBe('done');
  });

  it('a ready phase while a pull report is held changes nothing but the region mark', async () => {
    const s = await started();
    s.emit('pull-progress', { status: 'downloading', downloaded_percent: 10 });
    s.emit('setup-phase', { phase: 'ready' });
    expect(s.pipeline.getView().currentPhase).toBe('downloading');
  });

  it('a failed pull report latches the error and drops the pull subscription until a retry', async () => {
    const s = await started();
    s.emit('pull-progress', { status: 'error', error_detail: 'unauthorized' });
    await settle();
    expect(s.pipeline.getView()).toMatchObject({ hasPullError: true, errorStepIndex: 2, activeStepIndex: -1 });
    expect(s.listening('pull-progress')).toBe(0);
    await s.pipeline.handleRetry();
    await settle();
    expect(s.calls.some((c) => c.cmd === 'start_image_pull_from_env')).toBe(true);
    expect(s.pipeline.getView()).toMatchObject({ hasAnyError: false, pullProgress: null, isRetrying: false });
    expect(s.listening('pull-progress')).toBe(1);
  });

  it('a failing retry latches "Retry failed: " and the error on step 2', async () => {
    const s = await started({ start_image_pull_from_env: () => Promise.reject('.env file does not exist at C:\\x\\.env') });
    await s.pipeline.handleRetry();
    expect(s.pipeline.getView()).toMatchObject({
      pullError: { exit_code: null, error_message: 'Retry failed: .env file does not exist at C:\\x\\.env' },
      errorStepIndex: 2,
      isRetrying: false,
    });
  });

  it('backfills a pipeline failure from before the page loaded as a start-up error on step 0', async () => {
    const s = await started({ get_last_setup_pipeline_error: 'gateway refused' });
    expect(s.pipeline.getView()).toMatchObject({
      vmStartupError: { exit_code: null, error_message: 'gateway refused' },
      errorStepIndex: 0,
      isVmStartupError: true,
    });
  });

  it.each([
    ['ensuring_vm', null],
    ['pulling', null],
    ['vm_setup', { exit_code: 2, error_message: 'boot' }],
  ])('a %s phase leaves the latched start-up error as %j', async (phase, expected) => {
    const s = await started();
    s.emit('vm-startup-error', { exit_code: 2, error_message: 'boot' });
    s.emit('setup-phase', { phase });
    expect(s.pipeline.getView().vmStartupError).toEqual(expected);
  });

  it('logs pull reports only when their status changes', async () => {
    const s = await started();
    for (const p of [5, 10, 20]) s.emit('pull-progress', { status: 'downloading', downloaded_percent: p });
    s.emit('pull-progress', { status: 'extracting' });
    const logged = vi.mocked(console.info).mock.calls.filter((c) => c[0] === '[event] received' && c[1] === 'pull-progress');
    expect(logged.map((c) => (c[2] as { status: string }).status)).toEqual(['downloading', 'extracting']);
  });
});

describe('workspace events', () => {
  it.each([
    ['docker_ready', 'Orchestrator EXITED with code 1', null],
    ['orchestrator_starting', 'orchestrator exited with code 1', 'orchestrator exited with code 1'],
    ['docker_ready', 'engine unreachable', 'engine unreachable'],
  ])('phase %s with %j shows %j', (phase, detail, expected) => {
    expect(containerErrorDetail({ phase, error_detail: detail })).toBe(expected);
  });

  it('latches mount errors until done, ready or dismissed', async () => {
    const b = installBridge({});
    const w = new WorkspaceEventStore();
    w.start();
    await settle();
    const err = { exit_code: 1, error_message: 'mount failed' };
    b.emit('update-mount-error', err);
    expect(w.getView()).toMatchObject({ mountError: err, hasRuntimeError: true });
    b.emit('update-mount-done', null);
    expect(w.getView().hasRuntimeError).toBe(false);
    b.emit('update-mount-error', err);
    b.emit('container-status-changed', { phase: 'sandbox_ready', error_detail: 'sandbox slow' });
    expect(w.getView()).toMatchObject({ mountError: null, containerErrorDetail: 'sandbox slow', hasRuntimeError: true });
    w.dismissError();
    expect(w.getView().hasRuntimeError).toBe(false);
  });
});

describe('image chooser arithmetic', () => {
  const image = (over: Partial<ImageRecord> = {}): ImageRecord => ({
    key: 'py', label: 'Python', sizeGb: 10, compressedSizeGb: 4, isGPUEnable: false, dockerImageId: 'r/py:1', ...over,
  });

  it.each([
    [15, null],
    [14.99, 'Insufficient disk space. You need at least 15.0 GB, but only 15.0 GB is available.'],
    [3, 'Insufficient disk space. You need at least 15.0 GB, but only 3.0 GB is available.'],
  ])('with %d GB free: %j', (available, message) => {
    expect(diskShortageMessage(image(), { available_gb: available, total_gb: 100 })).toBe(message);
  });

  it('counts a missing download size as 0', () => {
    expect(diskShortageMessage(image({ compressedSizeGb: undefined }), { available_gb: 11, total_gb: 100 })).toBeNull();
    expect(storageBreakdown({ available_gb: 50, total_gb: 100 }, image({ compressedSizeGb: undefined }))).toMatchObject({
      downloadGb: 0, downloadPct: 0, fullRequiredGb: 11, freeAfterGb: 39,
    });
  });

  it('breaks the drive down and caps segments at the free space', () => {
    expect(storageBreakdown({ available_gb: 12, total_gb: 200 }, image())).toEqual({
      usedGb: 188, imageGb: 10, downloadGb: 4, systemGb: 1, freeAfterGb: 0, totalGb: 200, availableGb: 12,
      fullRequiredGb: 15, exceedsCapacity: true, usedPct: 94, systemPct: 0.5, imagePct: 5, downloadPct: 0.5, freePct: 0,
    });
  });

  it('has no breakdown without a drive size; with less than 1 GB free and no choice it exceeds capacity', () => {
    expect(storageBreakdown(null, null)).toBeNull();
    expect(storageBreakdown({ available_gb: 5, total_gb: 0 }, null)).toBeNull();
    expect(storageBreakdown({ available_gb: 0.5, total_gb: 100 }, null)).toMatchObject({ exceedsCapacity: true, fullRequiredGb: 1 });
  });

  it.each([
    ['50 px above the bottom with 300 px above: above', { top: 300, bottom: 500, left: 20 }, false, 212],
    ['50 px from the top: below, whatever the space below', { top: 50, bottom: 70, left: 20 }, true, 78],
    ['near the bottom with little above: below', { top: 60, bottom: 520, left: 20 }, true, 528],
  ])('tooltip %s', (_what, rect, below, top) => {
    expect(placeTooltip(rect, 400, 1000, 550)).toMatchObject({ below, top, left: 20 });
  });

  it('keeps the tooltip 10 px inside both window edges', () => {
    expect(placeTooltip({ top: 50, bottom: 70, left: 900 }, 400, 1000, 550).left).toBe(590);
    expect(placeTooltip({ top: 50, bottom: 70, left: 100 }, 400, 300, 550).left).toBe(10);
  });
});

describe('preparation steps', () => {
  it.each([
    [[false, null, 2], ['completed', 'completed', 'active', 'pending'], 'Step 3 of 4'],
    [[false, null, 4], ['completed', 'completed', 'completed', 'completed'], 'Step 4 of 4'],
    [[false, null, 7], ['completed', 'completed', 'completed', 'completed'], 'Step 4 of 4'],
    // A failed run spins nowhere: the step that was running when another one failed stops as pending.
    [[true, 1, 0], ['pending', 'error', 'pending', 'pending'], 'An error occurred during setup'],
    [[true, 2, 1], ['completed', 'pending', 'error', 'pending'], 'An error occurred during setup'],
    [[true, null, 1], ['completed', 'pending', 'pending', 'pending'], 'An error occurred during setup'],
    [[true, 1, 2], ['completed', 'error', 'pending', 'pending'], 'An error occurred during setup'],
    [[true, 2, -1], ['pending', 'pending', 'error', 'pending'], 'An error occurred during setup'],
  ] as const)('%j', ([hasAnyError, errorStep, active], states, counter) => {
    expect([0, 1, 2, 3].map((i) => stepState(i, hasAnyError, errorStep, active))).toEqual(states);
    expect(stepCounter(hasAnyError, active)).toBe(counter);
  });
});
