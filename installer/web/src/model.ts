// The root view's state and its handlers, kept apart from drawing: the page's one owner of state. It reads the
// launch status, follows "stage1://progress", keeps the log and calls the installer's commands; the view draws
// `state` after each change.
import { errorText, type Bridge } from './bridge';
import { appendLine, previousErrorLine, recordLine, refreshedLog } from './log';
import { PROGRESS_EVENT, type Progress, type SetupStatus } from './types';

export interface RootState {
  status: SetupStatus | null;
  progress: Progress;
  log: readonly string[];
  busy: boolean;
  needsAdmin: boolean;
  begun: boolean;
  uninstallConfirmed: boolean;
  deleteAppData: boolean;
  showDownloadStep: boolean;
  downloadResumed: boolean;
}

export const initialProgress: Progress = {
  phase: '',
  message: 'Preparing…',
  percent: 0,
  reboot_required: false,
  done: false,
  stage: 'diagnosing',
};

export function initialState(): RootState {
  return {
    status: null,
    progress: { ...initialProgress },
    log: [],
    busy: false,
    needsAdmin: false,
    begun: false,
    uninstallConfirmed: false,
    deleteAppData: true,
    showDownloadStep: false,
    downloadResumed: false,
  };
}

// What outlives one root view: the ready call is made at most once per page load.
export interface PageOnce {
  uiReadySent: boolean;
}
const pageOnce: PageOnce = { uiReadySent: false };

const healthyImage = new Set(['healthy', 'healthy_dev_placeholder']);

export class InstallerModel {
  private current: RootState = initialState();
  private readonly watchers = new Set<() => void>();
  private downloadRecordCount = 0;
  private unlisten: (() => void) | null = null;
  private gone = false;

  constructor(
    private readonly bridge: Bridge,
    private readonly once: PageOnce = pageOnce,
  ) {}

  get state(): RootState {
    return this.current;
  }

