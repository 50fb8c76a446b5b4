// The root screen: decides once per mount where this start lands and loads that page.
import { useEffect, useState } from 'react';
import { LoadingSpinner } from './components/LoadingSpinner';
import { trackEvent } from './shell/analytics';
import { invoke, waitForBridge } from './shell/bridge';
import { webBaseUrl } from './shell/endpoint';
import type { UserInfo } from './shell/hostedApi';
import { initNotifications } from './shell/notifications';
import { decideStart, type SetupHealth } from './shell/startDecision';
import { setFullscreenMode, setModalMode } from './shell/windowModes';

export function App() {
  const [deciding, setDeciding] = useState(true);
  useEffect(() => {
    void initNotifications();
    trackEvent('Desktop App Initialized');
    void decideStart({
      waitForBridge: () => waitForBridge(10000),
      getUserInfo: () => invoke<UserInfo | null>('get_user_info'),
      validateSetupHealth: () => invoke<SetupHealth>('validate_setup_health', {}),
      setModalMode,
      setFullscreenMode,
      // Replacing keeps one history entry: the window has no back control, and a page's window.close() stays
      // allowed to close the window.
      load: (url) => window.location.replace(url),
      track: trackEvent,
      webBaseUrl,
    }).finally(() => setDeciding(false));
  }, []);
  return deciding ? <LoadingSpinner fullScreen message="Loading..." /> : null;
}
