// The route table of the interface's own pages; any other path goes back to the root screen.
import { Navigate, Route, Routes } from 'react-router-dom';
import { App } from './App';
import { SetupRoute } from './setup/SetupRoute';
import { EndpointSettingsScreen } from './settings/EndpointSettingsScreen';
import { ProjectsRoute } from './projects/ProjectsScreen';

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<App />} />
      <Route path="/setup/*" element={<SetupRoute />} />
      <Route path="/settings/endpoint" element={<EndpointSettingsScreen />} />
      <Route path="/getting-started/*" element={<ProjectsRoute />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}

// The route patterns, for naming page loads and route changes in traces (most specific first).
export const ROUTE_PATTERNS = ['/setup/*', '/settings/endpoint', '/getting-started/*', '/'];

export function routeName(pathname: string): string {
  for (const p of ROUTE_PATTERNS) {
    if (p.endsWith('/*') ? pathname === p.slice(0, -2) || pathname.startsWith(p.slice(0, -1)) : pathname === p) return p;
  }
  return '*';
}
