// Plain guidance for a failed run, worked out from the failed record alone, and the support mail link that
// carries the failure's reference data.
import type { Progress } from './types';

export interface FailureGuidance {
  title: string;
  summary: string;
  // What went wrong, in plain words, from the failing step's own text.
  cause: string;
  steps: string[];
  technical: string;
  retryWorthwhile: boolean;
}

const KEEPS_HAPPENING = 'If it keeps happening, send us the log using Contact support.';

const has = (text: string, words: string[]) => words.some((w) => text.includes(w));

const PACKAGE = 'The Varnex Desktop installation package';

// Why a download failed, from the downloader's text, as the end of a sentence.
function downloadReason(reason: string): string {
  const http = /server returned HTTP (\d{3})/i.exec(reason);
  if (http) {
    const code = Number(http[1]);
    if (code === 404 || code === 410) return `the server doesn't have the file (HTTP ${code})`;
    if (code === 401 || code === 403) return `the server refused to hand it out (HTTP ${code})`;
    if (code >= 500) return `the server had a problem (HTTP ${code})`;
    return `the server answered HTTP ${code}`;
  }
  const request = /^request error: (.*)$/is.exec(reason);
  if (request) return `the server couldn't be reached (${request[1]})`;
  const body = /^read body: (.*)$/is.exec(reason);
  if (body) return `the connection broke off (${body[1]})`;
  if (/^incomplete download/i.test(reason)) return 'the connection ended before the whole file arrived';
  return reason;
}

const sentence = (text: string) => {
  const t = text.trim();
  if (t === '') return '';
  const first = t[0].toUpperCase() + t.slice(1);
  return /[.!?…]$/.test(first) ? first : `${first}.`;
};

// The failing step's text in plain words: known failures by their own wording, anything else as it stands.
export function plainCause(message: string): string {
  const m = message.trim();
  let x: RegExpExecArray | null;
  if (/^master installer not found/i.test(m)) return `${PACKAGE} was not found next to the installer.`;
  if (/master installer signature is required/i.test(m)) return `${PACKAGE} was refused: it is not signed.`;
  if (/master installer signature verification failed/i.test(m))
    return `${PACKAGE} was refused: its signature is not valid for this version.`;
  if (/not a valid PE payload/i.test(m)) return `${PACKAGE} was refused: it is damaged and is not a program Windows can run.`;
  if ((x = /^failed to launch master installer: (.*)$/is.exec(m))) return sentence(`${PACKAGE} couldn't be started: ${x[1]}`);
  if ((x = /^master installer failed with exit code (-?\d+)/i.exec(m))) return `${PACKAGE} ran but stopped with error code ${x[1]}.`;
  if ((x = /^timed out after (\d+)s waiting for the master installer/i.exec(m)))
    return `${PACKAGE} didn't finish within ${Math.round(Number(x[1]) / 60)} minutes and was stopped.`;
  if ((x = /^image download failed after \d+ attempt\(s\): (.*)$/is.exec(m)))
    return sentence(`The VM image download failed because ${downloadReason(x[1])}`);
  if (/^the Varnex Desktop uninstaller was not found/i.test(m))
    return 'The Varnex Desktop uninstaller was not found: the app may already have been removed.';
  if ((x = /^uninstaller failed with exit code (-?\d+)/i.exec(m))) return `The Varnex Desktop uninstaller stopped with error code ${x[1]}.`;
  return sentence(m);
}

export function failureGuidance(p: Progress): FailureGuidance {
  const technical = p.message ?? '';
  const message = technical.toLowerCase();
  const phase = p.phase ?? '';
  const errorClass = p.error_class ? p.error_class : 'fatal';
  const cause = plainCause(technical);
  const g = (title: string, summary: string, steps: string[], retryWorthwhile: boolean): FailureGuidance =>
    ({ title, summary, cause, steps, technical, retryWorthwhile });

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
  // The package's own failures, whichever record carries them: missing and refused are not the package's doing.
  if (/^master installer not found/.test(message))
    return g('The Varnex Desktop package is missing', "Setup couldn't find the package that installs Varnex Desktop.", [
      'Download a fresh copy of the Varnex Desktop installer and run it again.',
      "Keep the installer's files together: don't move the installer away from the folder it came in.",
      KEEPS_HAPPENING,
    ], true);
  if (has(message, ['master installer signature', 'not a valid pe payload']))
    return g('The Varnex Desktop package was refused', "Setup checked the package that installs Varnex Desktop and refused to run it, because it couldn't be verified as genuine.", [
      'Download a fresh copy of the Varnex Desktop installer from the official site and run it again.',
      "Don't run a copy of the package that came from anywhere else.",
      KEEPS_HAPPENING,
    ], false);
  if (phase === 'install_master')
    return g("Varnex Desktop couldn't be installed", /^failed to launch master installer/.test(message)
      ? "The package that installs Varnex Desktop couldn't be started."
      : "The main application installer ran but didn't complete successfully.", [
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
