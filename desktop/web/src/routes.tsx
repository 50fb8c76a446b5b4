// The route table of the interface's own pages; any other path goes back to the root screen.
import { Navigate, Route, Routes } from 'react-router-dom';
import { App } from './App';
import { PendingScreen } from './screens/Pending';

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<App />} />
      <Route path="/setup/*" element={<PendingScreen title="Set up your local environment" />} />
      <Route path="/settings/endpoint" element={<PendingScreen title="Server settings" />} />
      <Route path="/getting-started/*" element={<PendingScreen title="Projects" />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}
