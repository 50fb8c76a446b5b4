// The local runtime's set-up as the interface knows it: stores that follow the back end's set-up and runtime
// events and its health answers, and the pure rules that turn them into the steps the set-up screens show.
// One instance of each store lives per document load (see providers.tsx).
import { invoke, listen } from '../shell/bridge';
import { notifySetupResult } from '../shell/notifications';
import type { SetupHealth } from '../shell/startDecision';

export interface ErrorRecord {
  exit_code: number | null;
  error_message: string;
}

export type PullStatus = 'preparing' | 'downloading' | 'extracting' | 'done' | 'error';

export interface PullProgress {
  status: PullStatus;
  downloaded_percent?: number | null;
  total_size_bytes?: number | null;
  layer_count?: number;
  layers_complete?: number;
  error_detail?: string | null;
}

export const setupSteps = [
  { key: 'vm_setup', label: 'Setting up virtual machine' },
  { key: 'network', label: 'Configuring network' },
  { key: 'download', label: 'Downloading image' },
  { key: 'finalize', label: 'Finalizing setup' },
] as const;

// A small observable value: screens read it through useSyncExternalStore.
export class Store<T> {
  private listeners = new Set<() => void>();
  constructor(protected state: T) {}
  get = (): T => this.state;
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  protected set(patch: Partial<T>): void {
    this.state = { ...this.state, ...patch };
    this.changed();
  }
  protected changed(): void {
    for (const l of [...this.listeners]) l();
  }
}

// Subscriptions made asynchronously; dropping the set detaches those already made and those still coming.
class Subscriptions {
  private pending: Promise<() => void>[] = [];
  add(p: Promise<() => void>): Promise<void> {
    this.pending.push(p);
    return p.then(
      () => undefined,
      (error) => console.warn('[setup] could not listen:', error),
    );
  }
  dropAll(): void {
    for (const p of this.pending) p.then((off) => off()).catch(() => {});
    this.pending = [];
  }
}

// ---------------------------------------------------------------------------------------------------------
// Virtual machine set-up

export interface VmSetupState {
  status: 'installing' | 'ready' | 'error';
  progress: number;
  stepDescription: string;
  elapsedSeconds: number;
  errorCode: string | null;
}

export const initialVmSetup: VmSetupState = {
  status: 'installing',
  progress: 0,
  stepDescription: 'Starting setup...',
  elapsedSeconds: 0,
  errorCode: null,
};

export class VmSetupStore extends Store<VmSetupState> {
  private stepBase = 0;
  private stepSpan = 100;
  private timer: ReturnType<typeof setInterval> | undefined;
  private started = false;
  private cancelled = false;
  private subs = new Subscriptions();

  constructor() {
    super(initialVmSetup);
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    this.timer = setInterval(() => this.set({ elapsedSeconds: this.state.elapsedSeconds + 1 }), 1000);
    void this.startUp();
  }

  stop(): void {
    this.cancelled = true;
    this.stopTimer();
    this.subs.dropAll();
  }

  private stopTimer(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }

  private ready(): void {
    this.set({ status: 'ready', progress: 100, stepDescription: 'Setup complete' });
  }

  private async startUp(): Promise<void> {
    try {
      const health = await invoke<SetupHealth>('validate_setup_health', {});
      if (!this.cancelled && health.vm_exists && health.vm_running && !health.needs_vm_setup) {
        console.log('[VmSetupContext] Lima already set up on mount, transitioning to ready');
        this.stopTimer();
        this.ready();
      }
    } catch (error) {
      console.warn('[VmSetupContext] Failed to check setup health on mount:', error);
    }
    // Only after the health answer: a step reported during that call is not seen.
    const guard = <P>(handler: (payload: P) => void) => (e: { payload: P }) => {
      if (!this.cancelled) handler(e.payload);
    };
    const order: [string, (e: { payload: never }) => void, boolean][] = [
      ['setup-step', guard((p: { step: number; total_steps: number; description: string }) => this.onStep(p)), true],
      ['setup-substep', guard((p: { line_index: number }) => this.onSubstep(p.line_index)), false],
      ['wsl-import-progress', guard((p: { percent: number }) => this.onImport(p.percent)), false],
      ['lima-setup-complete', guard((p: LimaSetupComplete) => void this.onComplete(p)), true],
    ];
    for (const [event, handler, logReceived] of order) {
      if (this.cancelled) return;
      await this.subs.add(listen(event, handler, { logReceived }));
      if (this.cancelled) this.subs.dropAll();
    }
  }

