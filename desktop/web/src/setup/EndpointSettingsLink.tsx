// "Server settings" beside a screen's footer, only in builds whose endpoint can be changed.
import { trackEvent } from '../shell/analytics';
import { bootEndpointConfig } from '../shell/endpoint';

export function EndpointSettingsLink({ source }: { source: string }) {
  const config = bootEndpointConfig();
  if (!config || config.settings_visible !== true) return null;
  return (
    <>
      <span className="footer-separator">·</span>
      <button
        type="button"
        className="link-button"
        data-testid="endpoint-settings-link"
        title={`Server: ${config.base_url}`}
        onClick={() => {
          trackEvent('Desktop Endpoint Settings Opened', { source });
          window.location.assign('/settings/endpoint');
        }}
      >
        Server settings
      </button>
    </>
  );
}
