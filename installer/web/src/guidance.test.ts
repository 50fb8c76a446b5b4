import { describe, expect, test } from 'vitest';
import { failureGuidance, supportMailLink } from './guidance';
import type { Progress } from './types';

const KEEPS = 'If it keeps happening, send us the log using Contact support.';

describe('failure guidance: the first matching rule decides', () => {
  test.each<[string, Progress, string, boolean]>([
    ['disk space in any phase', { phase: 'enable_wsl', message: 'Not enough disk space to download the VM image' }, 'Not enough disk space', true],
    ['disk full code', { phase: 'install_master', message: 'failed: 0x80070070' }, 'Not enough disk space', true],
    ['access denied beats the phase rule', { phase: 'install_master', message: 'Access is denied. (os error 5)' }, 'Varnex needs administrator permission', false],
    ['not elevated', { message: 'Process is NOT ELEVATED' }, 'Varnex needs administrator permission', false],
    ['enable_wsl phase', { phase: 'enable_wsl', message: 'dism exited with 87' }, "Windows couldn't turn on the features Varnex needs", true],
    ['set_wsl2_default phase', { phase: 'set_wsl2_default', message: 'x' }, "Windows couldn't turn on the features Varnex needs", true],
    ['bios inside a longer word', { phase: 'finish_markers', message: 'check the BIOSettings' }, "Windows couldn't turn on the features Varnex needs", true],
    ['hyper-v', { message: 'Hyper-V is off' }, "Windows couldn't turn on the features Varnex needs", true],
    ['download 404', { phase: 'download_image', message: 'image download failed: server returned HTTP 404' }, "The Varnex VM image couldn't be found", false],
    ['download 403', { phase: 'download_image', message: 'server returned http 403' }, "The Varnex VM image couldn't be found", false],
    ['download damaged', { phase: 'download_image', message: 'The Varnex VM image finished downloading but did not pass its integrity check, so it was not usable.' },
      'The downloaded image was damaged', true],
    ['download otherwise', { phase: 'download_image', message: 'connection reset' }, "Varnex couldn't download the VM image", true],
    ['install_master', { phase: 'install_master', message: 'exit 1603' }, "Varnex Desktop couldn't be installed", true],
    ['legacy removal', { phase: 'remove_legacy_installs', message: 'uninstaller exit 2' }, "An older version of Varnex couldn't be removed", true],
    ['retryable class', { phase: 'finish_markers', error_class: 'retryable', message: 'x' }, 'Something interrupted setup', true],
    ['timed out', { phase: 'finish_markers', error_class: 'fatal', message: 'the step timed out' }, 'Something interrupted setup', true],
    ['user_fixable, no keyword', { phase: 'finish_markers', error_class: 'user_fixable', message: 'x' }, "Setup couldn't be completed", true],
    ['no class counts as fatal', { phase: 'finish_markers', message: 'x' }, "Setup couldn't be completed", false],
    ['an empty class counts as fatal', { phase: 'finish_markers', error_class: '', message: 'x' }, "Setup couldn't be completed", false],
    ['nothing at all', {}, "Setup couldn't be completed", false],
  ])('%s', (_name, record, title, retry) => {
    const g = failureGuidance(record);
    expect(g.title).toBe(title);
    expect(g.retryWorthwhile).toBe(retry);
    expect(g.technical).toBe(record.message ?? '');
  });

  test('steps of the damaged download end with the shared closing step', () => {
    const g = failureGuidance({ phase: 'download_image', message: 'verification failed' });
    expect(g.steps).toEqual([
      'Try again — the download restarts from where it left off.',
      "If you're on a VPN or a corporate network, disconnecting and retrying often helps, as some proxies alter large downloads.",
      KEEPS,
    ]);
    expect(g.summary).toBe("The Varnex VM image downloaded, but it arrived incomplete or corrupted and couldn't be used.");
  });

  test('administrator steps', () => {
    expect(failureGuidance({ message: 'requires admin' }).steps).toEqual([
      'Close this window.',
      'Right-click the installer and choose "Run as administrator".',
      'If your machine is managed by an IT department, you may need their help.',
    ]);
  });
});

const NOT_FOUND = 'master installer not found: expected exact target Varnex Desktop_3.0.17_x64-setup.exe beside the bootstrapper or in deterministic dev build roots';

