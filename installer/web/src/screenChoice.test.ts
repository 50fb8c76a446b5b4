import { describe, expect, test } from 'vitest';
import { initialState, type RootState } from './model';
import { chooseScreen, closeDisabled, stepRows, subtitle } from './screenChoice';
import type { Progress, SetupStatus } from './types';

const status = (over: Partial<SetupStatus> = {}): SetupStatus => ({
  version: '3.0.17', is_elevated: true, stage1: true, resume: false, repair: false, wizard: false, uninstall: false, ...over,
});
const state = (over: Partial<RootState> = {}, progress?: Progress): RootState => ({
  ...initialState(), status: status(), ...over, ...(progress ? { progress } : {}),
});
const uninstall = status({ stage1: false, uninstall: true });

describe('screen choice', () => {
  test.each<[string, RootState, string]>([
    ['before the status: diagnosing', state({ status: null }), 'diagnosing'],
    ['administrator needed wins over everything', state({ needsAdmin: true, status: { ...uninstall, is_elevated: false } }), 'needs_admin'],
    ['uninstall not confirmed', state({ status: uninstall }, { stage: 'error', phase: 'error' }), 'uninstall_confirm'],
    ['wizard not begun', state({ status: status({ wizard: true }) }), 'welcome'],
    ['wizard begun', state({ status: status({ wizard: true }), begun: true }), 'diagnosing'],
    ['wizard resumed: no welcome', state({ status: status({ wizard: true, resume: true }) }), 'diagnosing'],
    ['uninstalling done: uninstalled, not success', state({ status: uninstall, uninstallConfirmed: true }, { stage: 'uninstalling', done: true }), 'uninstalled'],
    ['uninstalling', state({ status: uninstall, uninstallConfirmed: true }, { stage: 'uninstalling', done: false }), 'uninstalling'],
    ['a removal record in set-up mode shows removal', state({}, { stage: 'uninstalling' }), 'uninstalling'],
    ['done and reboot: success first', state({}, { stage: 'done', done: true, reboot_required: true }), 'success'],
    ['reboot by flag', state({}, { stage: 'installing', reboot_required: true }), 'reboot'],
    ['reboot by stage', state({}, { stage: 'reboot' }), 'reboot'],
    ['blocked', state({}, { stage: 'blocked', phase: 'preflight' }), 'blocked'],
    ['error by stage', state({}, { stage: 'error', phase: 'install_master' }), 'error'],
    ['error by phase', state({}, { stage: '', phase: 'error' }), 'error'],
    ['preflight stage', state({}, { stage: 'preflight' }), 'diagnosing'],
    ['repairing by stage', state({}, { stage: 'repairing', phase: 'enable_wsl' }), 'repairing'],
    ['repairing by flag', state({}, { stage: 'installing', repairing: true }), 'repairing'],
    ['anything else', state({}, {}), 'installing'],
  ])('%s', (_name, s, id) => expect(chooseScreen(s)).toBe(id));
});

const rows = (s: RootState) => stepRows(s, chooseScreen(s)).map((r) => `${r.key}:${r.state}`);

