// Desktop notifications through the notification plug-in; permission is asked once per document load.
import { invoke } from './bridge';

let asked = false;
let granted = false;

function webViewDecision(): boolean | null {
  const N = (globalThis as { Notification?: { permission?: string } }).Notification;
  if (!N || N.permission === undefined || N.permission === 'default') return null;
  return N.permission === 'granted';
}

export async function initNotifications(): Promise<boolean> {
  if (asked) return granted;
  try {
    let answer = webViewDecision() ?? (await invoke<boolean>('plugin:notification|is_permission_granted'));
    if (!answer) {
      const requested = await invoke<string>('plugin:notification|request_permission');
      answer = requested === 'granted';
    }
    granted = Boolean(answer);
    asked = true;
    console.info('Notifications initialized, permission: ' + (granted ? 'granted' : 'denied'));
    return granted;
  } catch (error) {
    console.error('Failed to initialize notifications:', error);
    asked = true;
    granted = false;
    return false;
  }
}

export async function sendNotification(title: string, body: string): Promise<void> {
  try {
    if (!asked) await initNotifications();
    if (!granted) {
      console.warn('Notification permission not granted, skipping notification');
      return;
    }
    console.info('Sending notification: ' + `"${title}" - "${body}"`);
    await invoke('plugin:notification|notify', { title, body });
  } catch (error) {
    console.warn('Failed to send notification (this is expected in dev mode on Linux):', error);
  }
}

export function notifySetupResult(success: boolean): Promise<void> {
  return success
    ? sendNotification('Environment Setup Complete', 'Your machine is now ready. Click to continue setup.')
    : sendNotification(
        'Environment Setup Failed',
        'There was an error setting up your environment. Click to view details.',
      );
}

export function resetNotificationsForTests(): void {
  asked = false;
  granted = false;
}
