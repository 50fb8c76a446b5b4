import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanSetting } from './buildSettings';
import { bootEndpointConfig, fetchEndpointConfig, resetEndpointForTests, webBaseUrl } from './endpoint';
import { createProject, getPlatformOs, projectErrorMessage } from './hostedApi';
import { decideStart, setupReason, type SetupHealth, type StartOps } from './startDecision';
import { waitForBridge } from './bridge';

// A scripted bridge: each command answers from the table (a function may delay or fail).
type Answer = unknown | ((args: Record<string, unknown>) => unknown);
function installBridge(answers: Record<string, Answer>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  (globalThis as Record<string, unknown>).__VARNEX__ = {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      if (!(cmd in answers)) throw `Command ${cmd} not found`;
      const a = answers[cmd];
      return typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
    },
    listen: () => () => {},
  };
  return calls;
}

beforeEach(() => {
  resetEndpointForTests();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  delete (globalThis as Record<string, unknown>).__VARNEX__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('build settings', () => {
  it.each([
    ['https://app.example.com/', 'https://app.example.com'],
    ['  https://app.example.com///  ', 'https://app.example.com'],
    ['', 'fallback'],
    ['   ', 'fallback'],
    ['/', 'fallback'],
    [undefined, 'fallback'],
  ])('%j cleans to %j', (value, expected) => {
    expect(cleanSetting(value, 'fallback')).toBe(expected);
  });
});

describe('fetchEndpointConfig', () => {
  const build = 'http://localhost:3000';

  it.each([
    ['a base URL replaces the build value, without trailing slashes', 'https://self.example.org//', 'https://self.example.org'],
    ['an empty base URL keeps the build value', '', build],
    ['a blank base URL keeps the build value', '   ', build],
  ])('%s', async (_what, baseUrl, expected) => {
    installBridge({ get_endpoint_config: { base_url: baseUrl, settings_visible: true } });
    const config = await fetchEndpointConfig(5000);
    expect(config?.base_url).toBe(baseUrl);
    expect(bootEndpointConfig()).toEqual(config);
    expect(webBaseUrl()).toBe(expected);
  });

  it('a failing command leaves the build value and no configuration', async () => {
    installBridge({});
    expect(await fetchEndpointConfig(5000)).toBeNull();
    expect(webBaseUrl()).toBe(build);
    expect(bootEndpointConfig()).toBeNull();
    expect(console.warn).toHaveBeenCalledWith(
      '[endpoint] get_endpoint_config unavailable, using build-time VARNEX_WEB_URL:',
      'Command get_endpoint_config not found',
    );
  });

  it('an answer after the time-out is ignored', async () => {
    vi.useFakeTimers();
    installBridge({
      get_endpoint_config: () => new Promise((resolve) => setTimeout(() => resolve({ base_url: 'https://late.example' }), 6000)),
    });
    const settled = fetchEndpointConfig(5000);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await settled).toBeNull();
    await vi.advanceTimersByTimeAsync(2000);
    expect(webBaseUrl()).toBe(build);
    expect(bootEndpointConfig()).toBeNull();
  });
});

describe('waitForBridge', () => {
  it('resolves when the bridge appears and rejects after the time-out', async () => {
    vi.useFakeTimers();
    const late = waitForBridge(1000);
    await vi.advanceTimersByTimeAsync(200);
    installBridge({});
    await vi.advanceTimersByTimeAsync(50);
    await expect(late).resolves.toBeUndefined();

    delete (globalThis as Record<string, unknown>).__VARNEX__;
    const never = waitForBridge(1000);
    const outcome = expect(never).rejects.toThrow(/not ready within 1000 ms/);
    await vi.advanceTimersByTimeAsync(1100);
    await outcome;
  });
});

describe('start decision', () => {
  const healthy: SetupHealth = {
    vm_runtime_installed: true, vm_exists: true, vm_running: true, env_file_valid: true, needs_vm_setup: false,
    setup_complete: true, needs_gateway: false, has_stored_image: false, reprovision_active: false,
  };
  function run(user: unknown, health: Partial<SetupHealth> | Error) {
    const steps: string[] = [];
    const ops: StartOps = {
      waitForBridge: async () => {},
      getUserInfo: async () => user as never,
      validateSetupHealth: async () => {
        if (health instanceof Error) throw health;
        steps.push('health');
        return { ...healthy, ...health };
      },
      setModalMode: async () => void steps.push('modal'),
      setFullscreenMode: async () => void steps.push('fullscreen'),
      load: (url) => void steps.push(`load ${url}`),
      track: (name, props) => void steps.push(`track ${name}${props ? ' ' + JSON.stringify(props) : ''}`),
      webBaseUrl: () => 'https://app.example.com',
    };
    return decideStart(ops).then(() => steps);
  }
  const user = { token: 't', email: 'ana@example.com', user_id: 'u-1' };

  it.each([
    ['signed out: sign-in page, maximised, no health check', null, {},
      ['track Desktop Auth Redirect To Login', 'load https://app.example.com/auth/desktop', 'fullscreen']],
    ['gateway and reprovision without an image: choose', user, { needs_gateway: true, reprovision_active: true },
      ['health', 'modal', 'track Desktop Setup Routed {"action":"choose_image","source":"needs_gateway"}', 'load /setup/choose']],
    ['only reprovision with a stored image: downloading', user, { reprovision_active: true, has_stored_image: true },
      ['health', 'modal', 'track Desktop Setup Routed {"action":"downloading","source":"reprovision_active"}', 'load /setup/downloading']],
    ['healthy: projects screen, maximised', user, {},
      ['health', 'fullscreen', 'track Desktop Setup Routed {"action":"getting_started","source":"ready"}', 'load /getting-started']],
  ])('%s', async (_what, who, health, expected) => {
    expect(await run(who, health)).toEqual(expected);
  });

  it('a failing health check ends the decision with a log line and no navigation', async () => {
    expect(await run(user, new Error('wsl gone'))).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('Failed to check auth and setup:', new Error('wsl gone'));
  });

  it('names the first set-up reason in order', () => {
    expect(setupReason({ ...healthy, needs_vm_setup: true, needs_gateway: true })).toBe('needs_vm_setup');
    expect(setupReason(healthy)).toBeNull();
  });
});

describe('hosted API', () => {
  it.each([
    ['existing name with its project', JSON.stringify({ error: 'Project with this name already exists', existingProject: { project_name: 'A' } }), 'Project "A" already exists'],
    ['existing name without its project', JSON.stringify({ error: 'Project with this name already exists' }), 'Project with this name already exists'],
    ['other error', JSON.stringify({ error: 'quota reached' }), 'quota reached'],
    ['detail only', JSON.stringify({ detail: 'name too long' }), 'name too long'],
    ['message only', JSON.stringify({ message: 'try later' }), 'try later'],
    ['plain text', 'Bad Gateway', 'Bad Gateway'],
  ])('projectErrorMessage: %s', (_what, body, expected) => {
    expect(projectErrorMessage(body)).toBe(expected);
  });

  it.each([
    ['windows', 'windows'], ['macos', 'macos'], ['linux', 'linux'], ['freebsd', 'linux'],
  ])('getPlatformOs: %s gives %s', async (answer, expected) => {
    installBridge({ 'plugin:os|platform': answer });
    expect(await getPlatformOs()).toBe(expected);
  });

  it('createProject sends the bearer token to the base URL and reads the conflict', async () => {
    const calls = installBridge({
      get_user_info: { token: 'tok-1', email: 'ana@example.com', user_id: 'u-1' },
      'plugin:http|fetch': 7,
      'plugin:http|fetch_send': { status: 409, statusText: 'Conflict', url: '', headers: [], rid: 7 },
      'plugin:http|fetch_read_body': btoa(JSON.stringify({ error: 'Project with this name already exists', existingProject: { project_name: 'A' } })),
    });
    await expect(createProject('A', 'C:\\a')).rejects.toThrow('Project "A" already exists');
    const fetchCall = calls.find((c) => c.cmd === 'plugin:http|fetch')!;
    expect(fetchCall.args.clientConfig).toEqual({
      method: 'POST',
      url: 'http://localhost:3000/api/v1/projects',
      headers: [['Content-Type', 'application/json'], ['Authorization', 'Bearer tok-1']],
      body: JSON.stringify({ project_name: 'A', description: '', local_path: 'C:\\a' }),
    });
  });

  it('a signed-out user has no token', async () => {
    installBridge({ get_user_info: null });
    await expect(createProject('A', 'C:\\a')).rejects.toThrow('No authentication token found');
  });
});

describe('notifications', () => {
  it.each([
    ['granted at once', { is: true, request: 'granted' }, true, ['plugin:notification|is_permission_granted']],
    ['granted on request', { is: false, request: 'granted' }, true,
      ['plugin:notification|is_permission_granted', 'plugin:notification|request_permission']],
    ['refused on request', { is: false, request: 'denied' }, false,
      ['plugin:notification|is_permission_granted', 'plugin:notification|request_permission']],
  ])('%s: asked once, then the kept answer', async (_what, answers, granted, asked) => {
    const { initNotifications, resetNotificationsForTests } = await import('./notifications');
    resetNotificationsForTests();
    const calls = installBridge({
      'plugin:notification|is_permission_granted': answers.is,
      'plugin:notification|request_permission': answers.request,
    });
    expect(await initNotifications()).toBe(granted);
    expect(await initNotifications()).toBe(granted);
    expect(calls.map((c) => c.cmd)).toEqual(asked);
  });

  it('a refused permission skips the notification; a plug-in failure never reaches the caller', async () => {
    const { notifySetupResult, resetNotificationsForTests } = await import('./notifications');
    resetNotificationsForTests();
    let calls = installBridge({ 'plugin:notification|is_permission_granted': false, 'plugin:notification|request_permission': 'denied' });
    await notifySetupResult(true);
    expect(calls.some((c) => c.cmd === 'plugin:notification|notify')).toBe(false);
    expect(console.warn).toHaveBeenCalledWith('Notification permission not granted, skipping notification');

    resetNotificationsForTests();
    calls = installBridge({ 'plugin:notification|is_permission_granted': true, 'plugin:notification|notify': undefined });
    await notifySetupResult(false);
    expect(calls[calls.length - 1]).toEqual({
      cmd: 'plugin:notification|notify',
      args: { title: 'Environment Setup Failed', body: 'There was an error setting up your environment. Click to view details.' },
    });

    resetNotificationsForTests();
    installBridge({ 'plugin:notification|is_permission_granted': true });
    await expect(notifySetupResult(true)).resolves.toBeUndefined();
    expect(console.warn).toHaveBeenCalledWith(
      'Failed to send notification (this is expected in dev mode on Linux):',
      'Command plugin:notification|notify not found',
    );
  });
});