describe('step rows', () => {
  test.each<[string, RootState, string[]]>([
    ['before the status: three pending rows', state({ status: null }), ['wsl:pending', 'master:pending', 'finish:pending']],
    ['enable_wsl failed marks wsl as error, download done', state({ showDownloadStep: true }, { stage: 'error', phase: 'enable_wsl' }),
      ['download:done', 'wsl:error', 'master:pending', 'finish:pending']],
    ['a download record adds its row, active, first', state({ showDownloadStep: true }, { stage: 'installing', phase: 'download_image' }),
      ['download:active', 'wsl:pending', 'master:pending', 'finish:pending']],
    ['reboot: wsl active whatever the phase', state({}, { stage: 'reboot', reboot_required: true, phase: 'run_master_installer' }),
      ['wsl:active', 'master:pending', 'finish:pending']],
    ['success marks every row done', state({ showDownloadStep: true }, { stage: 'done', done: true, phase: 'diagnose' }),
      ['download:done', 'wsl:done', 'master:done', 'finish:done']],
    ['blocked in preflight: no error row', state({}, { stage: 'blocked', phase: 'preflight' }), ['wsl:pending', 'master:pending', 'finish:pending']],
    ['legacy removal: every row pending', state({}, { stage: 'installing', phase: 'remove_legacy_installs' }), ['wsl:pending', 'master:pending', 'finish:pending']],
    ['install_master active', state({}, { stage: 'installing', phase: 'install_master' }), ['wsl:done', 'master:active', 'finish:pending']],
    ['finish_markers', state({}, { stage: 'installing', phase: 'finish_markers' }), ['wsl:done', 'master:done', 'finish:active']],
    ['uninstall confirm', state({ status: uninstall }), ['confirm:active', 'remove:pending', 'finish:pending']],
    ['uninstall, not elevated: every row pending', state({ status: { ...uninstall, is_elevated: false }, needsAdmin: true }),
      ['confirm:pending', 'remove:pending', 'finish:pending']],
    ['removing', state({ status: uninstall, uninstallConfirmed: true }, { stage: 'uninstalling', phase: 'uninstall_run_nsis' }),
      ['confirm:done', 'remove:active', 'finish:pending']],
    ['removal failed', state({ status: uninstall, uninstallConfirmed: true }, { stage: 'error', phase: 'uninstall_run_nsis' }),
      ['confirm:done', 'remove:error', 'finish:pending']],
    ['verifying', state({ status: uninstall, uninstallConfirmed: true }, { stage: 'uninstalling', phase: 'uninstall_verify' }),
      ['confirm:done', 'remove:done', 'finish:active']],
    ['removed', state({ status: uninstall, uninstallConfirmed: true }, { stage: 'uninstalling', phase: 'uninstall_verify', done: true }),
      ['confirm:done', 'remove:done', 'finish:done']],
  ])('%s', (_name, s, expected) => expect(rows(s)).toEqual(expected));

  test('labels in order', () => {
    expect(stepRows(state({ showDownloadStep: true }), 'installing').map((r) => r.label))
      .toEqual(['Download VM image', 'Enable Virtualization', 'Install Varnex Desktop', 'Finish']);
    expect(stepRows(state({ status: uninstall }), 'uninstall_confirm').map((r) => r.label))
      .toEqual(['Confirm', 'Remove Varnex Desktop', 'Finish']);
  });
});

describe('subtitle', () => {
  test.each<[SetupStatus | null, string]>([
    [null, 'Machine-wide setup · administrator'],
    [status({ uninstall: true, repair: true }), 'Uninstalling · administrator'],
    [status({ repair: true, resume: true }), 'Repairing installation · administrator'],
    [status({ resume: true }), 'Resuming setup · administrator'],
    [status({ is_elevated: false }), 'Machine-wide setup · administrator'],
  ])('%j', (st, text) => expect(subtitle({ status: st })).toBe(text));
});

describe('close guard', () => {
  const guard = (s: RootState) => closeDisabled(s, chooseScreen(s));
  test.each<[string, RootState, boolean]>([
    ['before the status', state({ status: null }, { stage: 'installing', phase: 'enable_wsl' }), false],
    ['set-up, enable_wsl', state({}, { stage: 'installing', phase: 'enable_wsl' }), true],
    ['repair, install_master', state({ status: status({ stage1: false, repair: true }) }, { stage: 'repairing', phase: 'install_master' }), true],
    ['resume, finish_markers', state({ status: status({ stage1: false, resume: true }) }, { stage: 'installing', phase: 'finish_markers' }), true],
    ['set-up, download', state({}, { stage: 'installing', phase: 'download_image' }), false],
    ['set-up, diagnosing', state({}, { stage: 'diagnosing', phase: 'diagnose' }), false],
    ['set-up, reboot', state({}, { stage: 'reboot', phase: 'install_wsl', reboot_required: true }), false],
    ['set-up, error', state({}, { stage: 'error', phase: 'enable_wsl' }), false],
    ['set-up, success', state({}, { stage: 'done', phase: 'finish', done: true }), false],
    ['no set-up switch', state({ status: status({ stage1: false }) }, { stage: 'installing', phase: 'enable_wsl' }), false],
    ['uninstalling', state({ status: uninstall, uninstallConfirmed: true }, { stage: 'uninstalling', phase: 'uninstall_run_nsis' }), true],
    ['uninstall confirm', state({ status: uninstall }), false],
    ['uninstall error', state({ status: uninstall, uninstallConfirmed: true }, { stage: 'error', phase: 'uninstall_run_nsis' }), false],
    ['uninstalled', state({ status: uninstall, uninstallConfirmed: true }, { stage: 'uninstalling', done: true }), false],
  ])('%s: %s', (_name, s, disabled) => expect(guard(s)).toBe(disabled));
});
