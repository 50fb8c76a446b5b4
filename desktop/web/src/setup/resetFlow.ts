// The environment reset that the set-up screens offer: wipe the local environment, sign out, and leave for the
// hosted sign-in page, whatever the two back-end calls answer.
import { clearUserIdentity, trackEvent } from '../shell/analytics';
import { invoke } from '../shell/bridge';
import { webBaseUrl } from '../shell/endpoint';

export interface ResetFlow {
  confirmEvent: string;
  source: string;
  resetFailedLog: string;
  clearUserFailedLog: string;
}

export async function runEnvironmentReset(flow: ResetFlow, load: (url: string) => void = (u) => window.location.assign(u)) {
  trackEvent(flow.confirmEvent, { source: flow.source });
  try {
    await invoke('clear_and_start_from_scratch');
  } catch (error) {
    console.error(flow.resetFailedLog, error);
  }
  try {
    await invoke('delete_user_info');
  } catch (error) {
    console.error(flow.clearUserFailedLog, error);
  }
  clearUserIdentity();
  load(`${webBaseUrl()}/auth?force_logout=true`);
}
