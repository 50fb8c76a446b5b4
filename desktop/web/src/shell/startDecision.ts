// Where a start of the interface lands: the hosted sign-in page, a set-up step, or the projects screen.
import type { UserInfo } from './hostedApi';

export interface SetupHealth {
  vm_runtime_installed: boolean;
  vm_exists: boolean;
  vm_running: boolean;
  env_file_valid: boolean;
  needs_vm_setup: boolean;
  setup_complete: boolean;
  needs_gateway: boolean;
  has_stored_image: boolean;
  reprovision_active: boolean;
}

// The hosted application's page for signing the desktop program in, under the web application base URL.
export const DESKTOP_SIGN_IN_PATH = '/auth/desktop';

export interface StartOps {
  waitForBridge(): Promise<void>;
  getUserInfo(): Promise<UserInfo | null>;
  validateSetupHealth(): Promise<SetupHealth>;
  setModalMode(): Promise<void>;
  setFullscreenMode(): Promise<void>;
  load(url: string): void;
  track(name: string, properties?: Record<string, unknown>): void;
  webBaseUrl(): string;
}

const setupReasons = ['needs_vm_setup', 'needs_gateway', 'reprovision_active'] as const;

// The first set-up reason the health record shows, in order of precedence; null when set-up is complete.
export function setupReason(health: SetupHealth): (typeof setupReasons)[number] | null {
  return setupReasons.find((key) => health[key] === true) ?? null;
}

export async function decideStart(ops: StartOps): Promise<void> {
  try {
    await ops.waitForBridge();
  } catch (error) {
    console.error('App initialization failed:', error);
  }
  try {
    const user = await ops.getUserInfo();
    if (!user) {
      ops.track('Desktop Auth Redirect To Login');
      ops.load(ops.webBaseUrl() + DESKTOP_SIGN_IN_PATH);
      await ops.setFullscreenMode();
      return;
    }
    const health = await ops.validateSetupHealth();
    console.info('Setup health check:', health);
    const reason = setupReason(health);
    if (reason !== null) {
      await ops.setModalMode();
      if (health.has_stored_image) {
        console.info(`Skipping image selection (stored image exists), routing to /setup/downloading: ${reason}`);
        ops.track('Desktop Setup Routed', { action: 'downloading', source: reason });
        ops.load('/setup/downloading');
      } else {
        console.info(`Routing to /setup/choose: ${reason}`);
        ops.track('Desktop Setup Routed', { action: 'choose_image', source: reason });
        ops.load('/setup/choose');
      }
      return;
    }
    await ops.setFullscreenMode();
    ops.track('Desktop Setup Routed', { action: 'getting_started', source: 'ready' });
    ops.load('/getting-started');
  } catch (error) {
    console.error('Failed to check auth and setup:', error);
  }
}
