// The projects screen against a scripted back end and an in-page stand-in of the hosted project API: the list,
// opening a listed project or a chosen folder, creating a project, the refusals on the way, the automatic
// folder picker, logout and the environment reset.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { HOSTED, shots, useScreens } from './harness.mjs';

const { env, openScreen } = useScreens();

const hour = 3600 * 1000;
const projects = () => [
  { project_id: 'p-old', project_name: 'Survey', local_path: 'C:\\Users\\ana\\survey', last_opened: new Date(Date.now() - 50 * hour).toISOString() },
  { project_id: 'p-cloud', project_name: 'Cloud only', local_path: '' },
  { project_id: 'p-new', project_name: 'Thesis', local_path: 'C:\\Users\\Ana\\Thesis', last_opened: new Date(Date.now() - 3 * hour).toISOString() },
  { project_id: 'p-never', project_name: 'Fresh', local_path: 'D:\\fresh' },
];
const backEnd = (over = {}) => ({
  'plugin:window|set_resizable': null, 'plugin:window|set_maximizable': null, 'plugin:window|maximize': null,
  'plugin:window|unmaximize': null, 'plugin:notification|is_permission_granted': true, 'plugin:app|version': '3.0.17',
  get_endpoint_config: { base_url: HOSTED, settings_visible: true },
  get_user_info: { token: 'tok-1', email: 'ana@example.com', user_id: 'u-1', org_name: 'Lab' },
  validate_setup_health: {
    vm_runtime_installed: true, vm_exists: true, vm_running: true, env_file_valid: true, needs_vm_setup: false,
    setup_complete: true, needs_gateway: false, has_stored_image: true, reprovision_active: false,
  },
  get_stored_image_selection: null, get_last_setup_pipeline_error: null, init_session: 'session-1',
  check_path_exists: true, open_project: { status: 'mounting' }, delete_user_info: null, clear_and_start_from_scratch: null,
  'plugin:dialog|open': null,
  hosted: { projects: projects(), failList: null, created: 'p-created', createError: null },
  ...over,
});

// The hosted project API in the page: GET the list, POST a creation.
function hostedApi() {
  const state = window.__answers.hosted;
  const pending = {};
  let next = 1;
  const enc = (v) => btoa(unescape(encodeURIComponent(typeof v === 'string' ? v : JSON.stringify(v))));
  window.__answers['plugin:http|fetch'] = ({ clientConfig }) => {
    pending[next] = clientConfig;
    return next++;
  };
  window.__answers['plugin:http|fetch_send'] = ({ rid }) => {
    const c = pending[rid];
    let answer;
    if (c.method === 'GET') {
      answer = state.failList ? [502, 'Bad Gateway', state.failList] : [200, 'OK', state.projects];
    } else {
      const b = JSON.parse(c.body);
      if (state.createError) answer = [409, 'Conflict', { error: state.createError, existingProject: { project_name: b.project_name } }];
      else {
        state.projects.push({ project_id: state.created, project_name: b.project_name, local_path: b.local_path, last_opened: new Date().toISOString() });
        answer = [201, 'Created', { project_id: state.created }];
      }
    }
    pending[rid] = answer;
    return { status: answer[0], statusText: answer[1], url: c.url, headers: [], rid };
  };
  window.__answers['plugin:http|fetch_read_body'] = ({ rid }) => enc(pending[rid][2]);
}

