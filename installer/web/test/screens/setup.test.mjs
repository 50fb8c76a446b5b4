// The set-up screens in headless Chromium against a scripted bridge: what a person sees for each record, what
// the page asked of the back end, and a screenshot each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { privacyPolicyUrl, screenId, status, stepStates, useScreens } from './harness.mjs';

const { openPage } = useScreens();
const text = (page, sel) => page.locator(sel).first().innerText();
const health = (imageStatus) => ({ wsl_enabled: false, vmp_enabled: false, wsl2_default: false, master_ok: false,
  image_asset_present: false, image_health: { status: imageStatus }, markers_ok: false });

test('before the status arrives: checking, three pending rows, no badge, no version, close enabled', async () => {
  const p = await openPage({ setup_status: { pending: true } });
  await p.page.getByRole('heading', { name: 'Checking your system' }).waitFor();
  assert.equal(await text(p.page, '[data-status-line]'), 'Preparing…');
  assert.deepEqual(await stepStates(p.page), ['wsl:pending', 'master:pending', 'finish:pending']);
  assert.equal(await p.page.getByText('Machine-wide setup · administrator').count(), 1);
  assert.equal(await p.page.locator('.admin-pill').count(), 0);
  assert.equal(await p.page.locator('.rail-footer').innerText(), '');
  assert.equal(await p.page.getByRole('button', { name: 'Close', exact: true }).isEnabled(), true);
  assert.equal(await p.page.locator('[data-percent]').count(), 0, 'an indeterminate block shows no percent');
  // The drag strip: empty, across the window's full width, 36 px high, under the window controls.
  assert.deepEqual(await p.page.locator('[data-varnex-drag-region]').evaluate((el) => {
    const r = el.getBoundingClientRect();
    return [r.top, r.width, r.height, el.childElementCount];
  }), [0, 900, 36, 0]);
  assert.ok(await p.page.evaluate(() => document.elementFromPoint(876, 24).closest('.window-controls') !== null));
  await p.done();
});

test('needs_admin: not elevated with the set-up switch; the ready call is still made; records change the rail only', async () => {
  const p = await openPage({ setup_status: status({ is_elevated: false }) });
  await p.page.getByRole('heading', { name: 'Administrator required' }).waitFor();
  await p.emit({ phase: 'enable_wsl', stage: 'installing', message: 'Enabling WSL', percent: 10, overall_percent: 33 });
  await p.page.locator('[data-step="wsl"][data-step-state="active"]').waitFor();
  assert.equal(await screenId(p.page), 'needs_admin');
  assert.ok((await p.calls()).some((c) => c.cmd === 'stage1_ui_ready'));
  await p.shot('needs_admin');
  await p.page.locator('[data-footer="needs_admin"]').getByRole('button', { name: 'Close' }).click();
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:window|close'));
  await p.done();
});

test('welcome: Next waits for the licence box, is busy while stage1_begin runs, and the policy link opens the address', async () => {
  const p = await openPage({ setup_status: status({ wizard: true }), stage1_begin: { deferred: true } });
  await p.page.getByRole('heading', { name: 'Welcome to Varnex Desktop' }).waitFor();
  assert.equal(await p.page.getByText('Version 3.0.17 · Set up Varnex Desktop.').count(), 1);
  const next = p.page.locator('[data-next-install]');
  assert.equal(await next.isDisabled(), true);
  const link = p.page.locator('[data-policy-link]');
  assert.equal(await link.innerText(), privacyPolicyUrl.replace(/^https?:\/\//, ''));
  await link.click();
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:opener|open_url'));
  assert.deepEqual((await p.calls()).find((c) => c.cmd === 'plugin:opener|open_url').args, { url: privacyPolicyUrl });
  await p.page.locator('[data-accept-license]').check();
  assert.equal(await next.isEnabled(), true);
  await p.shot('welcome');
  await next.click();
  // Begun: the checking screen comes at once, while stage1_begin is still answering.
  await p.page.getByRole('heading', { name: 'Checking your system' }).waitFor();
  assert.equal(await text(p.page, '[data-status-line]'), 'Checking your system…');
  await p.page.evaluate(() => window.__settle('stage1_begin', null));
  await p.page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'stage1_begin').length === 1);
  await p.done();
});