  private onStep({ step, total_steps, description }: { step: number; total_steps: number; description: string }) {
    this.stepBase = Math.round((step / total_steps) * 100);
    this.stepSpan = Math.round((1 / total_steps) * 100);
    this.set({ progress: this.stepBase, stepDescription: description });
  }

  private onSubstep(lineIndex: number) {
    this.set({ progress: Math.round(this.stepBase + this.stepSpan * Math.min(lineIndex / 30, 0.95)) });
  }

  private onImport(percent: number) {
    const p = clamp(percent, 0, 100);
    this.set({
      progress: Math.round(this.stepBase + (this.stepSpan * p) / 100),
      stepDescription: `Importing WSL distro... ${Math.round(p)}%`,
    });
  }

  private async onComplete({ success, code, error_message }: LimaSetupComplete) {
    this.stopTimer();
    await notifySetupResult(success);
    if (this.cancelled) return;
    if (success) this.ready();
    else
      this.set({
        status: 'error',
        errorCode: error_message ?? (code !== null && code !== undefined ? String(code) : 'unknown'),
      });
  }
}

interface LimaSetupComplete {
  success: boolean;
  code: number | null;
  error_message?: string;
}

// ---------------------------------------------------------------------------------------------------------
// The whole set-up road: derived values

export type SetupPhase = 'vm_setup' | 'preparing' | 'downloading' | 'extracting' | 'done' | 'error';

export interface StepProgress {
  isDeterminate: boolean;
  percent: number;
  label: string;
}

export interface PipelineFacts {
  isSettingUp: boolean;
  setupDone: boolean;
  pipelineStarted: boolean;
  pullProgress: PullProgress | null;
  vmStartupError: ErrorRecord | null;
  pullError: ErrorRecord | null;
  storedImageId: string;
  isRetrying: boolean;
}

export interface SetupPipelineView {
  vmSetup: VmSetupState;
  currentPhase: SetupPhase;
  activeStepIndex: number;
  activeStepProgress: StepProgress;
  hasAnyError: boolean;
  errorStepIndex: number | null;
  vmStartupError: ErrorRecord | null;
  pullError: ErrorRecord | null;
  pullProgress: PullProgress | null;
  isDiskSpaceError: boolean;
  isVmStartupError: boolean;
  hasPullError: boolean;
  storedImageId: string;
  isRetrying: boolean;
}

export const initialPipelineFacts: PipelineFacts = {
  isSettingUp: false,
  setupDone: false,
  pipelineStarted: false,
  pullProgress: null,
  vmStartupError: null,
  pullError: null,
  storedImageId: '',
  isRetrying: false,
};

function clamp(n: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, n));
}

export function formatElapsed(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const r = seconds % 60;
  return m > 0 ? `${m}m ${String(r).padStart(2, '0')}s` : `${r}s`;
}

const DISK_TEXT = 'Insufficient disk space';

export function detectDiskSpaceError(input: {
  vmErrorExitCode: number | null | undefined;
  vmErrorMessage: string | null | undefined;
  hasPullError: boolean;
  pullErrorDetail: string | null | undefined;
}): boolean {
  if (input.vmErrorExitCode === 10) return true;
  if (typeof input.vmErrorMessage === 'string' && input.vmErrorMessage.startsWith(DISK_TEXT)) return true;
  return input.hasPullError && typeof input.pullErrorDetail === 'string' && input.pullErrorDetail.startsWith(DISK_TEXT);
}

export interface DiskSpaceMessage {
  imageName: string | null;
  requiredGb: number | null;
  availableGb: number | null;
}

export function parseDiskSpaceMessage(text: string): DiskSpaceMessage {
  const name = /pull image '([^']*)'/.exec(text);
  const number = (label: string) => {
    const m = new RegExp(`${label}\\s+([0-9.]+)\\s*GB`).exec(text);
    if (!m) return null;
    const n = parseFloat(m[1]);
    return Number.isFinite(n) ? n : null;
  };
  return {
    imageName: name ? name[1] : null,
    requiredGb: number('Total required:'),
    availableGb: number('Available:'),
  };
}

