// The building blocks every screen shares: frame, header, buttons, progress bar, notices, status block and
// statistic cells, and the opening of an address with the system's handler.
import type { ReactNode } from 'react';
import { pageBridge } from '../bridge';
import { clampPercent, noPercentYet, shownPercent } from '../format';
import type { Progress } from '../types';
import { IconSpinner } from './icons';

export function ScreenFrame({ tight, children }: { tight?: boolean; children: ReactNode }) {
  return <div className={tight ? 'frame tight' : 'frame'}>{children}</div>;
}

export type Mood = 'primary' | 'warning' | 'destructive';

export function ScreenHeader({ mood, icon, title, subtitle }: { mood: Mood; icon: ReactNode; title: string; subtitle?: ReactNode }) {
  return (
    <div className="header">
      <div className={`tile ${mood}`}>{icon}</div>
      <div>
        <h1 className="title">{title}</h1>
        {subtitle ? <p className="subtitle">{subtitle}</p> : null}
      </div>
    </div>
  );
}

export type ButtonLook = 'default' | 'destructive' | 'outline' | 'ghost';

export function Button(props: {
  look?: ButtonLook;
  icon?: ReactNode;
  iconAfter?: ReactNode;
  disabled?: boolean;
  loading?: boolean;
  loadingText?: string;
  onClick?: () => void;
  children: ReactNode;
  marker?: Record<string, string>;
  tabIndex?: number;
}) {
  const { look = 'default', icon, iconAfter, disabled, loading, loadingText, onClick, children, marker, tabIndex } = props;
  const hasIcon = !!(icon || iconAfter || loading);
  return (
    <button type="button" className={`btn ${look}${hasIcon ? ' has-icon' : ''}`} disabled={disabled || loading}
      aria-busy={loading ? true : undefined} onClick={onClick} tabIndex={tabIndex} {...marker}>
      {loading ? (
        <>
          <IconSpinner />
          {loadingText ?? children}
        </>
      ) : (
        <>
          {icon}
          {children}
          {iconAfter}
        </>
      )}
    </button>
  );
}

export function ProgressBar({ value, indeterminate }: { value: number; indeterminate?: boolean }) {
  if (indeterminate)
    return (
      <div className="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100}>
        <div className="bar-indeterminate" />
      </div>
    );
  const v = clampPercent(value);
  return (
    <div className="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={v} data-percent={v}>
      <div className={v > 0 && v < 100 ? 'bar-fill sheen' : 'bar-fill'} style={{ width: `${v}%` }} />
    </div>
  );
}

export function Alert({ look = 'default', title, children }: { look?: 'default' | 'warning'; title?: string; children: ReactNode }) {
  return (
    <div className={`alert ${look}`} role="alert">
      {title ? <div className="alert-title">{title}</div> : null}
      <div className="alert-description">{children}</div>
    </div>
  );
}

// Message and percent under a bar; the text is the record's, drawn as text.
export function StatusRow({ message, percentText }: { message: string; percentText: string | null }) {
  return (
    <div className="status-row">
      <span className="status-text" title={message} data-status-line="">{message}</span>
      <span className="percent-text" {...(percentText === null ? {} : { 'data-percent': percentText })}>
        {percentText === null ? '' : `${percentText}%`}
      </span>
    </div>
  );
}

export function StatusBlock({ progress, indeterminate }: { progress: Progress; indeterminate?: boolean }) {
  const value = shownPercent(progress);
  return (
    <div>
      <ProgressBar value={value} indeterminate={indeterminate} />
      <StatusRow message={progress.message ?? ''} percentText={indeterminate ? null : String(value)} />
    </div>
  );
}

// A step that failed and waits to run again: the record says why, and the whole text is shown.
export const isRetryNotice = (p: Progress) => !!p.error_class && p.stage !== 'error' && p.stage !== 'blocked';

export function RetryNotice({ progress }: { progress: Progress }) {
  if (!isRetryNotice(progress)) return null;
  return (
    <div data-retry-reason="">
      <Alert look="warning" title="Trying again">{progress.message ?? ''}</Alert>
    </div>
  );
}

// Indeterminate while there is no figure yet. A retry notice shows its reason whole beneath.
export function RunStatusBlock({ progress }: { progress: Progress }) {
  const retry = isRetryNotice(progress);
  return (
    <>
      <StatusBlock progress={retry ? { ...progress, message: '' } : progress} indeterminate={noPercentYet(progress)} />
      <RetryNotice progress={progress} />
    </>
  );
}

export function StatCell({ label, value }: { label: string; value?: string }) {
  return (
    <div className="stat">
      <div className="stat-label">{label}</div>
      <div className="stat-value">{value ?? '—'}</div>
    </div>
  );
}

export async function openExternalUrl(url: string): Promise<void> {
  await pageBridge().invoke('plugin:opener|open_url', { url });
}
