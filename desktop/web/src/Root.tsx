// The render tree: error boundary, router, then the shell's overlay beside the routes. The set-up, update and
// session providers wrap the routes here as their screens arrive.
import { BrowserRouter } from 'react-router-dom';
import { AppErrorBoundary } from './components/AppErrorBoundary';
import { CleanupOverlay } from './components/CleanupOverlay';
import { AppRoutes } from './routes';

export function Root() {
  return (
    <AppErrorBoundary>
      <BrowserRouter>
        <CleanupOverlay />
        <AppRoutes />
      </BrowserRouter>
    </AppErrorBoundary>
  );
}
