// The web interface's side of program updates: it follows the back end's `app-update-status`, turns an offer or a
// finished update into state for the dialogs, and carries out what the user chooses (accept a prompt, run a forced
// reinstall, postpone, restart), reporting each step back through `set_update_status` and `log_update_check`.
// A plain store, so its logic is tested without a browser; UpdateProvider binds it to React.
import { invoke as bridgeInvoke, listen as bridgeListen, type BridgeEvent } from '../shell/bridge';
import { trackEvent as shellTrackEvent } from '../shell/analytics';
import { relaunch } from '../shell/process';

export interface ProgressRecord {
  percentage: number;
  downloadedBytes: number;
  totalBytes: number | null;
}

export interface UpdateStatusSnapshot {
  phase: string;
  currentVersion: string;
  newVersion?: string | null;
  updateMode?: string | null;
  notes?: string | null;
  progress?: ProgressRecord | null;
  error?: string | null;
  installPackageUrl?: string | null;
  installPackageSignature?: string | null;
  blocking?: boolean | null;
}

export interface UpdateOffer {
  shouldUpdate: true;
  updateMode: string;
  version: string;
  notes?: string;
  installPackageUrl?: string;
  installPackageSignature?: string;
  blocking: boolean;
}

export interface UpdateState {
  updateCheck: UpdateOffer | null;
  isUpdating: boolean;
  isDownloading: boolean;
  isVerifying: boolean;
  isInstalling: boolean;
  isUpdateComplete: boolean;
  downloadProgress: ProgressRecord;
  error: string | null;
}

export const DISMISSED_KEY = 'dismissedUpdateVersion';
export const VERIFY_FAILED_TEXT =
  'Signature verification failed. The installer package may be corrupted or tampered with.';

const noProgress = (): ProgressRecord => ({ percentage: 0, downloadedBytes: 0, totalBytes: null });

export const initialUpdateState = (): UpdateState => ({
  updateCheck: null,
  isUpdating: false,
  isDownloading: false,
  isVerifying: false,
  isInstalling: false,
  isUpdateComplete: false,
  downloadProgress: noProgress(),
  error: null,
});

export interface UpdateDeps {
  invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  listen: <T = unknown>(event: string, handler: (e: BridgeEvent<T>) => void) => Promise<() => void>;
  trackEvent: (name: string, properties?: Record<string, unknown>) => void;
  storage: Pick<Storage, 'getItem' | 'setItem'> | undefined;
  relaunch: () => Promise<unknown>;
  reload: () => void;
}

export function defaultUpdateDeps(): UpdateDeps {
  return {
    invoke: bridgeInvoke,
    listen: bridgeListen,
    trackEvent: shellTrackEvent,
    storage: typeof sessionStorage === 'undefined' ? undefined : sessionStorage,
    relaunch,
    reload: () => window.location.reload(),
  };
}

// "1.5 KB": the count in binary steps, rounded to two decimals with trailing zeros dropped.
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  // The whole exponent by comparison: a quotient of logarithms lands just below 3 for 1024³.
  let e = 0;
  while (e < units.length - 1 && bytes >= 1024 ** (e + 1)) e += 1;
  const value = Math.round((bytes / 1024 ** e) * 100) / 100;
  return `${value} ${units[e]}`;
}