test('diagnosing: the message without a percent', async () => {
  const p = await openPage({ setup_status: status() });
  await p.emit({ phase: 'diagnose', stage: 'diagnosing', message: 'Checking WSL features…', percent: 0, overall_percent: 0,
    component_health: health('too_small') });
  await p.page.getByText('Checking WSL features…').waitFor();
  assert.equal(await p.page.locator('[data-percent]').count(), 0);
  assert.deepEqual(await stepStates(p.page), ['download:pending', 'wsl:pending', 'master:pending', 'finish:pending'],
    'an unhealthy image adds the download row before any download record');
  await p.shot('diagnosing');
  await p.done();
});

test('installing: overall percent shown, close disabled while the system changes, markup in a message stays text', async () => {
  const p = await openPage({ setup_status: status() });
  await p.emit({ phase: 'enable_wsl', stage: 'installing', message: '<img src=x onerror=alert(1)>', percent: 80, overall_percent: 37 });
  await p.page.getByRole('heading', { name: 'Setting up Varnex Desktop' }).waitFor();
  assert.equal(await text(p.page, '[data-status-line]'), '<img src=x onerror=alert(1)>');
  assert.equal(await p.page.locator('img').count(), 1, 'only the logo is an image');
  assert.equal(await p.page.locator('.percent-text').innerText(), '37%');
  assert.equal(await p.page.locator('.bar[data-percent]').getAttribute('data-percent'), '37');
  const close = p.page.getByRole('button', { name: 'Close unavailable while setup is changing your system' });
  assert.equal(await close.getAttribute('title'), 'Setup is still changing your system');
  await close.click({ force: true });
  await p.page.locator('.details-toggle').click();
  await p.page.locator('.details-line').last().waitFor();
  assert.equal(await p.page.locator('.details-line').last().innerText(), '[installing] 37% <img src=x onerror=alert(1)>');
  assert.equal(await p.page.locator('.details-body img').count(), 0);
  assert.ok(!(await p.calls()).some((c) => c.cmd === 'plugin:window|close'), 'a disabled close does nothing');
  await p.shot('installing');
  // Minimise works whatever the guard says.
  await p.page.getByRole('button', { name: 'Minimize' }).click();
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:window|minimize'));
  await p.done();
});

test('installing with no figures yet: indeterminate, no percent', async () => {
  const p = await openPage({ setup_status: status() });
  await p.emit({ phase: 'install_master', stage: 'installing', message: 'Installing Varnex Desktop…', percent: 0, overall_percent: 0 });
  await p.page.getByText('Installing Varnex Desktop…').waitFor();
  assert.equal(await p.page.locator('[data-percent]').count(), 0);
  assert.equal(await p.page.locator('.bar-indeterminate').count(), 1);
  await p.done();
});

test('repairing: its own title and tile, launched for a repair', async () => {
  const p = await openPage({ setup_status: status({ stage1: false, repair: true }) });
  await p.emit({ phase: 'install_master', stage: 'repairing', message: 'Reinstalling Varnex Desktop', percent: 50, overall_percent: 66, repairing: true });
  await p.page.getByRole('heading', { name: 'Repairing your installation' }).waitFor();
  assert.equal(await p.page.getByText('Restoring the components that changed on your machine.').count(), 1);
  assert.equal(await p.page.getByText('Repairing installation · administrator').count(), 1);
  assert.deepEqual(await stepStates(p.page), ['wsl:done', 'master:active', 'finish:pending']);
  await p.shot('repairing');
  await p.done();
});

