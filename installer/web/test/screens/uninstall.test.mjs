// The removal screens in headless Chromium against a scripted bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenId, status, stepStates, useScreens } from './harness.mjs';

const { openPage } = useScreens();
const uninstall = (over = {}) => status({ stage1: false, uninstall: true, ...over });

test('not elevated with uninstall: needs_admin wins, the rail is the uninstaller one, every row pending', async () => {
  const p = await openPage({ setup_status: uninstall({ is_elevated: false }) });
  await p.page.getByRole('heading', { name: 'Administrator required' }).waitFor();
  assert.deepEqual(await stepStates(p.page), ['confirm:pending', 'remove:pending', 'finish:pending']);
  assert.equal(await p.page.getByText('Uninstalling · administrator').count(), 1);
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:window|set_title'));
  assert.deepEqual((await p.calls()).find((c) => c.cmd === 'plugin:window|set_title').args, { value: 'Varnex Desktop Uninstaller' });
  await p.done();
});

test('uninstall_confirm: the box is on at first with its warning; Uninstall sends deleteAppData true', async () => {
  const p = await openPage({ setup_status: uninstall(), uninstall_begin: { deferred: true } });
  await p.page.getByRole('heading', { name: 'Uninstall Varnex Desktop' }).waitFor();
  assert.equal(await p.page.getByText('Version 3.0.17 · This removes Varnex Desktop from this computer.').count(), 1);
  assert.equal(await p.page.locator('[data-delete-appdata]').isChecked(), true);
  await p.page.locator('[data-delete-appdata-warning]').getByText('Your Varnex VM and local data will be permanently deleted').waitFor();
  assert.deepEqual(await stepStates(p.page), ['confirm:active', 'remove:pending', 'finish:pending']);
  assert.match(await p.page.locator('.admin-pill').innerText(), /^\s*Admin$/);
  assert.equal(await p.page.locator('.admin-pill').getAttribute('title'), 'Running elevated');
  assert.equal(await p.page.locator('.rail-footer').getByText('v3.0.17').count(), 1);
  await p.shot('uninstall_confirm-delete');
  await p.page.locator('[data-confirm-uninstall]').click();
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'uninstall_begin'));
  assert.deepEqual((await p.calls()).find((c) => c.cmd === 'uninstall_begin').args, { deleteAppData: true });
  // Removing: the close button is disabled.
  await p.page.getByRole('heading', { name: 'Removing Varnex Desktop' }).waitFor();
  assert.equal(await screenId(p.page), 'uninstalling');
  await p.page.getByRole('button', { name: 'Close unavailable while setup is changing your system' }).waitFor();
  await p.page.evaluate(() => window.__settle('uninstall_begin', null));
  await p.emit({ phase: 'uninstall_run_nsis', stage: 'uninstalling', message: 'Running the uninstaller…', percent: 40, overall_percent: 40 });
  await p.page.getByText('Running the uninstaller…').waitFor();
  assert.equal(await p.page.locator('.percent-text').innerText(), '40%');
  assert.deepEqual(await stepStates(p.page), ['confirm:done', 'remove:active', 'finish:pending']);
  await p.shot('uninstalling');
  await p.emit({ phase: 'uninstall_verify', stage: 'uninstalling', done: true, percent: 100, overall_percent: 100,
    message: 'Varnex Desktop and all local data have been removed.' });
  await p.page.getByRole('heading', { name: 'Varnex Desktop has been removed' }).waitFor();
  assert.equal(await p.page.locator('.subtitle').count(), 0);
  assert.equal(await p.page.locator('.alert').count(), 0);
  assert.deepEqual(await stepStates(p.page), ['confirm:done', 'remove:done', 'finish:done']);
  assert.equal(await p.page.getByRole('button', { name: 'Close', exact: true }).count(), 2, 'window close and the screen\'s Close');
  await p.shot('uninstalled-deleted');
  await p.page.locator('[data-close-uninstall]').click();
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:window|close'));
  await p.done();
});

test('uninstall_confirm with the box cleared: no warning, deleteAppData false, the data-kept screen', async () => {
  const p = await openPage({ setup_status: uninstall() });
  await p.page.getByRole('heading', { name: 'Uninstall Varnex Desktop' }).waitFor();
  await p.page.locator('[data-delete-appdata]').uncheck();
  assert.equal(await p.page.locator('[data-delete-appdata-warning]').count(), 0);
  await p.shot('uninstall_confirm-keep');
  await p.page.locator('[data-confirm-uninstall]').click();
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'uninstall_begin'));
  assert.deepEqual((await p.calls()).find((c) => c.cmd === 'uninstall_begin').args, { deleteAppData: false });
  await p.emit({ phase: 'uninstall_verify', stage: 'uninstalling', done: true, percent: 100, overall_percent: 100,
    message: 'Varnex Desktop has been removed. Your local data was preserved.' });
  await p.page.getByText('The application has been removed. Your Varnex VM and local data were kept.').waitFor();
  await p.page.getByText('If you reinstall Varnex Desktop later, your existing VM will still be there.').waitFor();
  await p.shot('uninstalled-kept');
  await p.done();
});

test('a failed removal: the error screen retries the removal with the same choice and keeps the confirm screen away', async () => {
  const p = await openPage({ setup_status: uninstall(), get_diag_log: ['[t] [c] removal log'] });
  await p.page.locator('[data-delete-appdata]').uncheck();
  await p.page.locator('[data-confirm-uninstall]').click();
  await p.emit({ phase: 'uninstall_verify', stage: 'error', error_class: 'fatal', correlation_id: 'c-9',
    message: 'Varnex Desktop is still registered after its uninstaller ran' });
  await p.page.locator('[data-footer="error"]').waitFor();
  assert.equal(await p.page.getByRole('button', { name: 'Close', exact: true }).count(), 2, 'close is enabled on the error screen');
  assert.deepEqual(await stepStates(p.page), ['confirm:done', 'remove:done', 'finish:error']);
  // Fatal with no keyword: no retry offered by the guidance; a retryable failure offers it.
  assert.equal(await p.page.getByRole('button', { name: 'Try again' }).count(), 0);
  await p.emit({ phase: 'uninstall_run_nsis', stage: 'error', error_class: 'retryable', message: 'the uninstaller was busy' });
  await p.page.getByRole('button', { name: 'Try again' }).click();
  await p.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'get_diag_log'));
  assert.deepEqual((await p.calls()).find((c) => c.cmd === 'uninstall_retry').args, { deleteAppData: false });
  await p.page.getByRole('heading', { name: 'Removing Varnex Desktop' }).waitFor();
  assert.equal(await p.page.locator('[data-status-line]').innerText(), 'Retrying removal…');
  await p.done();
});