const STEP_OF_PHASE: Record<SetupPhase, number> = {
  vm_setup: 0,
  preparing: 1,
  downloading: 2,
  extracting: 3,
  done: 4,
  error: -1,
};

export function derivePipeline(f: PipelineFacts, vmSetup: VmSetupState): SetupPipelineView {
  let currentPhase: SetupPhase;
  if (f.setupDone) currentPhase = 'done';
  else if (f.pullProgress) currentPhase = f.pullProgress.status;
  else if (f.isSettingUp) currentPhase = 'preparing';
  else if (vmSetup.status === 'installing') currentPhase = 'vm_setup';
  else currentPhase = 'preparing';

  const activeStepIndex = STEP_OF_PHASE[currentPhase] ?? 1;
  let activeStepProgress: StepProgress;
  switch (currentPhase) {
    case 'vm_setup':
      activeStepProgress = {
        isDeterminate: true,
        percent: clamp(vmSetup.progress, 0, 100),
        label: `${vmSetup.progress}% (${formatElapsed(vmSetup.elapsedSeconds)})`,
      };
      break;
    case 'preparing':
      activeStepProgress = {
        isDeterminate: false,
        percent: 0,
        label: f.isSettingUp ? 'Finding the best region...' : 'Preparing...',
      };
      break;
    case 'downloading': {
      const d = clamp(f.pullProgress?.downloaded_percent ?? 0, 0, 100);
      activeStepProgress = { isDeterminate: true, percent: d, label: `${d.toFixed(1)}%` };
      break;
    }
    case 'extracting':
      activeStepProgress = { isDeterminate: false, percent: 0, label: 'Extracting...' };
      break;
    case 'done':
      activeStepProgress = { isDeterminate: true, percent: 100, label: 'Complete' };
      break;
    default:
      activeStepProgress = { isDeterminate: false, percent: 0, label: 'Error' };
  }

  const E = f.vmStartupError ?? f.pullError;
  const hasPullError = currentPhase === 'error';
  const isVmStartupError = f.vmStartupError !== null && f.pullError === null;
  const vmFailed = vmSetup.status === 'error';
  const hasAnyError = E !== null || hasPullError || vmFailed;
  let errorStepIndex: number | null = null;
  if (hasAnyError) {
    if (vmFailed || isVmStartupError) errorStepIndex = 0;
    else if (hasPullError || f.pullError !== null) errorStepIndex = 2;
    else errorStepIndex = activeStepIndex >= 0 ? activeStepIndex : 0;
  }
  const isDiskSpaceError = detectDiskSpaceError({
    vmErrorExitCode: E?.exit_code,
    vmErrorMessage: E?.error_message,
    hasPullError,
    pullErrorDetail: f.pullProgress?.error_detail,
  });

  return {
    vmSetup,
    currentPhase,
    activeStepIndex,
    activeStepProgress,
    hasAnyError,
    errorStepIndex,
    vmStartupError: f.vmStartupError,
    pullError: f.pullError,
    pullProgress: f.pullProgress,
    isDiskSpaceError,
    isVmStartupError,
    hasPullError,
    storedImageId: f.storedImageId,
    isRetrying: f.isRetrying,
  };
}

// ---------------------------------------------------------------------------------------------------------
// The whole set-up road: the store

export const HEALTH_POLL_MS = 2000;

export class SetupPipelineStore extends Store<PipelineFacts> {
  private view: SetupPipelineView;
  private cancelled = false;
  private subs = new Subscriptions();
  private pullSub: Promise<() => void> | null = null;
  private pollTimer: ReturnType<typeof setInterval> | undefined;
  private pollFinished = false;
  private started = false;
  private offVm: () => void;

  constructor(private vm: VmSetupStore) {
    super(initialPipelineFacts);
    this.view = derivePipeline(this.state, vm.get());
    this.offVm = vm.subscribe(() => this.changed());
  }

  // The derived record, recomputed on every change so that screens get one stable object per state.
  getView = (): SetupPipelineView => this.view;

  protected changed(): void {
    this.view = derivePipeline(this.state, this.vm.get());
    this.followPullProgress();
    super.changed();
  }

