// The error screen for each guidance rule in headless Chromium against a scripted bridge: title, steps, which
// buttons, the mail link, the reference code and the copied log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { status, supportEmail, useScreens } from './harness.mjs';

const { openPage } = useScreens();

const rules = [
  ['disk', { phase: 'download_image', error_class: 'user_fixable', message: 'Not enough disk space to download the VM image: 2 GB free' },
    'Not enough disk space', true],
  ['admin', { phase: 'install_master', error_class: 'fatal', message: 'CreateFile failed: Access is denied. (os error 5)' },
    'Varnex needs administrator permission', false],
  ['features', { phase: 'enable_wsl', error_class: 'fatal', message: 'dism.exe exited with code 87' },
    "Windows couldn't turn on the features Varnex needs", true],
  ['image-missing', { phase: 'download_image', error_class: 'fatal', message: 'image download failed: server returned HTTP 404' },
    "The Varnex VM image couldn't be found", false],
  ['image-damaged', { phase: 'download_image', error_class: 'retryable',
    message: 'The Varnex VM image finished downloading but did not pass its integrity check, so it was not usable.' },
    'The downloaded image was damaged', true],
  ['download', { phase: 'download_image', error_class: 'retryable', message: 'connection reset by peer' },
    "Varnex couldn't download the VM image", true],
  ['master', { phase: 'install_master', error_class: 'fatal', message: 'msiexec exited with 1603' },
    "Varnex Desktop couldn't be installed", true],
  ['legacy', { phase: 'remove_legacy_installs', error_class: 'fatal', message: 'the old uninstaller exited with 2' },
    "An older version of Varnex couldn't be removed", true],
  ['interrupted', { phase: 'finish_markers', error_class: 'retryable', message: 'writing the markers failed' },
    'Something interrupted setup', true],
  ['generic', { phase: 'finish_markers', error_class: 'fatal', message: 'the machine did not converge' },
    "Setup couldn't be completed", false],
];

for (const [name, failure, title, retry] of rules) {
  test(`error: ${name}`, async () => {
    const p = await openPage({ setup_status: status() });
    const record = { stage: 'error', percent: 0, overall_percent: 0, done: false, reboot_required: false, correlation_id: 'c0ffee-42', ...failure };
    await p.emit(record);
    await p.page.getByRole('heading', { name: title }).waitFor();
    const footer = p.page.locator('[data-footer="error"]');
    assert.equal(await footer.getByRole('button', { name: 'Try again' }).count(), retry ? 1 : 0);
    const support = footer.getByRole('button', { name: 'Contact support' });
    assert.match(await support.getAttribute('class'), retry ? /\boutline\b/ : /\bdefault\b/);
    const body = `Correlation id: c0ffee-42\nPhase: ${failure.phase}\nMessage: ${failure.message}`;
    assert.equal(await footer.locator('a').getAttribute('href'),
      `mailto:${supportEmail}?subject=Varnex%20Desktop%20setup%20failed&body=${encodeURIComponent(body)}`);
    assert.equal(await footer.locator('a').getAttribute('target'), null);
    assert.equal(await p.page.locator('[data-correlation-id]').innerText(), 'c0ffee-42');
    assert.ok(await p.page.locator('[data-error-steps] li').count() >= 2);
    // The details panel is open with the technical message first.
    assert.equal(await p.page.locator('[data-technical-detail]').innerText(), `Technical details: ${failure.message}`);
    await p.shot(`error-${name}`);
    await p.done();
  });
}

test('error: Copy log copies "Error: ", the message, a blank line and the log; a click selects the reference code', async () => {
  const p = await openPage({ setup_status: status({ last_error: { class: 'fatal', phase: 'install_master', message: 'earlier' } }) });
  await p.emit({ phase: 'install_master', stage: 'error', error_class: 'fatal', message: 'msiexec exited with 1603', correlation_id: 'abc-1',
    percent: 0, overall_percent: 0 });
  await p.page.getByRole('heading', { name: "Varnex Desktop couldn't be installed" }).waitFor();
  await p.page.getByTitle('Copy log to clipboard').click();
  await p.page.getByText('Copied').waitFor();
  assert.equal(await p.page.evaluate(() => window.__clipboard), [
    'Error: msiexec exited with 1603', '',
    'previous run error [fatal] (install_master): earlier',
    'ui ready -> driver started',
    '[error] 0% msiexec exited with 1603 (cannot continue)',
  ].join('\n'));
  await p.page.getByText('Copy log', { exact: true }).waitFor({ timeout: 10000 });
  await p.page.locator('[data-correlation-id]').click();
  assert.equal(await p.page.evaluate(() => String(window.getSelection())), 'abc-1');
  await p.done();
});

test('error: a record without a reference shows no reference line and mails "n/a"; Try again reruns and refreshes the log', async () => {
  const p = await openPage({ setup_status: status(), retry_stage1: { deferred: true }, get_diag_log: ['[t] [c] back end line'] });
  await p.emit({ phase: 'download_image', stage: 'error', error_class: 'retryable', message: 'connection reset' });
  await p.page.getByRole('heading', { name: "Varnex couldn't download the VM image" }).waitFor();
  assert.equal(await p.page.getByText('Reference code:').count(), 0);
  assert.match(await p.page.locator('[data-footer="error"] a').getAttribute('href'), /body=Correlation%20id%3A%20n%2Fa%0A/);
  await p.page.getByRole('button', { name: 'Try again' }).click();
  await p.page.getByRole('heading', { name: 'Checking your system' }).waitFor();
  assert.equal(await p.page.locator('[data-status-line]').innerText(), 'Rechecking your system…');
  // A late error record of the earlier run brings the error screen back while the retry still runs.
  await p.emit({ phase: 'download_image', stage: 'error', error_class: 'retryable', message: 'late failure' });
  await p.page.getByText('Retrying…').waitFor();
  assert.equal(await p.page.getByRole('button', { name: 'Close', exact: true }).last().isDisabled(), true);
  await p.page.evaluate(() => window.__settle('retry_stage1', null));
  await p.page.getByRole('button', { name: 'Try again' }).waitFor();
  assert.deepEqual(await p.page.locator('.details-line').allInnerTexts(), ['[t] [c] back end line']);
  await p.done();
});

test('a failing ready call shows the fatal guidance with the error text', async () => {
  const p = await openPage({ setup_status: status(), stage1_ui_ready: { error: 'the driver could not start' } });
  await p.page.getByRole('heading', { name: "Setup couldn't be completed" }).waitFor();
  assert.equal(await p.page.getByRole('button', { name: 'Try again' }).count(), 0);
  assert.equal(await p.page.locator('[data-technical-detail]').innerText(), 'Technical details: the driver could not start');
  await p.shot('error-ready-failed');
  await p.done();
});
