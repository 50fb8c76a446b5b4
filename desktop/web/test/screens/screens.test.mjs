// The interface's screens in headless Chromium against a scripted command bridge. Each case loads the built
// interface from a loopback server, checks what a person sees and what the interface asked of the back end,
// and keeps a screenshot under VARNEX_SCREENSHOT_DIR (default test-results/screens).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { HOSTED, shots, useScreens } from './harness.mjs';

const { env, openScreen } = useScreens();

const calls = (page) => page.evaluate(() => window.__calls.map((c) => c.cmd));
const healthy = {
  vm_runtime_installed: true, vm_exists: true, vm_running: true, env_file_valid: true, needs_vm_setup: false,
  setup_complete: true, needs_gateway: false, has_stored_image: false, reprovision_active: false,
};
const windowCommands = {
  'plugin:window|set_resizable': null, 'plugin:window|set_maximizable': null, 'plugin:window|maximize': null,
  'plugin:window|unmaximize': null, 'plugin:notification|is_permission_granted': true,
};

test('root screen: a spinner while the decision waits on the back end', async () => {
  const { page, done } = await openScreen('root-deciding', { ...windowCommands, get_user_info: { pending: true } });
  await page.getByText('Loading...').waitFor();
  assert.ok(await page.getByRole('status').isVisible());
  await done();
});

test('root screen: a signed-out start hands off to the hosted sign-in page in the full window', async () => {
  const { page, done } = await openScreen('root-signed-out', {
    ...windowCommands,
    get_endpoint_config: { base_url: `${HOSTED}/` },
    get_user_info: null,
  });
  await page.waitForURL(`${HOSTED}/auth/desktop`);
  await page.locator('#hosted').waitFor();
  await done();
});

test('root screen: a signed-in start that needs set-up goes to the image choice in the modal window', async () => {
  const { page, done } = await openScreen('setup-choose', {
    ...windowCommands,
    get_user_info: { token: 't', email: 'ana@example.com', user_id: 'u-1' },
    validate_setup_health: { ...healthy, needs_vm_setup: true, setup_complete: false },
  });
  await page.waitForURL(`${env.origin}/setup/choose`);
  await page.getByRole('heading', { name: /Select environment/ }).waitFor();
  // The document loaded again: its calls are the new load's; the modal switch happened before the load.
  await done();
});

test('root screen: a ready start opens the projects screen', async () => {
  const { page, done } = await openScreen('getting-started', {
    ...windowCommands,
    get_user_info: { token: 't', email: 'ana@example.com', user_id: 'u-1' },
    validate_setup_health: healthy,
  });
  await page.waitForURL(`${env.origin}/getting-started`);
  await page.getByRole('heading', { name: 'Get started' }).waitFor();
  await done();
});

test('route table: an unknown path goes back to the root, which decides again', async () => {
  const { page, done } = await openScreen('unknown-route', { ...windowCommands, get_user_info: { pending: true } }, '/no/such/screen');
  await page.waitForURL(`${env.origin}/`);
  await page.getByText('Loading...').waitFor();
  assert.ok((await calls(page)).includes('get_user_info'));
  await done();
});

test('shut-down overlay: shown on cleanup-started above everything, hidden on cleanup-finished', async () => {
  const { page, done } = await openScreen('cleanup-overlay', { ...windowCommands, get_user_info: { pending: true } }, '/settings/endpoint');
  await page.getByRole('heading', { name: 'Server settings' }).waitFor();
  const overlay = page.getByTestId('cleanup-overlay');
  assert.equal(await overlay.count(), 0);
  await page.evaluate(() => window.__emit('cleanup-started', null));
  await page.getByText('Shutting down local environment…').waitFor();
  // The overlay covers the screen: the element at the centre belongs to it.
  assert.ok(await page.evaluate(() => document.elementFromPoint(500, 100).closest('[data-testid="cleanup-overlay"]') !== null));
  await page.screenshot({ path: path.join(shots, 'cleanup-overlay-shown.png') });
  await page.evaluate(() => window.__emit('cleanup-finished', null));
  await overlay.waitFor({ state: 'detached' });
  await done();
});

test('boot: without an endpoint answer within 5 s the interface renders with the build-time base URL', async () => {
  const { page, done } = await openScreen('boot-endpoint-timeout', {
    ...windowCommands,
    get_endpoint_config: { pending: true },
    get_user_info: null,
  });
  const started = Date.now();
  await page.waitForURL(`${HOSTED}/auth/desktop`, { timeout: 15000 });
  assert.ok(Date.now() - started >= 4500, 'rendered before the endpoint wait ended');
  await done();
});