  start(): void {
    this.started = true;
    void this.loadStoredImage();
    void this.subscribeAll();
    this.check();
    this.pollTimer = setInterval(() => {
      if (this.pollFinished || this.pollBlocked()) {
        clearInterval(this.pollTimer);
        this.pollTimer = undefined;
        return;
      }
      this.check();
    }, HEALTH_POLL_MS);
  }

  stop(): void {
    this.cancelled = true;
    if (this.pollTimer !== undefined) clearInterval(this.pollTimer);
    this.offVm();
    this.subs.dropAll();
    this.dropPullProgress();
  }

  handleRetry = async (): Promise<void> => {
    this.set({ isRetrying: true, pullError: null, pullProgress: null });
    try {
      await invoke('start_image_pull_from_env');
    } catch (error) {
      console.error('Retry failed:', error);
      this.set({ pullError: { exit_code: null, error_message: `Retry failed: ${errorText(error)}` } });
    } finally {
      this.set({ isRetrying: false });
    }
  };

  private pollBlocked(): boolean {
    const s = this.state;
    return s.pullProgress !== null || s.pipelineStarted || s.vmStartupError !== null || s.pullError !== null;
  }

  private check(): void {
    if (this.pollBlocked()) return;
    invoke<SetupHealth>('validate_setup_health', {}).then(
      (health) => {
        if (this.cancelled) return;
        if (health.setup_complete && health.vm_running) {
          console.log('[SetupPipelineContext] Setup already complete — skipping to done');
          this.pollFinished = true;
          this.set({ setupDone: true });
        }
      },
      (error) => console.warn('[SetupPipelineContext] Failed to check setup health:', error),
    );
  }

  private async loadStoredImage(): Promise<void> {
    try {
      const selection = await invoke<{ docker_image_id: string; is_gpu: boolean } | null>('get_stored_image_selection');
      if (!this.cancelled && selection) this.set({ storedImageId: selection.docker_image_id ?? '' });
    } catch (error) {
      console.warn('Failed to get stored image selection:', error);
    }
  }

  private async subscribeAll(): Promise<void> {
    const on = <P>(event: string, handler: (p: P) => void) =>
      this.subs.add(listen<P>(event, (e) => !this.cancelled && handler(e.payload)));
    void on<ErrorRecord>('vm-startup-error', (p) => {
      console.error('VM startup error received:', p);
      this.set({ vmStartupError: p });
    });
    void on<ErrorRecord>('image-pull-error', (p) => {
      console.error('Image pull error received:', p);
      this.set({ pullError: p });
    });
    void on<{ error_message: string }>('setup-pipeline-error', (p) => {
      console.error('Setup pipeline error received:', p);
      this.pipelineError(p.error_message);
    }).then(() => this.backfillPipelineError());
    void on<{ phase: string }>('setup-phase', (p) => this.onPhase(p.phase));
    this.followPullProgress();
  }

  private pipelineError(message: string): void {
    this.set({ isSettingUp: false, vmStartupError: { exit_code: null, error_message: message } });
  }

  // A failure from before this page loaded is still shown.
  private async backfillPipelineError(): Promise<void> {
    if (this.cancelled) return;
    try {
      const last = await invoke<string | null>('get_last_setup_pipeline_error');
      if (this.cancelled || typeof last !== 'string' || last === '') return;
      console.warn('[SetupPipelineContext] Backfilled missed setup-pipeline-error from cache:', last);
      this.pipelineError(last);
    } catch (error) {
      console.warn('[SetupPipelineContext] get_last_setup_pipeline_error failed:', error);
    }
  }

  private onPhase(phase: string): void {
    const patch: Partial<PipelineFacts> = { isSettingUp: phase === 'region_discovery' };
    if (phase === 'region_discovery' || phase === 'pulling') {
      patch.pipelineStarted = true;
      patch.setupDone = false;
    }
    const s = this.state;
    if (phase === 'ready' && s.pullProgress === null && s.vmStartupError === null && s.pullError === null) {
      console.info('[SetupPipelineContext] setup-phase ready (warm path) — skipping to done');
      patch.pipelineStarted = false;
      patch.setupDone = true;
    }
    if ((phase === 'region_discovery' || phase === 'pulling' || phase === 'ensuring_vm') && s.vmStartupError) {
      console.info('[SetupPipelineContext] Clearing latched vm-startup-error on forward setup-phase', { phase });
      patch.vmStartupError = null;
    }
    this.set(patch);
  }