describe('every failure names its cause in plain words', () => {
  test.each<[string, Progress, string, string, boolean]>([
    ['a missing package is not blamed on the package or on antivirus', { phase: 'install_master', error_class: 'fatal', message: NOT_FOUND },
      'The Varnex Desktop package is missing', 'The Varnex Desktop installation package was not found next to the installer.', true],
    ['a refused signature', { phase: 'install_master', error_class: 'fatal',
      message: 'master installer signature verification failed: C:\\Users\\ana\\Downloads\\Varnex Desktop_3.0.17_x64-setup.exe' },
    'The Varnex Desktop package was refused', 'The Varnex Desktop installation package was refused: its signature is not valid for this version.', false],
    ['an unsigned package', { phase: 'install_master', message: 'master installer signature is required in release builds: C:\\x.exe' },
      'The Varnex Desktop package was refused', 'The Varnex Desktop installation package was refused: it is not signed.', false],
    ['a package that is no program', { phase: 'install_master', message: 'target master installer is not a valid PE payload: C:\\x.exe' },
      'The Varnex Desktop package was refused', 'The Varnex Desktop installation package was refused: it is damaged and is not a program Windows can run.', false],
    ['a package that cannot start', { phase: 'install_master', message: 'failed to launch master installer: Permission denied' },
      "Varnex Desktop couldn't be installed", "The Varnex Desktop installation package couldn't be started: Permission denied.", true],
    ['a package that fails', { phase: 'install_master', message: 'master installer failed with exit code 1603' },
      "Varnex Desktop couldn't be installed", 'The Varnex Desktop installation package ran but stopped with error code 1603.', true],
    ['a package that hangs', { phase: 'install_master', error_class: 'retryable', message: 'timed out after 600s waiting for the master installer to finish' },
      "Varnex Desktop couldn't be installed", "The Varnex Desktop installation package didn't finish within 10 minutes and was stopped.", true],
    ['a server error', { phase: 'download_image', message: 'image download failed after 5 attempt(s): server returned HTTP 503' },
      "Varnex couldn't download the VM image", 'The VM image download failed because the server had a problem (HTTP 503).', true],
    ['a missing image', { phase: 'download_image', message: 'image download failed after 1 attempt(s): server returned HTTP 404' },
      "The Varnex VM image couldn't be found", "The VM image download failed because the server doesn't have the file (HTTP 404).", false],
    ['an unreachable server', { phase: 'download_image', message: "image download failed after 5 attempt(s): request error: Couldn't connect to server" },
      "Varnex couldn't download the VM image", "The VM image download failed because the server couldn't be reached (Couldn't connect to server).", true],
    ['a broken connection', { phase: 'download_image', message: 'image download failed after 5 attempt(s): incomplete download: 10 of 99 bytes; will resume' },
      "Varnex couldn't download the VM image", 'The VM image download failed because the connection ended before the whole file arrived.', true],
    ['a missing uninstaller', { phase: 'uninstall_run_nsis', error_class: 'fatal',
      message: 'the Varnex Desktop uninstaller was not found; the installation may already be removed' },
    "Setup couldn't be completed", 'The Varnex Desktop uninstaller was not found: the app may already have been removed.', false],
    ['anything else as it stands', { phase: 'enable_wsl', message: 'dism enable WSL failed: exit 87' },
      "Windows couldn't turn on the features Varnex needs", 'Dism enable WSL failed: exit 87.', true],
    ['no message, no cause', {}, "Setup couldn't be completed", '', false],
  ])('%s', (_name, record, title, cause, retry) => {
    const g = failureGuidance(record);
    expect(g.title).toBe(title);
    expect(g.cause).toBe(cause);
    expect(g.retryWorthwhile).toBe(retry);
  });

  test('a missing package gets no advice about antivirus or a package that ran', () => {
    const g = failureGuidance({ phase: 'install_master', error_class: 'fatal', message: NOT_FOUND });
    expect(g.summary).toBe("Setup couldn't find the package that installs Varnex Desktop.");
    expect(g.steps.join(' ')).not.toMatch(/antivirus/i);
  });
});

describe('support mail link', () => {
  test('subject and body are URI components', () => {
    const link = supportMailLink('help@example.com', { correlation_id: 'c-1', phase: 'install_master', message: 'exit 1603 & more' });
    expect(link).toBe('mailto:help@example.com?subject=Varnex%20Desktop%20setup%20failed&body='
      + 'Correlation%20id%3A%20c-1%0APhase%3A%20install_master%0AMessage%3A%20exit%201603%20%26%20more');
  });

  test.each<[string, Progress, string]>([
    ['no correlation id: n/a', { phase: 'error', message: 'm' }, 'Correlation id: n/a\nPhase: error\nMessage: m'],
    ['an empty id stays empty', { correlation_id: '', phase: '', message: '' }, 'Correlation id: \nPhase: \nMessage: '],
    ['a hostile message cannot add headers', { correlation_id: 'c', phase: 'p', message: 'x\r\n&cc=evil@example.com?bcc=a' },
      'Correlation id: c\nPhase: p\nMessage: x\r\n&cc=evil@example.com?bcc=a'],
  ])('%s', (_name, record, body) => {
    const url = new URL(supportMailLink('help@example.com', record));
    expect([...url.searchParams.keys()]).toEqual(['subject', 'body']);
    expect(url.searchParams.get('body')).toBe(body);
    expect(url.searchParams.get('subject')).toBe('Varnex Desktop setup failed');
  });
});
