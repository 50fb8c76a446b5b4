// The update views against a scripted back end: the blocking prompt, the forced reinstall through its steps,
// a failure, the finished update with its countdown, the update card's views, and release notes that run nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { shots, useScreens } from './harness.mjs';

const { openScreen } = useScreens();

const windowCommands = {
  'plugin:window|set_resizable': null, 'plugin:window|set_maximizable': null, 'plugin:window|maximize': null,
  'plugin:window|unmaximize': null, 'plugin:notification|is_permission_granted': true,
};
const backEnd = (over = {}) => ({
  ...windowCommands,
  get_endpoint_config: { base_url: 'https://varnex.example', base_url_source: 'user', namespace: 'prod', settings_visible: true,
    user: { base_url: 'https://varnex.example' }, machine: null },
  'plugin:app|version': '3.0.17', log_update_check: null, set_update_status: null, accept_prompt_update: null,
  'plugin:opener|open_url': null,
  ...over,
});
const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`) });
const callsTo = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const emit = (page, payload) => page.evaluate((p) => window.__emit('app-update-status', p), payload);
async function ready(page) {
  await page.getByTestId('endpoint-settings-page').waitFor();
  await page.waitForFunction(() => window.__listening('app-update-status') > 0);
}
const NOTES = '## What is new\n\n- Faster start\n- `code` fixes\n\n[Read more](https://example.com/notes) [bad](javascript:window.__ran=1)\n\n<img src=x onerror="window.__ran=2">';
const force = { phase: 'available', currentVersion: '3.0.17', newVersion: '4.0.0', updateMode: 'force-reinstall', notes: NOTES,
  installPackageUrl: 'http://localhost:3000/windows/v3/packages/Varnex_4.0.0-setup.exe', installPackageSignature: 'c2ln', blocking: true };

test('the forced reinstall: one download on a double click, its steps, and the installer with its signature', async () => {
  const { page, done } = await openScreen('update-force', backEnd({
    download_file_stream: { deferred: true }, verify_signature: { deferred: true }, open_installer: { deferred: true },
  }), '/settings/endpoint');
  await ready(page);
  await emit(page, force);
  const dialog = page.getByTestId('blocking-update-dialog');
  await dialog.getByText('Update Required').waitFor();
  await shot(page, 'update-force-offer');
  // Release notes: a web link opens outside; the script link and the image run nothing.
  assert.equal(await dialog.locator('img').count(), 0);
  await dialog.getByText('bad', { exact: true }).click();
  await dialog.getByText('Read more').click();
  assert.deepEqual(await callsTo(page, 'plugin:opener|open_url'), [{ url: 'https://example.com/notes' }]);
  assert.equal(await page.evaluate(() => window.__ran), undefined);

  await dialog.getByText('Download & Install').dblclick();
  await dialog.getByText('Downloading...').waitFor();
  await page.evaluate(() => window.__emit('download-progress', { percentage: 40, downloaded_bytes: 4 * 1024 * 1024, total_bytes: 10 * 1024 * 1024 }));
  await dialog.getByText('4 MB', { exact: true }).waitFor();
  await shot(page, 'update-downloading-sizes');
  await page.evaluate(() => window.__emit('download-progress', { percentage: 0, downloaded_bytes: 100, total_bytes: null }));
  await shot(page, 'update-downloading-no-sizes');
  await page.evaluate(() => window.__settle('download_file_stream', '/tmp/Varnex_4.0.0-setup.exe'));
  await dialog.getByText('Verifying package signature...').waitFor();
  await shot(page, 'update-verifying');
  await page.evaluate(() => window.__settle('verify_signature', true));
  await dialog.getByText('Installing update... Please wait.').waitFor();
  await shot(page, 'update-installing');
  assert.equal((await callsTo(page, 'download_file_stream')).length, 1, 'one download');
  assert.deepEqual(await callsTo(page, 'open_installer'), [{ filePath: '/tmp/Varnex_4.0.0-setup.exe', signature: 'c2ln' }]);
  await done();
});

test('a failed reinstall shows the back end text and Try Again; a blocking prompt finishes with a countdown', async () => {
  const { page, done } = await openScreen('update-failed', backEnd({
    download_file_stream: '/tmp/x.exe', verify_signature: true, open_installer: { error: 'Installation cancelled by user.' },
    pre_relaunch_cleanup: null, 'plugin:process|restart': { pending: true },
  }), '/settings/endpoint');
  await ready(page);
  await emit(page, force);
  const dialog = page.getByTestId('blocking-update-dialog');
  await dialog.getByText('Download & Install').click();
  await dialog.getByText('Installation Failed').waitFor();
  await dialog.getByText('Installation cancelled by user.').waitFor();
  await dialog.getByText('Try Again').waitFor();
  await shot(page, 'update-failed');
  await dialog.getByText('Close').click();
  assert.equal(await dialog.count(), 0);

  await emit(page, { phase: 'available', currentVersion: '3.0.17', newVersion: '3.1.0', updateMode: 'prompt', notes: NOTES, blocking: true });
  await dialog.getByText('Update Available').waitFor();
  await shot(page, 'update-blocking-prompt');
  await emit(page, { phase: 'complete', currentVersion: '3.0.17', newVersion: '3.1.0', updateMode: 'prompt', blocking: true });
  await dialog.getByText(/Restarting automatically in \d+s/).waitFor();
  await shot(page, 'update-finished-countdown');
  await dialog.getByText('Cancel auto-restart').click();
  await dialog.getByText('Update installed. Click Restart Now when ready.').waitFor();
  await shot(page, 'update-finished-cancelled');
  await done();
});

test('the update card: offer, download with its bar, installing, installed, and a back end failure', async () => {
  const { page, done } = await openScreen('update-card', backEnd(), '/settings/endpoint');
  await ready(page);
  await emit(page, { phase: 'available', currentVersion: '3.0.17', newVersion: '3.1.0', updateMode: 'prompt',
    notes: '## Notes\n\n- **Faster** start\n- fewer restarts' });
  const card = page.getByTestId('update-prompt');
  await card.getByText('Update Available').waitFor();
  assert.equal(await card.getByTestId('update-notes-summary').textContent(), 'Faster start fewer restarts');
  await card.getByText('v3.1.0').waitFor();
  await shot(page, 'update-card-offer');
  await card.getByText('Update Now').dblclick();
  await card.getByText('Downloading update...').waitFor();
  assert.equal((await callsTo(page, 'accept_prompt_update')).length, 1);
  await emit(page, { phase: 'downloading', currentVersion: '3.0.17', newVersion: '3.1.0',
    progress: { percentage: 45, downloadedBytes: 45 * 1024, totalBytes: 100 * 1024 } });
  await card.getByText('45%').waitFor();
  await card.getByText('45 KB / 100 KB').waitFor();
  await shot(page, 'update-card-downloading');
  await emit(page, { phase: 'downloading', currentVersion: '3.0.17', newVersion: '3.1.0',
    progress: { percentage: 100, downloadedBytes: 100 * 1024, totalBytes: 100 * 1024 } });
  await card.getByText('Installing update...').waitFor();
  await card.getByTestId('update-endless-bar').waitFor();
  assert.equal(await card.getByText('100 KB', { exact: false }).count(), 0, 'no sizes at 100 %');
  await shot(page, 'update-card-full');
  await emit(page, { phase: 'error', currentVersion: '3.0.17', newVersion: '3.1.0', error: 'Update download/install failed: signature: bad' });
  await card.getByText('Update Failed').waitFor();
  await card.getByText('Update download/install failed: signature: bad').waitFor();
  assert.equal(await card.getByText('Try Again').count(), 0, 'the card offers no retry');
  await shot(page, 'update-card-failed');
  await emit(page, { phase: 'complete', currentVersion: '3.0.17', newVersion: '3.1.0', updateMode: 'silent-prompt' });
  await card.getByText('Update Installed').waitFor();
  await card.getByText('Restart to apply the update.').waitFor();
  await shot(page, 'update-card-installed');
  // The skip link postpones: the card goes and the version is kept for the session.
  await card.getByText('Skip update, I acknowledge that some functionality may not work as expected').click();
  await card.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => sessionStorage.getItem('dismissedUpdateVersion')), '3.1.0');

  // A failure's close button ("Dismiss") postpones as well; notes of headings only show no summary line.
  await emit(page, { phase: 'available', currentVersion: '3.0.17', newVersion: '3.2.0', updateMode: 'prompt', notes: '# Only\n## Headings' });
  await card.getByText('v3.2.0').waitFor();
  assert.equal(await card.getByTestId('update-notes-summary').count(), 0);
  await card.getByRole('button', { name: 'Dismiss' }).click();
  await card.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => sessionStorage.getItem('dismissedUpdateVersion')), '3.2.0');
  await done();
});