// From the test's record of calls, which survives the move to a hosted page.
const callsTo = (calls, cmd) => calls.filter((x) => x.cmd === cmd).map((x) => x.args);
const requests = (calls) => callsTo(calls, 'plugin:http|fetch').map(({ clientConfig: c }) => ({ method: c.method, url: c.url, body: c.body && JSON.parse(c.body) }));
const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`) });
const open = (name, over, urlPath = '/getting-started') => openScreen(name, backEnd(over), urlPath, hostedApi);
const chooseFolder = (page, folder) => page.evaluate((f) => { window.__answers['plugin:dialog|open'] = f; }, folder);
const pageError = (page) => page.getByTestId('projects-error');

test('projects: the list of projects with a folder here, newest first; a row opens its project in the hosted page', async () => {
  const { page, done, calls } = await open('projects-list', {});
  const rows = page.getByTestId('recent-project-row');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 3);
  assert.match(await rows.nth(0).innerText(), /Thesis[\s\S]*C:\\Users\\Ana\\Thesis[\s\S]*3 hours ago/);
  assert.match(await rows.nth(1).innerText(), /Survey[\s\S]*2 days ago/);
  assert.doesNotMatch(await rows.nth(2).innerText(), /ago/);
  await page.getByText('View all(3)').waitFor();
  await page.getByText('v3.0.17').waitFor();
  await page.getByText('ana@example.com').waitFor();
  await page.getByTestId('endpoint-settings-link').waitFor();
  assert.deepEqual(requests(calls), [{ method: 'GET', url: `${HOSTED}/api/v1/projects?has_local_path=true`, body: undefined }]);
  await shot(page, 'projects-list');

  await rows.nth(0).click();
  await page.waitForURL(`${HOSTED}/project/p-new`);
  assert.deepEqual(callsTo(calls, 'check_path_exists'), [{ path: 'C:\\Users\\Ana\\Thesis' }]);
  assert.deepEqual(callsTo(calls, 'open_project'), [{ folderPath: 'C:\\Users\\Ana\\Thesis', projectId: 'p-new', projectName: 'Thesis' }]);
  assert.ok((callsTo(calls, 'plugin:window|maximize')).length >= 1, 'not moved to the full window');
  await done();
});

test('projects: a chosen folder that differs only in case opens the listed project', async () => {
  const { page, done, calls } = await open('projects-open-folder', { 'plugin:dialog|open': 'c:\\users\\ana\\THESIS' });
  await page.getByTestId('recent-project-row').first().waitFor();
  await page.getByTestId('open-project-button').click();
  await page.waitForURL(`${HOSTED}/project/p-new`);
  assert.deepEqual(callsTo(calls, 'plugin:dialog|open'), [{ options: { directory: true, multiple: false, title: 'Select Project Folder' } }]);
  assert.deepEqual(callsTo(calls, 'open_project'), [{ folderPath: 'C:\\Users\\Ana\\Thesis', projectId: 'p-new', projectName: 'Thesis' }]);
  await done();
});

test('projects: a new folder leads to the create form; its rules, then creation, reload and opening', async () => {
  const { page, done, calls } = await open('projects-create', { 'plugin:dialog|open': 'C:\\Users\\Ana\\Thesis\\' });
  await page.getByTestId('recent-project-row').first().waitFor();
  await page.getByTestId('open-project-button').click();
  const form = page.getByTestId('create-project-form');
  await form.waitFor();
  const name = page.locator('#project-name');
  assert.equal(await name.inputValue(), 'Thesis');
  await page.getByTestId('project-location').getByText('C:\\Users\\Ana\\Thesis\\').waitFor();

  for (const [typed, message] of [
    ['   ', 'Project name is required'],
    ['  Default Project ', "Project name cannot be 'Default Project'. Please choose a different name."],
  ]) {
    await name.fill(typed);
    await page.getByTestId('create-project-submit').click();
    await form.getByRole('alert').getByText(message).waitFor();
  }
  assert.equal((requests(calls)).filter((r) => r.method === 'POST').length, 0, 'an invalid form was sent');
  await shot(page, 'projects-create-invalid');

  // A refused creation keeps the form with its input.
  await page.evaluate(() => { window.__answers.hosted.createError = 'Project with this name already exists'; });
  await name.fill(' Thesis 2 ');
  await page.locator('#project-description').fill('  chapter drafts ');
  await page.getByTestId('create-project-submit').click();
  await form.getByRole('alert').getByText('Project "Thesis 2" already exists').waitFor();
  assert.equal(await name.inputValue(), ' Thesis 2 ');

  await page.evaluate(() => { window.__answers.hosted.createError = null; });
  await page.getByTestId('create-project-submit').click();
  await page.waitForURL(`${HOSTED}/project/p-created`);
  const posts = (requests(calls)).filter((r) => r.method === 'POST');
  assert.deepEqual(posts.at(-1), { method: 'POST', url: `${HOSTED}/api/v1/projects`, body: { project_name: 'Thesis 2', description: 'chapter drafts', local_path: 'C:\\Users\\Ana\\Thesis\\' } });
  assert.equal((requests(calls)).filter((r) => r.method === 'GET').length, 2, 'the list was not reloaded after the creation');
  assert.deepEqual(callsTo(calls, 'open_project'), [{ folderPath: 'C:\\Users\\Ana\\Thesis\\', projectId: 'p-created', projectName: 'Thesis 2' }]);
  await done();
});

test('projects: refusals on the way to an opening show on the page and free the screen', async () => {
  const unreachable = 'The selected folder is not on a Windows drive and cannot be accessed by the analysis environment.';
  const cases = [
    ['unc-folder', { 'plugin:dialog|open': '\\\\wsl.localhost\\Ubuntu\\home\\ana' }, 'picker', unreachable],
    ['path-gone', { check_path_exists: false }, 'row', 'Project path does not exist: C:\\Users\\Ana\\Thesis'],
    ['open-busy', { open_project: { error: 'A project is already being opened' } }, 'row', 'Error opening project: A project is already being opened'],
    ['open-unc', { open_project: { error: 'wsl_unc_path_unsupported' } }, 'row', unreachable],
    ['picker-failed', { 'plugin:dialog|open': { error: 'dialog gone' } }, 'picker', 'Error selecting folder: dialog gone'],
  ];
  for (const [name, over, via, message] of cases) {
    const { page, done, calls } = await open(`projects-refused-${name}`, over);
    await page.getByTestId('recent-project-row').first().waitFor();
    await (via === 'row' ? page.getByTestId('recent-project-row').first() : page.getByTestId('open-project-button')).click();
    await pageError(page).getByText(message).waitFor();
    await pageError(page).getByText('Please try closing and reopening the app. If the problem persists, contact').waitFor();
    assert.equal(await page.getByTestId('open-project-button').isDisabled(), false, name);
    assert.equal(new URL(page.url()).pathname, '/getting-started', name);
    await done();
  }
});

test('projects: a list that cannot be loaded shows why, and a chosen folder then stops with the failure', async () => {
  const { page, done, calls } = await open('projects-list-failed', {
    hosted: { projects: [], failList: 'upstream down', created: 'x', createError: null },
    'plugin:dialog|open': 'C:\\work',
  });
  const failure = 'Failed to fetch projects: 502 Bad Gateway - upstream down';
  await pageError(page).getByText(failure).waitFor({ timeout: 15000 });
  await page.getByText('No projects found. Create one to get started!').waitFor();
  await page.getByText('View all(0)').waitFor();
  assert.equal((requests(calls)).length, 5, 'not five attempts');
  await page.getByTestId('open-project-button').click();
  await pageError(page).getByText(`Failed to load projects: ${failure}`).waitFor();
  await shot(page, 'projects-list-failed');
  await done();
});

test('projects: ?open_project=true drops the query and opens the folder picker a second later', async () => {
  const { page, done, calls } = await open('projects-auto-picker', { 'plugin:dialog|open': { pending: true } }, '/getting-started?open_project=true');
  await page.waitForURL(`${env.origin}/getting-started`);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:dialog|open'), null, { timeout: 5000 });
  await done();
});

test('projects: logout and the environment reset end on the hosted sign-in page', async () => {
  {
    const { page, done, calls } = await open('projects-logout', {});
    await page.getByTestId('user-menu-button').click();
    await page.getByRole('menuitem', { name: 'Logout' }).waitFor();
    await shot(page, 'projects-user-menu');
    await page.getByRole('menuitem', { name: 'Logout' }).click();
    await page.waitForURL(`${HOSTED}/auth?force_logout=true`);
    assert.equal((callsTo(calls, 'delete_user_info')).length, 1);
    await done();
  }
  {
    const { page, done, calls } = await open('projects-reset', { clear_and_start_from_scratch: { error: 'wipe failed' } });
    await page.getByTestId('reset-environment-button').click();
    await page.getByTestId('reset-environment-confirmation').waitFor();
    await shot(page, 'projects-reset-confirmation');
    await page.getByTestId('confirm-reset-environment-button').click();
    await page.waitForURL(`${HOSTED}/auth?force_logout=true`);
    assert.equal((callsTo(calls, 'clear_and_start_from_scratch')).length, 1);
    assert.equal((callsTo(calls, 'delete_user_info')).length, 1);
    await done();
  }
});

test('projects: an unknown sub-path is replaced by the screen itself', async () => {
  const { page, done, calls } = await open('projects-subpath', {}, '/getting-started/elsewhere');
  await page.waitForURL(`${env.origin}/getting-started/`);
  await page.getByRole('heading', { name: 'Get started' }).waitFor();
  await done();
});

test('projects: the corner cards follow set-up failures and workspace mount and container errors', async () => {
  const { page, done } = await open('projects-cards', {});
  await page.getByTestId('recent-project-row').first().waitFor();
  assert.equal(await page.getByTestId('setup-progress-card').count(), 0, 'a finished set-up still shows its card');
  await page.waitForFunction(() => window.__listening('update-mount-error') > 0 && window.__listening('setup-pipeline-error') > 0);

  await page.evaluate(() => window.__emit('update-mount-error', { error_message: 'mount C:\\Users\\ana\\survey: access denied\nretry later' }));
  const card = page.getByTestId('runtime-error-card');
  await card.getByText('Workspace mount failed').waitFor();
  assert.equal(await card.locator('pre').innerText(), 'mount C:\\Users\\ana\\survey: access denied\nretry later');
  await page.evaluate(() => window.__emit('setup-pipeline-error', { error_message: 'image pull refused' }));
  await page.getByTestId('setup-progress-card').getByText('Setup failed').waitFor();
  await shot(page, 'projects-error-cards');
  await card.getByRole('button', { name: 'Dismiss error' }).click();
  await card.waitFor({ state: 'detached' });

  await page.evaluate(() => window.__emit('container-status-changed', { phase: 'starting', error_detail: 'orchestrator: port 8888 in use' }));
  await card.getByText('Container error').waitFor();
  await card.getByText('orchestrator: port 8888 in use').waitFor();
  await done();
});
