// Boot: endpoint configuration (at most 5 s), then the interface renders into #root.
import { createRoot } from 'react-dom/client';
import { Root } from './Root';
import { fetchEndpointConfig } from './shell/endpoint';
import './styles.css';

void fetchEndpointConfig(5000).finally(() => {
  createRoot(document.getElementById('root')!).render(<Root />);
});
