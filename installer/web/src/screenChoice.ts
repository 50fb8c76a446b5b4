// Which screen fills the main area, the side rail's step rows and subtitle, and the close guard: recomputed
// from the root view's state on every change, never stored.
import type { RootState } from './model';

export type ScreenId =
  | 'needs_admin' | 'uninstall_confirm' | 'welcome' | 'uninstalling' | 'uninstalled' | 'success' | 'reboot'
  | 'blocked' | 'error' | 'diagnosing' | 'repairing' | 'installing';

export type StepState = 'pending' | 'active' | 'done' | 'error';

export interface StepRow {
  key: string;
  label: string;
  state: StepState;
}

type Inputs = Pick<RootState, 'status' | 'progress' | 'needsAdmin' | 'begun' | 'uninstallConfirmed' | 'showDownloadStep'>;

export function uninstallMode(s: Pick<RootState, 'status'>): boolean {
  return s.status?.uninstall === true;
}

export function chooseScreen(s: Inputs): ScreenId {
  const status = s.status;
  if (s.needsAdmin) return 'needs_admin';
  if (uninstallMode(s) && !s.uninstallConfirmed) return 'uninstall_confirm';
  if (status?.wizard === true && status.resume !== true && !s.begun) return 'welcome';
  const p = s.progress;
  const stage = p.stage ?? '';
  const phase = p.phase ?? '';
  if (stage === 'uninstalling') return p.done === true ? 'uninstalled' : 'uninstalling';
  if (p.done === true) return 'success';
  if (p.reboot_required === true || stage === 'reboot') return 'reboot';
  if (stage === 'blocked') return 'blocked';
  if (stage === 'error' || phase === 'error') return 'error';
  if (stage === 'diagnosing' || stage === 'preflight') return 'diagnosing';
  if (stage === 'repairing' || p.repairing === true) return 'repairing';
  return 'installing';
}

const SETUP_ORDER = ['legacy', 'download', 'wsl', 'master', 'finish'];
const UNINSTALL_ORDER = ['confirm', 'remove', 'finish'];

const SETUP_PHASE_STEP = new Map<string, string>(Object.entries({
  remove_legacy_installs: 'legacy',
  download_image: 'download',
  enable_wsl: 'wsl',
  install_wsl: 'wsl',
  set_wsl2_default: 'wsl',
  install_master: 'master',
  finish_markers: 'finish',
  finish: 'finish',
}));

const UNINSTALL_PHASE_STEP = new Map<string, string>(Object.entries({
  uninstall_stop_app: 'remove',
  uninstall_run_nsis: 'remove',
  uninstall_verify: 'finish',
}));

export function currentStep(s: Inputs, screen: ScreenId): string | null {
  const phase = s.progress.phase ?? '';
  if (uninstallMode(s)) {
    if (screen === 'uninstall_confirm') return 'confirm';
    return UNINSTALL_PHASE_STEP.get(phase) ?? null;
  }
  if (screen === 'reboot') return 'wsl';
  return SETUP_PHASE_STEP.get(phase) ?? null;
}

function rowState(key: string, order: string[], current: string | null, screen: ScreenId, finished: ScreenId): StepState {
  if (screen === finished) return 'done';
  if ((screen === 'error' || screen === 'blocked') && key === current) return 'error';
  const at = current === null ? -1 : order.indexOf(current);
  if (at > order.indexOf(key)) return 'done';
  if (key === current) return 'active';
  return 'pending';
}

export function stepRows(s: Inputs, screen: ScreenId): StepRow[] {
  const current = currentStep(s, screen);
  const uninstall = uninstallMode(s);
  const shown: [string, string][] = uninstall
    ? [['confirm', 'Confirm'], ['remove', 'Remove Varnex Desktop'], ['finish', 'Finish']]
    : [
        ...(s.showDownloadStep ? ([['download', 'Download VM image']] as [string, string][]) : []),
        ['wsl', 'Enable Virtualization'],
        ['master', 'Install Varnex Desktop'],
        ['finish', 'Finish'],
      ];
  const order = uninstall ? UNINSTALL_ORDER : SETUP_ORDER;
  const finished: ScreenId = uninstall ? 'uninstalled' : 'success';
  return shown.map(([key, label]) => ({ key, label, state: rowState(key, order, current, screen, finished) }));
}

export function subtitle(s: Pick<RootState, 'status'>): string {
  if (uninstallMode(s)) return 'Uninstalling · administrator';
  if (s.status?.repair) return 'Repairing installation · administrator';
  if (s.status?.resume) return 'Resuming setup · administrator';
  return 'Machine-wide setup · administrator';
}

// While the run changes the system the page offers no close; the back end refuses one anyway.
export function closeDisabled(s: Inputs, screen: ScreenId): boolean {
  if (uninstallMode(s)) return screen === 'uninstalling';
  const st = s.status;
  const launchedForSetup = !!st && (st.stage1 || st.resume || st.repair);
  return launchedForSetup && (screen === 'installing' || screen === 'repairing') && s.progress.phase !== 'download_image';
}

export function isRepairing(s: Pick<RootState, 'status' | 'progress'>): boolean {
  return s.status?.repair === true || s.progress.repairing === true;
}
