// Product analytics (page views, clicks, inputs, scrolls, form submissions and session recordings); only in the
// production namespace. The interface sends it no named events.
// The package's default entry carries the session recorder in the bundle; its other entries fetch the recorder
// from the vendor's servers when recording starts, a script the page's policy refuses.
import mixpanel from 'mixpanel-browser';
import { registerAnalyticsClient } from '../analytics';
import { reportingSettings } from './settings';

let started = false;

export function initAnalytics(): void {
  if (started) return;
  started = true;
  try {
    const s = reportingSettings();
    if (!s.analyticsEnabled || s.mixpanelToken === '') return;
    mixpanel.init(s.mixpanelToken, {
      ...(s.mixpanelApiHost ? { api_host: s.mixpanelApiHost } : {}),
      track_pageview: 'full-url',
      autocapture: { pageview: 'full-url', click: true, input: true, scroll: true, submit: true, capture_text_content: true },
      record_sessions_percent: 100,
      persistence: 'localStorage',
    });
    registerAnalyticsClient({
      identify: (id) => mixpanel.identify(id),
      setProfile: (props) => mixpanel.people.set(props),
      distinctId: () => {
        const id = mixpanel.get_distinct_id();
        return id === undefined || id === null ? undefined : String(id);
      },
      sessionId: () => {
        const props = mixpanel.get_session_recording_properties() as Record<string, unknown>;
        const id = props.$mp_replay_id ?? props.mp_replay_id;
        return id === undefined || id === null ? undefined : String(id);
      },
    });
  } catch {
    // without analytics the interface goes on
  }
}
