// Covers the window while the program shuts its local environment down after a close request.
import { useEffect, useState } from 'react';
import { listen } from '../shell/bridge';
import { LoadingSpinner } from './LoadingSpinner';

export function CleanupOverlay() {
  const [visible, setVisible] = useState(false);
  useEffect(() => {
    const unlisteners: Promise<() => void>[] = [
      listen('cleanup-started', () => setVisible(true)),
      listen('cleanup-finished', () => setVisible(false)),
    ];
    return () => {
      for (const u of unlisteners) u.then((off) => off()).catch(() => {});
    };
  }, []);
  if (!visible) return null;
  return (
    <div
      data-testid="cleanup-overlay"
      style={{
        position: 'fixed', inset: 0, zIndex: 2147483647, background: '#fff',
        display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center', gap: '1.5rem',
      }}
    >
      <LoadingSpinner size="large" message="" spinnerColor="#009D51" />
      <p style={{ fontSize: '18px', fontWeight: 500, color: '#28282a', margin: 0 }}>Shutting down local environment…</p>
    </div>
  );
}
