// The server settings screen against a scripted back end: filling from the configuration (also when it comes
// late), the notes, testing a reachable and an unreachable server, refusals, saving with its restart, and a
// build whose configuration hides the screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { shots, useScreens } from './harness.mjs';

const { env, openScreen } = useScreens();

const windowCommands = {
  'plugin:window|set_resizable': null, 'plugin:window|set_maximizable': null, 'plugin:window|maximize': null,
  'plugin:window|unmaximize': null, 'plugin:notification|is_permission_granted': true,
};
const config = (over = {}) => ({
  base_url: 'https://varnex.example', base_url_source: 'user', namespace: 'prod', settings_visible: true,
  user: { base_url: 'https://varnex.example' }, machine: null, machine_path: 'C:\\ProgramData\\Varnex\\endpoint.json', ...over,
});
const backEnd = (over = {}) => ({ ...windowCommands, get_endpoint_config: config(), ...over });
const callsTo = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`) });

test('endpoint settings: a reachable and an unreachable server, a refused URL, and a blank URL', async () => {
  const { page, done } = await openScreen('endpoint-test-results', backEnd({
    test_endpoint_connection: { ok: true, status: 200, message: 'Connected to https://varnex.example' },
  }), '/settings/endpoint');
  const input = page.getByTestId('endpoint-base-url-input');
  await page.getByTestId('endpoint-settings-page').waitFor();
  assert.equal(await input.inputValue(), 'https://varnex.example');
  assert.ok((await callsTo(page, 'plugin:window|set_maximizable')).some((a) => a.value === false), 'not in the modal window');
  await page.getByText('Advanced', { exact: true }).waitFor();

  await page.getByTestId('endpoint-test-button').click();
  const result = page.getByTestId('endpoint-test-result');
  await result.getByText('Connected to https://varnex.example').waitFor();
  assert.match(await result.getAttribute('class'), /ok/);
  assert.deepEqual(await callsTo(page, 'test_endpoint_connection'), [{ baseUrl: 'https://varnex.example' }]);
  await shot(page, 'endpoint-reachable');

  // Typing clears the result; an unreachable server answers with a red result.
  await page.evaluate(() => { window.__answers.test_endpoint_connection = { ok: false, status: null, message: 'Could not reach https://down.example: connection refused' }; });
  await input.fill(' https://down.example ');
  assert.equal(await result.count(), 0);
  await page.getByTestId('endpoint-test-button').click();
  await result.getByText('Could not reach https://down.example: connection refused').waitFor();
  assert.match(await result.getAttribute('class'), /failed/);
  assert.deepEqual((await callsTo(page, 'test_endpoint_connection'))[1], { baseUrl: ' https://down.example ' }, 'not sent as typed');
  await shot(page, 'endpoint-unreachable');

  // A refusal of the command goes to the error box, not the result box.
  await page.evaluate(() => { window.__answers.test_endpoint_connection = { error: "Unsupported scheme 'ftp' (use https://)" }; });
  await input.fill('ftp://varnex.example');
  await page.getByTestId('endpoint-test-button').click();
  await page.getByRole('alert').getByText("Unsupported scheme 'ftp' (use https://)").waitFor();
  assert.equal(await result.count(), 0);

  await input.fill('   ');
  assert.equal(await page.getByTestId('endpoint-test-button').isDisabled(), true);
  assert.equal(await page.getByTestId('endpoint-save-button').isDisabled(), true);
  await done();
});

test('endpoint settings: the user file opens the advanced section; saving sends the form and restarts', async () => {
  const { page, done } = await openScreen('endpoint-saving', backEnd({
    get_endpoint_config: config({ user: { base_url: 'https://varnex.example', registry_mirrors: ['a.example', 'b.example', 'c.example'], gateway_socketio_path: '/gateway-socket.io' } }),
    set_endpoint_config: { path: 'C:\\Users\\ana\\AppData\\Roaming\\Varnex\\endpoint.json', base_url_changed: true },
    relaunch_app: { pending: true },
  }), '/settings/endpoint');
  await page.getByText('Hide advanced').waitFor();
  assert.equal(await page.locator('#endpoint-registries').inputValue(), 'a.example, b.example, c.example');
  assert.equal(await page.locator('#endpoint-namespace').getAttribute('placeholder'), 'prod');
  await page.locator('#endpoint-namespace').fill('team-a');
  await page.locator('#endpoint-socket-path').fill('');
  await page.getByTestId('endpoint-base-url-input').fill('other.example/');
  await page.getByTestId('endpoint-save-button').click();
  await page.getByText('Saving...').waitFor();
  assert.deepEqual(await callsTo(page, 'set_endpoint_config'), [{ form: {
    base_url: 'other.example/', gateway_socketio_path: null, registry_mirrors: 'a.example, b.example, c.example', namespace: 'team-a', environment: null,
  } }]);
  assert.equal((await callsTo(page, 'relaunch_app')).length, 1);
  assert.equal(await page.getByTestId('endpoint-base-url-input').isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: 'Cancel' }).isDisabled(), true);
  assert.equal(await page.getByText('Hide advanced').isDisabled(), false);
  await shot(page, 'endpoint-saving');
  await done();
});

test('endpoint settings: a refused save or a failed restart shows the reason and frees the form', async () => {
  for (const [name, over, reason] of [
    ['refused', { set_endpoint_config: { error: 'URL must not contain a query or fragment' } }, 'URL must not contain a query or fragment'],
    ['relaunch-failed', { set_endpoint_config: { path: 'p', base_url_changed: false }, relaunch_app: { error: 'restart failed' } }, 'restart failed'],
  ]) {
    const { page, done } = await openScreen(`endpoint-save-${name}`, backEnd(over), '/settings/endpoint');
    await page.getByTestId('endpoint-save-button').click();
    await page.getByRole('alert').getByText(reason).waitFor();
    assert.equal(await page.getByTestId('endpoint-save-button').textContent(), 'Save and restart', name);
    assert.equal(await page.getByTestId('endpoint-base-url-input').isDisabled(), false, name);
    await done();
  }
});

test('endpoint settings: a configuration that arrives late replaces typed text and brings the notes', async () => {
  const { page, done } = await openScreen('endpoint-late-config', backEnd({ get_endpoint_config: { deferred: true } }), '/settings/endpoint');
  // Boot gives up after 5 s; the screen then shows an empty form and asks again.
  const input = page.getByTestId('endpoint-base-url-input');
  await input.waitFor({ timeout: 15000 });
  assert.equal(await page.locator('.endpoint-note').count(), 0);
  await input.fill('https://typed.example');
  await page.evaluate((c) => window.__settle('get_endpoint_config', c), config({
    base_url: 'https://env.example', base_url_source: 'env', user: null, machine: { base_url: 'https://admin.example' },
  }));
  await page.getByText('Currently overridden by the VARNEX_BASE_URL environment variable (https://env.example). The saved value applies once that variable is removed.').waitFor();
  await page.getByText('Managed by your administrator (C:\\ProgramData\\Varnex\\endpoint.json): https://admin.example. Saving here overrides it for your account only.').waitFor();
  assert.equal(await input.inputValue(), 'https://env.example');
  await shot(page, 'endpoint-notes');
  await done();
});

test('endpoint settings: a build without endpoint files goes back to the root screen', async () => {
  const { page, done } = await openScreen('endpoint-hidden', backEnd({
    get_endpoint_config: config({ settings_visible: false }), get_user_info: { pending: true },
  }), '/settings/endpoint');
  await page.waitForURL(`${env.origin}/`);
  await page.getByText('Loading...').waitFor();
  await done();
});