// The card's one-line summary of the release notes: heading lines, bold marks and list dashes gone, line breaks
// as spaces.
export function notesSummary(notes: string | undefined): string {
  return (notes ?? '')
    .replace(/^#+[ \t].*$/gm, '')
    .replace(/\*\*/g, '')
    .replace(/[\r\n]+/g, ' ')
    .replace(/- /g, '')
    .trim();
}

// The last "/"-separated segment of the address's path, or "installer" when it is empty.
export function installerFileName(url: string): string {
  const path = new URL(url).pathname;
  const last = path.slice(path.lastIndexOf('/') + 1);
  return last === '' ? 'installer' : last;
}

// Progress records of a forced-reinstall download go to the back end at every multiple of 5 percent.
export function progressRecordDue(progress: ProgressRecord): boolean {
  return Number.isInteger(progress.percentage) && progress.percentage % 5 === 0;
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

export class UpdateController {
  private state: UpdateState = initialUpdateState();
  private readonly subscribers = new Set<() => void>();
  private unlisten: (() => void) | null = null;
  private generation = 0;  // each start() that a stop() has not ended
  private appVersion: Promise<string> | null = null;
  // One action at a time: a second click while one runs would download twice or start two installers.
  private busy = false;

  constructor(private readonly deps: UpdateDeps = defaultUpdateDeps()) {}

  getState = (): UpdateState => this.state;
  subscribe = (fn: () => void): (() => void) => {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  };

  private set(patch: Partial<UpdateState>) {
    this.state = { ...this.state, ...patch };
    for (const fn of this.subscribers) fn();
  }

  async start(): Promise<void> {
    const mine = ++this.generation;
    try {
      const off = await this.deps.listen<UpdateStatusSnapshot>('app-update-status', (e) => this.handleStatus(e.payload));
      if (mine !== this.generation) off();
      else this.unlisten = off;
    } catch (e) {
      console.error('[useUpdate] cannot listen to app-update-status:', e);
    }
  }

  stop(): void {
    this.generation += 1;
    this.unlisten?.();
    this.unlisten = null;
  }

  async logUpdateCheck(level: 'info' | 'error', message: string): Promise<void> {
    try {
      await this.deps.invoke('log_update_check', { level, message });
    } catch {
      console.info(`[update-check] ${message}`);
    }
  }

  private pushUpdateStatus(status: UpdateStatusSnapshot): void {
    const clean: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(status)) if (v !== undefined && v !== null) clean[k] = v;
    this.deps.invoke('set_update_status', { status: clean }).catch(() => undefined);
  }

  getAppVersion(): Promise<string> {
    this.appVersion ??= this.deps.invoke<string>('plugin:app|version').then(
      (v) => (typeof v === 'string' ? v : 'unknown'),
      () => 'unknown',
    );
    return this.appVersion;
  }

  handleStatus(s: UpdateStatusSnapshot): void {
    const version = s.newVersion ?? '';
    const onScreen = this.state.updateCheck;
    switch (s.phase) {
      case 'available': {
        if (this.deps.storage?.getItem(DISMISSED_KEY) === version && version !== '') {
          void this.logUpdateCheck('info', `[useUpdate] Update v${version} already dismissed this session, skipping`);
          return;
        }
        if (s.updateMode === 'force-reinstall' && s.installPackageUrl && s.installPackageSignature) {
          void this.logUpdateCheck('info', `[useUpdate] Received force-reinstall available for v${version}`);
          this.set({
            updateCheck: {
              shouldUpdate: true,
              updateMode: 'force-reinstall',
              version,
              notes: s.notes ?? undefined,
              installPackageUrl: s.installPackageUrl,
              installPackageSignature: s.installPackageSignature,
              blocking: true,
            },
          });
        } else if (s.updateMode === 'prompt') {
          const blocking = s.blocking === true;
          void this.logUpdateCheck('info', `[useUpdate] Received prompt available for v${version} (blocking=${blocking})`);
          this.set({
            updateCheck: { shouldUpdate: true, updateMode: 'prompt', version, notes: s.notes ?? undefined, blocking },
          });
        }
        return;
      }
      case 'downloading':
        if (s.progress) {
          this.set({
            downloadProgress: {
              percentage: s.progress.percentage,
              downloadedBytes: s.progress.downloadedBytes,
              totalBytes: s.progress.totalBytes ?? null,
            },
          });
        }
        return;
      case 'complete':
        void this.logUpdateCheck('info', `[useUpdate] Update complete for v${version}`);
        this.set({
          updateCheck: {
            shouldUpdate: true,
            updateMode: s.updateMode || 'prompt',
            version,
            notes: s.notes ?? undefined,
            blocking: s.blocking === true,
          },
          isUpdateComplete: true,
          isUpdating: false,
          // A failure shown earlier is over: the update is installed.
          error: null,
        });
        return;
      case 'error':
        // The back end's own failure of an accepted prompt is shown, so the card never waits without end.
        if (this.state.isUpdating && onScreen && onScreen.version === version && version !== '') {
          this.set({ isUpdating: false, isUpdateComplete: false, error: s.error || 'Update failed' });
        }
        return;
      default:
        return;
    }
  }

  private async guarded(action: () => Promise<void>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      await action();
    } catch (e) {
      console.error('[useUpdate] action failed:', e);
    } finally {
      this.busy = false;
    }
  }

  handleUpdateNow = (): Promise<void> =>
    this.guarded(async () => {
      const offer = this.state.updateCheck;
      // Nothing on screen, or the back end is already downloading the accepted prompt.
      if (!offer || this.state.isUpdating) return;
      if (offer.updateMode === 'force-reinstall' && offer.installPackageUrl && offer.installPackageSignature) {
        await this.forcedReinstall(offer);
      } else {
        await this.acceptPrompt(offer);
      }
    });

  private async acceptPrompt(offer: UpdateOffer): Promise<void> {
    this.deps.trackEvent('Desktop Update Now Clicked', { source: 'update_prompt', action: 'prompt' });
    await this.logUpdateCheck(
      'info',
      `[useUpdate] User clicked "Update Now" — invoking accept_prompt_update for v${offer.version}`,
    );
    this.set({ isUpdating: true, error: null, isUpdateComplete: false, downloadProgress: noProgress() });
    const currentVersion = await this.getAppVersion();
    this.pushUpdateStatus({
      phase: 'downloading',
      currentVersion,
      newVersion: offer.version,
      updateMode: 'prompt',
      notes: offer.notes,
      progress: noProgress(),
    });
    try {
      await this.deps.invoke('accept_prompt_update');
    } catch (e) {
      const text = errorText(e);
      console.error('Failed to accept prompt update:', e);
      await this.logUpdateCheck('error', `[useUpdate] accept_prompt_update failed: ${text}`);
      this.set({ error: text, isUpdating: false, isUpdateComplete: false });
      this.pushUpdateStatus({ phase: 'error', currentVersion, newVersion: offer.version, updateMode: 'prompt', error: text });
    }
  }

  private async forcedReinstall(offer: UpdateOffer): Promise<void> {
    const url = offer.installPackageUrl as string;
    const signature = offer.installPackageSignature as string;
    this.deps.trackEvent('Desktop Update Now Clicked', { source: 'update_prompt', action: 'force_reinstall' });
    await this.logUpdateCheck('info', `[useUpdate] User clicked "Update Now" — starting manual reinstall for v${offer.version}`);
    await this.logUpdateCheck(
      'info',
      `[update-telemetry] ${JSON.stringify({ event: 'update_force_reinstall_accepted', version: offer.version })}`,
    );
    const currentVersion = await this.getAppVersion();
    await this.logUpdateCheck('info', `[useUpdate] Starting major update: downloading target install package from ${url}`);
    const base = {
      currentVersion,
      newVersion: offer.version,
      updateMode: 'force-reinstall',
      notes: offer.notes,
    };
    this.set({ isDownloading: true, isVerifying: false, isInstalling: false, error: null, downloadProgress: noProgress() });
    this.pushUpdateStatus({ ...base, phase: 'downloading', progress: noProgress(), installPackageUrl: url, installPackageSignature: signature });
    try {
      const filePath = await this.downloadInstallerPackage(url, (p) => {
        this.set({ downloadProgress: p });
        if (progressRecordDue(p)) {
          this.pushUpdateStatus({ ...base, phase: 'downloading', progress: p, installPackageUrl: url, installPackageSignature: signature });
        }
      });
      this.set({ isDownloading: false, isVerifying: true });
      this.pushUpdateStatus({ ...base, phase: 'verifying' });
      const verified = await this.deps.invoke<boolean>('verify_signature', { filePath, signature });
      if (verified !== true) throw new Error(VERIFY_FAILED_TEXT);
      this.set({ isVerifying: false, isInstalling: true });
      this.pushUpdateStatus({ ...base, phase: 'installing' });
      // The back end starts only a copy whose signature names a version above the running one.
      await this.deps.invoke('open_installer', { filePath, signature });
    } catch (e) {
      const text = errorText(e);
      console.error('Manual reinstall failed:', e);
      await this.logUpdateCheck('error', `[useUpdate] Manual reinstall failed: ${text}`);
      this.set({ error: text, isDownloading: false, isVerifying: false, isInstalling: false });
      this.pushUpdateStatus({ currentVersion, newVersion: offer.version, updateMode: 'force-reinstall', phase: 'error', error: text });
    }
  }

  private async downloadInstallerPackage(url: string, onProgress: (p: ProgressRecord) => void): Promise<string> {
    let off: (() => void) | null = null;
    try {
      const fileName = installerFileName(url);
      off = await this.deps.listen<{ percentage: number; downloaded_bytes: number; total_bytes: number | null }>(
        'download-progress',
        (e) =>
          onProgress({
            percentage: e.payload.percentage,
            downloadedBytes: e.payload.downloaded_bytes,
            totalBytes: e.payload.total_bytes ?? null,
          }),
      );
      const path = await this.deps.invoke<string>('download_file_stream', { url, fileName });
      onProgress({ percentage: 100, downloadedBytes: 0, totalBytes: null });
      return path;
    } catch (e) {
      throw new Error(`Download failed: ${errorText(e)}`);
    } finally {
      off?.();
    }
  }

  handleUpdateLater = async (): Promise<void> => {
    const offer = this.state.updateCheck;
    this.deps.trackEvent('Desktop Update Later Clicked', { source: 'update_prompt', action: offer?.updateMode ?? 'unknown' });
    const shown = offer?.version ? offer.version : 'unknown';
    await this.logUpdateCheck('info', `[useUpdate] User clicked "Later" — dismissing update v${shown} for this session`);
    const event = offer?.updateMode === 'force-reinstall' ? 'update_force_reinstall_dismissed' : 'update_prompt_dismissed';
    await this.logUpdateCheck('info', `[update-telemetry] ${JSON.stringify({ event, version: shown })}`);
    if (offer?.version) this.deps.storage?.setItem(DISMISSED_KEY, offer.version);
    // Closing a failed flow ends its failure too, so the next offer does not open on an old error.
    this.set({ updateCheck: null, isUpdating: false, isUpdateComplete: false, error: null });
    const currentVersion = await this.getAppVersion();
    this.pushUpdateStatus({ phase: 'dismissed', currentVersion, newVersion: offer?.version, updateMode: offer?.updateMode });
  };

  handleRestart = (): Promise<void> =>
    this.guarded(async () => {
      this.deps.trackEvent('Desktop Update Restart Clicked', { source: 'update_prompt' });
      try {
        await this.deps.invoke('pre_relaunch_cleanup');
      } catch (e) {
        console.error('Pre-relaunch cleanup failed (non-fatal):', e);
      }
      try {
        await this.deps.relaunch();
      } catch (e) {
        console.error('Failed to restart:', e);
        this.deps.reload();
      }
    });

  handleUpdateCheck = async (): Promise<void> => {
    await this.logUpdateCheck('info', '[useUpdate] handleUpdateCheck does nothing: the back end runs the update checks');
  };
}
