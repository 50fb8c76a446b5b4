// The set-up screens driven from scripted back-end states: the image choice, the single-image shortcut, the
// preparation screen through a run, a failed pull and its retry, and a failure from before the page loaded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { shots, useScreens } from './harness.mjs';

const { env, openScreen } = useScreens();

const images = [
  { key: 'python', label: 'Python', description: 'Python 3.12\nwith notebooks', sizeGb: 8, compressedSizeGb: 3, isGPUEnable: false, dockerImageId: 'registry.local/python:3' },
  { key: 'cuda', label: 'CUDA', sizeGb: 40, compressedSizeGb: 15.5, isGPUEnable: true, dockerImageId: 'registry.local/cuda:12' },
];
const hostedList = (list) => ({
  'plugin:http|fetch': 1,
  'plugin:http|fetch_send': { status: 200, statusText: 'OK', url: '', headers: [], rid: 1 },
  'plugin:http|fetch_read_body': Buffer.from(JSON.stringify(list)).toString('base64'),
});
const health = {
  vm_runtime_installed: true, vm_exists: true, vm_running: true, env_file_valid: false, needs_vm_setup: false,
  setup_complete: false, needs_gateway: true, has_stored_image: true, reprovision_active: false,
};
const backEnd = (over = {}) => ({
  'plugin:window|set_resizable': null, 'plugin:window|set_maximizable': null, 'plugin:window|maximize': null,
  'plugin:window|unmaximize': null, 'plugin:notification|is_permission_granted': true, 'plugin:app|version': '3.0.17',
  get_endpoint_config: { base_url: 'http://localhost:3000', settings_visible: true },
  get_user_info: { token: 'tok-1', email: 'ana@example.com', user_id: 'u-1' },
  get_effective_platform: 'windows',
  'plugin:os|platform': 'windows',
  validate_setup_health: health,
  get_stored_image_selection: { docker_image_id: 'registry.local/python:3', is_gpu: false },
  get_last_setup_pipeline_error: null,
  get_setup_instance_id: 'setup-1',
  init_session: 'session-1',
  check_disk_space: { available_gb: 30, total_gb: 200 },
  save_image_selection: null,
  set_setup_status: null,
  start_image_pull_from_env: { image_id: 'i', setup_instance_id: 'setup-2' },
  ...hostedList(images),
  ...over,
});
const callsTo = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`) });

test('image choice: a choice too big for the disk blocks Next; a fitting one is saved and the preparation follows', async () => {
  const { page, done } = await openScreen('setup-choose-image', backEnd(), '/setup/choose');
  await page.getByTestId('setup-image-option-cuda').waitFor();
  assert.equal(await page.getByTestId('setup-image-next').isDisabled(), true);
  await page.getByTestId('storage-panel').getByText('System: 1 GB').waitFor();

  await page.getByTestId('setup-image-option-cuda').click();
  await page.getByText('CUDA requires 56.5 GB to install but only 30.0 GB is available. Please free up disk space.').waitFor();
  assert.equal(await page.getByTestId('setup-image-next').isDisabled(), true);
  await shot(page, 'setup-choose-image-too-big');

  await page.getByRole('button', { name: 'About this environment' }).hover();
  await page.getByRole('tooltip').getByText('with notebooks').waitFor();
  await page.getByRole('button', { name: 'About this environment' }).click();
  assert.equal(await page.getByTestId('setup-image-option-python').getAttribute('aria-checked'), 'false', 'the ? button chose the option');

  await page.getByTestId('setup-image-option-python').click();
  await page.getByText('Download: 3.0 GB *').waitFor();
  await page.getByTestId('setup-image-next').click();
  await page.waitForURL(`${env.origin}/setup/downloading`);
  assert.deepEqual(await callsTo(page, 'save_image_selection'), [
    { dockerImageId: 'registry.local/python:3', isGpu: false, sizeGb: 8, compressedSizeGb: 3 },
  ]);
  await page.getByTestId('setup-step-counter').waitFor();
  await done();
});

test('image choice: a save the back end refuses stays on the chooser with its reason', async () => {
  const { page, done } = await openScreen('setup-choose-refused', backEnd({ save_image_selection: { error: 'Missing auth token. Please login.' } }), '/setup/choose');
  await page.getByTestId('setup-image-option-python').click();
  await page.getByTestId('setup-image-next').click();
  await page.getByText('Failed to setup environment. Please try again.').waitFor();
  await page.getByText('Details: Missing auth token. Please login.').waitFor();
  assert.equal(await page.getByTestId('setup-image-next').isDisabled(), true);
  assert.equal(new URL(page.url()).pathname, '/setup/choose');
  await done();
});

test('a single offered image is saved without the chooser and the preparation screen follows', async () => {
  const { page, done } = await openScreen('setup-single-image', backEnd(hostedList([images[0]])), '/setup/choose');
  await page.waitForURL(`${env.origin}/setup/downloading`);
  await page.getByText('Your environment is being prepared').waitFor();
  assert.equal((await callsTo(page, 'save_image_selection')).length, 1);
  assert.equal((await callsTo(page, 'check_disk_space')).length, 0);
  await done();
});

test('preparation: follows a run step by step, shows a refused pull, retries, and hands over when done', async () => {
  const { page, done } = await openScreen('setup-downloading', backEnd(), '/setup/downloading');
  const counter = page.getByTestId('setup-step-counter');
  await page.getByText('registry.local/python:3').waitFor();
  await page.waitForFunction(() => window.__listening('pull-progress') === 1 && window.__listening('setup-phase') === 1);

  await emit(page, 'setup-phase', { phase: 'region_discovery' });
  await page.getByText('Finding the best region...').waitFor();
  assert.equal(await counter.textContent(), 'Step 2 of 4');
  await emit(page, 'pull-progress', { status: 'downloading', downloaded_percent: 37.26, layer_count: 3, layers_complete: 1 });
  await page.getByText('37.3%').waitFor();
  assert.equal(await counter.textContent(), 'Step 3 of 4');
  assert.equal(await page.getByTestId('setup-step-vm_setup').getAttribute('data-state'), 'completed');
  await shot(page, 'setup-downloading-progress');

  const refusal = 'pull access denied for registry.local/python:3: unauthorized (HTTP 401)';
  await emit(page, 'pull-progress', { status: 'error', error_detail: refusal });
  await emit(page, 'image-pull-error', { exit_code: 1, error_message: refusal });
  await page.getByText('Image download failed').waitFor();
  await page.getByTestId('setup-error-banner').getByText(refusal).waitFor();
  assert.equal(await counter.textContent(), 'An error occurred during setup');
  assert.equal(await page.getByTestId('setup-step-download').getAttribute('data-state'), 'error');
  assert.ok(await page.getByTestId('setup-machine-repair-button').isVisible());
  await shot(page, 'setup-downloading-failed');

  await page.getByTestId('setup-retry-button').click();
  await page.waitForFunction(() => window.__listening('pull-progress') === 1);
  assert.equal((await callsTo(page, 'start_image_pull_from_env')).length, 1);
  await emit(page, 'pull-progress', { status: 'extracting' });
  await page.getByText('Extracting...').waitFor();
  assert.equal(await page.getByTestId('setup-error-banner').count(), 0);
  await emit(page, 'pull-progress', { status: 'done', downloaded_percent: 100 });
  await page.waitForURL(`${env.origin}/getting-started`);
  assert.deepEqual(await callsTo(page, 'set_setup_status'), [{ status: true }]);
  assert.ok((await callsTo(page, 'plugin:window|maximize')).length >= 1);
  await done();
});

// The elements of the page that move: spinning step rings, sliding bars, spinners of any kind.
const moving = (page) => page.evaluate(() =>
  [...document.querySelectorAll('*')]
    .filter((el) => getComputedStyle(el).animationName !== 'none')
    .map((el) => el.getAttribute('data-testid') || el.className));

test('preparation: a pull refused before its first progress report stops every spinner', async () => {
  const { page, done } = await openScreen('setup-refused-before-progress', backEnd(), '/setup/downloading');
  await page.waitForFunction(() => window.__listening('image-pull-error') === 1 && window.__listening('setup-phase') === 1);
  await emit(page, 'setup-phase', { phase: 'pulling' });
  await page.getByText('Preparing...').waitFor();
  assert.equal(await page.getByTestId('setup-step-network').getAttribute('data-state'), 'active');
  assert.notDeepEqual(await moving(page), [], 'a running step shows its spinner');

  const refusal = 'pull access denied for registry.local/python:3: unauthorized (HTTP 401)';
  await emit(page, 'image-pull-error', { exit_code: 1, error_message: refusal });
  await page.getByText('Setup failed').waitFor();
  await page.getByTestId('setup-error-banner').getByText(refusal).waitFor();
  const states = {};
  for (const key of ['vm_setup', 'network', 'download', 'finalize']) {
    states[key] = await page.getByTestId(`setup-step-${key}`).getAttribute('data-state');
  }
  assert.deepEqual(states, { vm_setup: 'completed', network: 'pending', download: 'error', finalize: 'pending' });
  assert.deepEqual(await moving(page), [], 'nothing spins beside the failure');
  await done();
});

test('preparation: a failure from before the load shows without retry; a repair that finds no installer says so', async () => {
  const { page, done } = await openScreen('setup-pipeline-failed', backEnd({
    get_last_setup_pipeline_error: 'Gateway request failed: 503 Service Unavailable',
    launch_stage1_repair: { ok: false, bootstrapper: 'C:\\ProgramData\\Varnex\\VarnexDesktopInstaller.exe', source: 'fallback', error: '' },
  }), '/setup/downloading');
  await page.getByText('Something went wrong').waitFor();
  await page.getByText('Gateway request failed: 503 Service Unavailable').waitFor();
  assert.equal(await page.getByTestId('setup-retry-button').count(), 0);
  assert.equal(await page.getByTestId('setup-step-vm_setup').getAttribute('data-state'), 'error');
  await page.getByTestId('setup-machine-repair-button').click();
  const status = page.getByTestId('setup-machine-repair-status');
  await status.waitFor();
  assert.equal(await status.textContent(),
    'Could not start repair: Repair bootstrapper was not found at C:\\ProgramData\\Varnex\\VarnexDesktopInstaller.exe');
  await page.getByTestId('endpoint-settings-link').waitFor();
  await done();
});

test('preparation: a disk-space refusal names the image and the sizes, "?" for a size it lacks', async () => {
  const { page, done } = await openScreen('setup-disk-space', backEnd(), '/setup/downloading');
  await page.waitForFunction(() => window.__listening('pull-progress') === 1);
  await emit(page, 'pull-progress', {
    status: 'error',
    error_detail: "Insufficient disk space to pull image 'registry.local/python:3'. Available: 2.5 GB. Please free up disk space and try again.",
  });
  await page.getByText('Insufficient disk space', { exact: true }).waitFor();
  await page.getByText('Image registry.local/python:3 requires ? GB but only 2.5 GB is available. Please free up disk space and try again.').waitFor();
  await done();
});

test('reset from the preparation screen wipes, signs out and leaves for the hosted sign-in page', async () => {
  const { page, done } = await openScreen('setup-reset', backEnd({ clear_and_start_from_scratch: { error: 'wsl busy' }, delete_user_info: 'User info removed successfully' }), '/setup/downloading');
  await page.getByTestId('setup-reset-environment-button').click();
  await page.getByTestId('reset-environment-confirmation').waitFor();
  await shot(page, 'setup-reset-confirmation');
  await page.getByTestId('confirm-reset-environment-button').click();
  await page.waitForURL('http://localhost:3000/auth?force_logout=true');
  await done();
});