  subscribe = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  };

  private set(change: Partial<RootState>) {
    this.current = { ...this.current, ...change };
    for (const w of [...this.watchers]) w();
  }

  private log(line: string) {
    this.set({ log: appendLine(this.current.log, line) });
  }

  private optimistic(fields: Partial<Progress>, more: Partial<RootState> = {}) {
    this.set({ ...more, progress: { ...this.current.progress, ...fields } });
  }

  // Start-up: the status, then the subscription, then the ready call (which may start a run whose first record
  // must not be missed).
  async start(): Promise<void> {
    try {
      const status = (await this.bridge.invoke('setup_status')) as SetupStatus;
      if (this.gone) return;
      const asksForAdmin = status.stage1 || status.resume || status.repair || status.uninstall;
      this.set({ status, needsAdmin: this.current.needsAdmin || (status.is_elevated === false && !!asksForAdmin) });
      if (status.uninstall) this.bridge.invoke('plugin:window|set_title', { value: 'Varnex Desktop Uninstaller' }).catch(() => {});
      if (status.last_error) this.log(previousErrorLine(status.last_error));
    } catch (e) {
      if (this.gone) return;
      this.log(`status error: ${errorText(e)}`);
    }
    this.unlisten = this.bridge.listen(PROGRESS_EVENT, (e) => this.take(e.payload as Progress));
    if (this.once.uiReadySent) return;
    this.once.uiReadySent = true;
    try {
      await this.bridge.invoke('stage1_ui_ready');
      this.log('ui ready -> driver started');
    } catch (e) {
      const text = errorText(e);
      this.optimistic({ phase: 'error', stage: 'error', error_class: 'fatal', message: text });
      this.log(`stage1_ui_ready failed: ${text}`);
    }
  }

  stop(): void {
    this.gone = true;
    this.unlisten?.();
    this.unlisten = null;
  }

  // Every delivered record replaces the last one whole; the last delivered always wins.
  take(record: Progress): void {
    const change: Partial<RootState> = { progress: record };
    const imageStatus = record.component_health?.image_health?.status;
    if (imageStatus !== undefined && imageStatus !== null && !healthyImage.has(imageStatus)) change.showDownloadStep = true;
    if (record.phase === 'download_image') {
      change.showDownloadStep = true;
      this.downloadRecordCount += 1;
      if (this.downloadRecordCount === 2 && (record.downloaded_bytes ?? 0) > 0) change.downloadResumed = true;
    }
    change.log = appendLine(this.current.log, recordLine(record));
    this.set(change);
  }

  setDeleteAppData = (value: boolean): void => this.set({ deleteAppData: value });

  begin = async (): Promise<void> => {
    this.optimistic({ phase: 'diagnose', stage: 'diagnosing', done: false, message: 'Checking your system…' },
      { busy: true, begun: true });
    try {
      await this.bridge.invoke('stage1_begin');
      this.log('user accepted license -> stage1 begin');
    } catch (e) {
      this.log(`stage1 begin failed: ${errorText(e)}`);
    }
    this.set({ busy: false });
  };

  uninstall = async (): Promise<void> => {
    const deleteAppData = this.current.deleteAppData;
    this.optimistic({ phase: 'uninstall_stop_app', stage: 'uninstalling', percent: 0, overall_percent: 0, done: false,
      message: 'Preparing to remove Varnex Desktop…' }, { busy: true, uninstallConfirmed: true });
    try {
      await this.bridge.invoke('uninstall_begin', { deleteAppData });
      this.log(`user confirmed uninstall (delete_app_data=${deleteAppData})`);
    } catch (e) {
      this.log(`uninstall begin failed: ${errorText(e)}`);
    }
    this.set({ busy: false });
  };

  uninstallRetry = async (): Promise<void> => {
    const deleteAppData = this.current.deleteAppData;
    this.optimistic({ phase: 'uninstall_stop_app', stage: 'uninstalling', error_class: '', percent: 0,
      overall_percent: 0, done: false, message: 'Retrying removal…' }, { busy: true });
    try {
      await this.bridge.invoke('uninstall_retry', { deleteAppData });
    } catch (e) {
      this.log(`uninstall retry failed: ${errorText(e)}`);
    }
    await this.refreshLog();
    this.set({ busy: false });
  };

  restart = async (): Promise<void> => {
    this.set({ busy: true });
    try {
      await this.bridge.invoke('reboot_now');
      // The computer is going down: the buttons stay in their working state.
    } catch (e) {
      this.log(`reboot failed: ${errorText(e)}`);
      this.set({ busy: false });
    }
  };

  retry = async (): Promise<void> => {
    this.downloadRecordCount = 0;
    this.optimistic({ phase: 'diagnose', stage: 'diagnosing', error_class: '', done: false, reboot_required: false,
      message: 'Rechecking your system…' }, { busy: true, downloadResumed: false });
    try {
      // Answers only when the repeated run has ended; its records arrive meanwhile.
      await this.bridge.invoke('retry_stage1');
    } catch (e) {
      this.log(`retry failed: ${errorText(e)}`);
    }
    await this.refreshLog();
    this.set({ busy: false });
  };

  close = async (): Promise<void> => {
    try {
      await this.bridge.invoke('plugin:window|close');
    } catch {
      // A refused or failed close leaves the window as it is.
    }
  };

  minimize = async (): Promise<void> => {
    try {
      await this.bridge.invoke('plugin:window|minimize');
    } catch {
      // ignored
    }
  };

  finish = async (openApp: boolean): Promise<void> => {
    if (openApp) {
      try {
        await this.bridge.invoke('launch_app');
        this.log('launched Varnex Desktop (de-elevated)');
      } catch (e) {
        this.log(`launch app failed: ${errorText(e)}`);
      }
    }
    await this.close();
  };

  private async refreshLog(): Promise<void> {
    try {
      const lines = await this.bridge.invoke('get_diag_log');
      this.set({ log: refreshedLog(this.current.log, lines) });
    } catch {
      // The page's own lines stay.
    }
  }
}
