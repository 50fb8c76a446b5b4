// Plain guidance for a failed run, worked out from the failed record alone, and the support mail link that
// carries the failure's reference data.
import type { Progress } from './types';

export interface FailureGuidance {
  title: string;
  summary: string;
  steps: string[];
  technical: string;
  retryWorthwhile: boolean;
}

const KEEPS_HAPPENING = 'If it keeps happening, send us the log using Contact support.';

const has = (text: string, words: string[]) => words.some((w) => text.includes(w));

export function failureGuidance(p: Progress): FailureGuidance {
  const technical = p.message ?? '';
  const message = technical.toLowerCase();
  const phase = p.phase ?? '';
  const errorClass = p.error_class ? p.error_class : 'fatal';
  const g = (title: string, summary: string, steps: string[], retryWorthwhile: boolean): FailureGuidance =>
    ({ title, summary, steps, technical, retryWorthwhile });

  if (has(message, ['disk space', 'not enough space', '0x80070070']))
    return g('Not enough disk space', "There isn't enough free room on this drive to finish installing Varnex Desktop.", [
      'Free up space on your Windows drive, then try again.',
      'Emptying the Recycle Bin and clearing Downloads is usually the quickest win.',
      'Varnex needs several gigabytes for the virtual machine image.',
    ], true);
  if (has(message, ['not elevated', 'requires admin', 'access is denied', 'elevation']))
    return g('Varnex needs administrator permission', 'Setup has to change machine-wide Windows settings, which requires an administrator.', [
      'Close this window.',
      'Right-click the installer and choose "Run as administrator".',
      'If your machine is managed by an IT department, you may need their help.',
    ], false);
  if (['enable_wsl', 'install_wsl', 'set_wsl2_default'].includes(phase) || has(message, ['virtualization', 'hyper-v', 'bios']))
    return g("Windows couldn't turn on the features Varnex needs", 'Varnex runs on the Windows Subsystem for Linux, which needs virtualization enabled on this computer.', [
      'Restart your computer and try again — these features often need a reboot to finish switching on.',
      'Check that virtualization (sometimes called SVM, VT-x, or Intel Virtualization Technology) is enabled in your BIOS/UEFI settings.',
      'On a work computer, virtualization may be locked by IT policy.',
    ], true);
  if (phase === 'download_image') {
    if (has(message, ['http 404', 'http 403']))
      return g("The Varnex VM image couldn't be found", 'The download server no longer has the file this version of the installer is looking for.', [
        'Download a fresh copy of the Varnex Desktop installer and run it again.',
        "This isn't something retrying will fix.",
      ], false);
    if (has(message, ['integrity', 'did not pass', 'verification failed']))
      return g('The downloaded image was damaged', "The Varnex VM image downloaded, but it arrived incomplete or corrupted and couldn't be used.", [
        'Try again — the download restarts from where it left off.',
        "If you're on a VPN or a corporate network, disconnecting and retrying often helps, as some proxies alter large downloads.",
        KEEPS_HAPPENING,
      ], true);
    return g("Varnex couldn't download the VM image", "The download didn't finish. This is almost always a network problem rather than a problem with your computer.", [
      'Check your internet connection, then try again.',
      'Your progress is saved — the download resumes rather than starting over.',
      "If you're on a VPN or company network, a proxy or firewall may be blocking the download.",
    ], true);
  }
  if (phase === 'install_master')
    return g("Varnex Desktop couldn't be installed", "The main application installer ran but didn't complete successfully.", [
      'Close any running copy of Varnex Desktop and try again.',
      'Temporarily pausing antivirus software can help, as it sometimes blocks installers.',
      KEEPS_HAPPENING,
    ], true);
  if (phase === 'remove_legacy_installs')
    return g("An older version of Varnex couldn't be removed", "Setup found a previous installation of Varnex Desktop but wasn't able to uninstall it.", [
      'Close any running copy of Varnex Desktop and try again.',
      'You can also uninstall the old version from Windows Settings > Apps, then run this installer again.',
      KEEPS_HAPPENING,
    ], true);
  if (errorClass === 'retryable' || has(message, ['timeout', 'timed out', 'network']))
    return g('Something interrupted setup', 'Setup hit a temporary problem and stopped partway through.', [
      'Try again — interruptions like this usually clear on their own.',
      KEEPS_HAPPENING,
    ], true);
  return g("Setup couldn't be completed", "Something went wrong that Varnex wasn't able to fix automatically.", [
    'Try again — some problems clear on a second attempt.',
    'Restarting your computer and running the installer again resolves many issues.',
    KEEPS_HAPPENING,
  ], errorClass !== 'fatal');
}

// The support mail: subject and body travel as URI components, so no back-end text can add a header or a
// recipient to the message.
export function supportMailLink(supportEmail: string, p: Progress): string {
  const body = [
    `Correlation id: ${p.correlation_id ?? 'n/a'}`,
    `Phase: ${p.phase ?? ''}`,
    `Message: ${p.message ?? ''}`,
  ].join('\n');
  return `mailto:${supportEmail}?subject=${encodeURIComponent('Varnex Desktop setup failed')}&body=${encodeURIComponent(body)}`;
}