const download = (over) => ({ phase: 'download_image', stage: 'installing', percent: 0, overall_percent: 0, step_index: 0, step_total: 3, ...over });

test('download, fresh: percent of the step, figures, close enabled', async () => {
  const p = await openPage({ setup_status: status() });
  await p.emit(download({ message: 'Downloading Varnex VM image… 1.2 GB of 3.4 GB (35%)', percent: 35, overall_percent: 11,
    downloaded_bytes: 1288490188, total_bytes: 3650722201, bytes_per_sec: 2621440, eta_secs: 901 }));
  await p.page.getByRole('heading', { name: 'Downloading Varnex VM image' }).waitFor();
  await p.page.getByText('1.2 GB of 3.4 GB', { exact: true }).waitFor();
  assert.equal(await p.page.getByText('You can leave this window open.', { exact: true }).count(), 1);
  assert.equal(await p.page.locator('[data-download-stats]').innerText(),
    'DOWNLOADED\n1.2 GB of 3.4 GB\nSPEED\n2.5 MB/s\nTIME LEFT\nabout 15 min left');
  assert.equal(await p.page.locator('.percent-text').innerText(), '35%');
  assert.deepEqual(await stepStates(p.page), ['download:active', 'wsl:pending', 'master:pending', 'finish:pending']);
  assert.equal(await p.page.getByRole('button', { name: 'Close', exact: true }).count(), 1, 'downloading changes nothing: close works');
  await p.shot('download-fresh');
  await p.done();
});

test('download, resumed: the second record already counts bytes', async () => {
  const p = await openPage({ setup_status: status() });
  await p.emit(download({ message: 'Downloading Varnex VM image… 0 B', downloaded_bytes: 0, total_bytes: 3650722201 }));
  await p.emit(download({ message: 'Downloading Varnex VM image… 1.0 MB of 3.4 GB (0%)', downloaded_bytes: 1048576, total_bytes: 3650722201,
    bytes_per_sec: 0, eta_secs: 0 }));
  await p.page.getByText('Resuming where the previous download left off. You can leave this window open.').waitFor();
  assert.equal(await p.page.locator('[data-download-stats]').innerText(),
    'DOWNLOADED\n1.0 MB of 3.4 GB\nSPEED\n—\nTIME LEFT\nalmost done');
  await p.shot('download-resumed');
  await p.done();
});

test('download, no total: indeterminate, no percent, the amount alone', async () => {
  const p = await openPage({ setup_status: status() });
  await p.emit(download({ message: 'Downloading Varnex VM image… 500 B', downloaded_bytes: 500 }));
  await p.page.getByText('500 B', { exact: true }).waitFor();
  assert.equal(await p.page.locator('[data-percent]').count(), 0);
  assert.equal(await p.page.locator('.bar-indeterminate').count(), 1);
  assert.equal(await p.page.locator('[data-download-stats]').innerText(), 'DOWNLOADED\n500 B\nSPEED\n—\nTIME LEFT\n—');
  await p.shot('download-no-total');
  await p.done();
});

test('reboot: restart now asks the back end and stays busy; a failure logs and releases', async () => {
  const p = await openPage({ setup_status: status(), reboot_now: { error: 'shutdown refused' } });
  await p.emit({ phase: 'install_wsl', stage: 'reboot', reboot_required: true, message: 'Restart required', percent: 100, overall_percent: 33 });
  await p.page.getByRole('heading', { name: 'Restart to finish enabling virtualization' }).waitFor();
  assert.deepEqual(await stepStates(p.page), ['wsl:active', 'master:pending', 'finish:pending']);
  await p.shot('reboot');
  const restart = p.page.locator('[data-footer="reboot"]').getByRole('button').first();
  await restart.click();
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'reboot_now'));
  await p.page.getByRole('button', { name: 'Restart now' }).waitFor();
  await p.page.evaluate(() => { window.__answers.reboot_now = null; });
  await p.page.getByRole('button', { name: 'Restart now' }).click();
  await p.page.getByText('Restarting…').waitFor();
  assert.equal(await p.page.getByRole('button', { name: 'Restart later' }).isDisabled(), true);
  await p.done();
});

