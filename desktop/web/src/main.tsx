// Boot: error reports first, then analytics and browser telemetry, the endpoint configuration (at most 5 s),
// then the interface renders into #root.
import { initBrowserErrorReports } from './shell/telemetry/errorReports';
import { createRoot } from 'react-dom/client';
import { Root } from './Root';
import { fetchEndpointConfig } from './shell/endpoint';
import { initAnalytics } from './shell/telemetry/productAnalytics';
import { initBrowserTelemetry } from './shell/telemetry/browserTelemetry';
import './styles.css';

initBrowserErrorReports();
initAnalytics();
initBrowserTelemetry();

void fetchEndpointConfig(5000).finally(() => {
  createRoot(document.getElementById('root')!).render(<Root />);
});
