// The render tree: error boundary, router, the set-up providers, the update provider, then the shell's overlay
// beside the routes.
import { BrowserRouter } from 'react-router-dom';
import { AppErrorBoundary } from './components/AppErrorBoundary';
import { CleanupOverlay } from './components/CleanupOverlay';
import { AppRoutes } from './routes';
import { SetupProviders } from './setup/providers';
import { UpdateProvider } from './update/UpdateProvider';
import { BlockingUpdateDialog, UpdatePrompt } from './update/UpdateDialogs';

export function Root() {
  return (
    <AppErrorBoundary>
      <BrowserRouter>
        <SetupProviders>
          {/* Program updates live as long as the interface; their dialogs lie over every screen. */}
          <UpdateProvider>
            <CleanupOverlay />
            <BlockingUpdateDialog />
            <UpdatePrompt />
            <AppRoutes />
          </UpdateProvider>
        </SetupProviders>
      </BrowserRouter>
    </AppErrorBoundary>
  );
}