test('success in the wizard: counts down from 0:10, Open now until the box is cleared, and opens the program', async () => {
  const p = await openPage({ setup_status: status({ wizard: true, resume: true }) });
  await p.emit({ phase: 'finish', stage: 'done', done: true, message: 'Varnex Desktop is ready', percent: 100, overall_percent: 100 });
  await p.page.getByRole('heading', { name: 'Varnex Desktop is installed' }).waitFor();
  assert.match(await p.page.locator('[data-footer="done"]').innerText(), /Closing automatically in 0:(10|09)…/);
  assert.deepEqual(await stepStates(p.page), ['wsl:done', 'master:done', 'finish:done']);
  await p.shot('success-wizard');
  await p.page.locator('[data-open-app]').uncheck();
  await p.page.getByRole('button', { name: 'Close now' }).waitFor();
  await p.page.locator('[data-open-app]').check();
  await p.page.getByRole('button', { name: 'Open now' }).click();
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:window|close'));
  const sent = (await p.calls()).map((c) => c.cmd);
  assert.ok(sent.indexOf('launch_app') >= 0 && sent.indexOf('launch_app') < sent.indexOf('plugin:window|close'));
  await p.done();
});

test('success outside the wizard: no box, Close now, and the countdown closes the window by itself', async () => {
  const p = await openPage({ setup_status: status() });
  await p.emit({ phase: 'finish', stage: 'done', done: true, message: 'Varnex Desktop is ready', percent: 100, overall_percent: 100 });
  await p.page.getByRole('heading', { name: 'Varnex Desktop is installed' }).waitFor();
  assert.equal(await p.page.locator('[data-open-app]').count(), 0);
  assert.equal(await p.page.locator('[data-footer="done"] button').innerText(), 'Close now');
  assert.match(await p.page.locator('[data-footer="done"]').innerText(), /Closing automatically in 0:0[45]…/);
  await p.shot('success');
  await p.page.getByText('Closing automatically in 0:00…').waitFor({ timeout: 20000 });
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:window|close'));
  assert.ok(!(await p.calls()).some((c) => c.cmd === 'launch_app'));
  await p.done();
});

test('blocked: the preflight explanation, no error row, and Try again waits for the repeated run', async () => {
  const p = await openPage({ setup_status: status(), retry_stage1: { deferred: true }, get_diag_log: ['[t] [c] fresh line'] });
  await p.emit({ phase: 'preflight', stage: 'blocked', error_class: 'user_fixable',
    message: 'Not enough disk space to install. About 8 GB is required but only 2 GB is free. Please free up space and try again.' });
  await p.page.getByRole('heading', { name: "Can't continue yet" }).waitFor();
  assert.match(await p.page.locator('.alert [data-status-line]').innerText(), /^Not enough disk space to install/);
  assert.deepEqual(await stepStates(p.page), ['wsl:pending', 'master:pending', 'finish:pending']);
  await p.shot('blocked');
  await p.page.getByRole('button', { name: 'Try again' }).click();
  await p.page.getByRole('heading', { name: 'Checking your system' }).waitFor();
  await p.page.evaluate(() => window.__settle('retry_stage1', null));
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'get_diag_log'));
  // The back end's lines replaced the page's own; the next record adds its line to them.
  await p.emit({ phase: 'preflight', stage: 'blocked', error_class: 'user_fixable', message: 'still blocked', percent: 0, overall_percent: 0 });
  await p.page.getByText('Details (2)').waitFor();
  await p.page.locator('.details-toggle').click();
  assert.deepEqual(await p.page.locator('.details-line').allInnerTexts(), ['[t] [c] fresh line', '[blocked] 0% still blocked (needs your action)']);
  await p.done();
});
