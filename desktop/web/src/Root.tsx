// The render tree: error boundary, router, the set-up and session providers, then the shell's overlay beside
// the routes.
import { BrowserRouter } from 'react-router-dom';
import { AppErrorBoundary } from './components/AppErrorBoundary';
import { CleanupOverlay } from './components/CleanupOverlay';
import { AppRoutes } from './routes';
import { SetupProviders } from './setup/providers';

export function Root() {
  return (
    <AppErrorBoundary>
      <BrowserRouter>
        <SetupProviders>
          <CleanupOverlay />
          <AppRoutes />
        </SetupProviders>
      </BrowserRouter>
    </AppErrorBoundary>
  );
}
