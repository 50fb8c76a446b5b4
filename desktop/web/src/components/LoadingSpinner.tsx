// The shared loading widget: a turning ring with an optional message, inline or centred on a white page.
import type { CSSProperties } from 'react';

export interface LoadingSpinnerProps {
  message?: string;
  size?: 'small' | 'medium' | 'large';
  spinnerColor?: string;
  textColor?: string;
  fullScreen?: boolean;
}

const dimensions = {
  small: { across: '2rem', border: '2px' },
  medium: { across: '4rem', border: '4px' },
  large: { across: '6rem', border: '4px' },
};

export function LoadingSpinner({
  message = 'Loading...',
  size = 'medium',
  spinnerColor = '#009D51',
  textColor = '#28282a',
  fullScreen = false,
}: LoadingSpinnerProps) {
  const d = dimensions[size];
  const ring: CSSProperties = {
    width: d.across,
    height: d.across,
    border: `${d.border} solid #e5e7eb`,
    borderTopColor: spinnerColor,
    borderRadius: '50%',
    animation: 'varnex-spin 1s linear infinite',
    boxSizing: 'border-box',
  };
  const body = (
    <div className="spinner" role="status" style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: '1rem' }}>
      <div style={ring} />
      {message !== '' && <p style={{ fontSize: '16px', color: textColor, margin: 0 }}>{message}</p>}
    </div>
  );
  if (!fullScreen) return body;
  return (
    <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'center', minHeight: '100vh', background: '#fff' }}>
      {body}
    </div>
  );
}