  // Pull reports are followed only while no error is latched; reports sent meanwhile are not seen.
  private followPullProgress(): void {
    if (this.cancelled || !this.started) return;
    const wanted = this.view.vmStartupError === null && this.view.pullError === null && !this.view.hasPullError;
    if (wanted && this.pullSub === null) {
      let lastLogged: string | undefined;
      this.pullSub = listen<PullProgress>(
        'pull-progress',
        (e) => {
          if (this.cancelled) return;
          if (e.payload.status !== lastLogged) {
            lastLogged = e.payload.status;
            console.info('[event] received', 'pull-progress', e.payload);
          }
          this.set({ isSettingUp: false, pullProgress: e.payload, setupDone: false });
        },
        { logReceived: false },
      );
      this.pullSub.catch((error) => console.warn('[setup] could not listen:', error));
    } else if (!wanted && this.pullSub !== null) {
      this.dropPullProgress();
    }
  }

  private dropPullProgress(): void {
    this.pullSub?.then((off) => off()).catch(() => {});
    this.pullSub = null;
  }
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

// ---------------------------------------------------------------------------------------------------------
// The running workspace's errors

export interface ContainerStatusPayload {
  phase?: string;
  error_detail?: string | null;
  [key: string]: unknown;
}

export interface WorkspaceFacts {
  mountError: ErrorRecord | null;
  containerStatus: ContainerStatusPayload | null;
}

export interface WorkspaceEventsView {
  mountError: ErrorRecord | null;
  containerErrorDetail: string | null;
  hasRuntimeError: boolean;
}

export function containerErrorDetail(status: ContainerStatusPayload | null): string | null {
  const detail = status?.error_detail ?? null;
  if (detail === null) return null;
  const lower = detail.toLowerCase();
  if (status?.phase === 'docker_ready' && lower.includes('orchestrator') && lower.includes('exited')) return null;
  return detail;
}

export class WorkspaceEventStore extends Store<WorkspaceFacts> {
  private view: WorkspaceEventsView = { mountError: null, containerErrorDetail: null, hasRuntimeError: false };
  private cancelled = false;
  private subs = new Subscriptions();

  constructor() {
    super({ mountError: null, containerStatus: null });
  }

  getView = (): WorkspaceEventsView => this.view;

  protected changed(): void {
    const detail = containerErrorDetail(this.state.containerStatus);
    this.view = {
      mountError: this.state.mountError,
      containerErrorDetail: detail,
      hasRuntimeError: this.state.mountError !== null || (detail !== null && detail !== ''),
    };
    super.changed();
  }

  start(): void {
    const on = <P>(event: string, handler: (p: P) => void, logReceived = true) =>
      void this.subs.add(listen<P>(event, (e) => !this.cancelled && handler(e.payload), { logReceived }));
    on<ErrorRecord>('update-mount-error', (p) => {
      console.error('[WorkspaceEvent] Mount error received:', p);
      this.set({ mountError: p });
    });
    on('update-mount-done', () => {
      console.log('[WorkspaceEvent] Workspace mount update completed');
      this.set({ mountError: null });
    });
    on<{ path: string; fingerprint: string }>(
      'ssh-passphrase-needed',
      (p) => console.info('[event] received', 'ssh-passphrase-needed', { path: p.path, fingerprint: p.fingerprint }),
      false,
    );
    on<ContainerStatusPayload>('container-status-changed', (p) => {
      if (p.error_detail) console.error('[WorkspaceEvent] Container error:', p.error_detail, 'phase:', p.phase);
      this.set(p.phase === 'sandbox_ready' ? { containerStatus: p, mountError: null } : { containerStatus: p });
    });
    on('workspace-ready', (p) => {
      console.log('[WorkspaceEvent] Workspace ready:', p);
      this.clearErrors();
    });
  }

  stop(): void {
    this.cancelled = true;
    this.subs.dropAll();
  }

  dismissError = (): void => this.clearErrors();

  private clearErrors(): void {
    const status = this.state.containerStatus;
    this.set({ mountError: null, containerStatus: status ? { ...status, error_detail: null } : null });
  }
}
