// The update views: the full-window dialog for a blocking prompt and every forced reinstall, the small card for
// the rest, the forced reinstall's steps. They read the update context and keep no update state of their own;
// the full-window dialog owns the auto-restart countdown.
import { useEffect, useState, type CSSProperties } from 'react';
import { formatBytes, notesSummary, type UpdateOffer } from './updateController';
import { ReleaseNotesView } from './ReleaseNotesView';
import { useUpdateContext } from './UpdateProvider';

const GREEN = '#16a34a';
const BLUE = '#2563eb';
const RED = '#dc2626';
const PURPLE = '#7c3aed';
const GREY = '#9ca3af';

export function showsBlockingDialog(offer: UpdateOffer | null): boolean {
  if (!offer) return false;
  if (offer.updateMode === 'prompt') return offer.blocking;
  return offer.updateMode === 'force-reinstall' && !!offer.installPackageUrl && !!offer.installPackageSignature;
}

export function showsPrompt(offer: UpdateOffer | null): boolean {
  if (!offer || showsBlockingDialog(offer)) return false;
  return !(offer.updateMode === 'force-reinstall');
}

// One tick of the auto-restart countdown: the next value, and whether to restart now.
export function countdownTick(countdown: number | null, cancelled: boolean): { next: number | null; restart: boolean } {
  if (countdown === null || cancelled) return { next: null, restart: false };
  if (countdown <= 1) return { next: 0, restart: true };
  return { next: countdown - 1, restart: false };
}

const STEPS = [
  { key: 'download', label: 'Download' },
  { key: 'verify', label: 'Verify' },
  { key: 'install', label: 'Install' },
];

export function UpdateStepIndicator({ activeIndex }: { activeIndex: number }) {
  return (
    <div data-testid="update-steps" style={{ display: 'flex', gap: 8, justifyContent: 'center', margin: '12px 0' }}>
      {STEPS.map((step, i) => {
        const color = i < activeIndex ? GREEN : i === activeIndex ? BLUE : GREY;
        return (
          <span
            key={step.key}
            data-step={step.key}
            data-state={i < activeIndex ? 'done' : i === activeIndex ? 'active' : 'pending'}
            style={{ padding: '2px 10px', borderRadius: 999, border: `1px solid ${color}`, color, fontSize: 12 }}
          >
            {i < activeIndex ? '✓ ' : ''}
            {step.label}
          </span>
        );
      })}
    </div>
  );
}

function ProgressBar({ percentage, color }: { percentage: number; color: string }) {
  return (
    <div style={{ height: 6, background: '#e5e7eb', borderRadius: 3, overflow: 'hidden' }}>
      <div style={{ width: `${Math.max(0, Math.min(100, percentage))}%`, height: '100%', background: color }} />
    </div>
  );
}

const mainButton: CSSProperties = {
  width: '100%',
  padding: '10px 0',
  border: 'none',
  borderRadius: 8,
  background: GREEN,
  color: 'white',
  fontWeight: 600,
  cursor: 'pointer',
};
const linkButton: CSSProperties = {
  background: 'none',
  border: 'none',
  color: '#6b7280',
  textDecoration: 'underline',
  fontSize: 12,
  cursor: 'pointer',
  marginTop: 8,
};

export function BlockingUpdateDialog() {
  const { updateState, handleUpdateNow, handleUpdateLater, handleRestart } = useUpdateContext();
  const { updateCheck: offer, isDownloading, isVerifying, isInstalling, isUpdateComplete, downloadProgress, error } =
    updateState;
  const [countdown, setCountdown] = useState<number | null>(null);
  const [cancelled, setCancelled] = useState(false);
  const visible = showsBlockingDialog(offer);
  const promptMode = offer?.updateMode === 'prompt';
  const counting = visible && isUpdateComplete && !error && promptMode && !cancelled;

  useEffect(() => {
    if (!counting) return undefined;
    let value: number | null = 10;
    setCountdown(10);
    const timer = setInterval(() => {
      const { next, restart } = countdownTick(value, false);
      value = next;
      setCountdown(next);
      if (restart) {
        clearInterval(timer);
        void handleRestart();
      }
    }, 1000);
    return () => clearInterval(timer);
  }, [counting, handleRestart]);

  if (!visible || !offer) return null;
  const busy = isDownloading || isVerifying || isInstalling;
  const stepIndex = isInstalling ? 2 : isVerifying ? 1 : isDownloading ? 0 : -1;
  const title = isUpdateComplete
    ? 'Update Installed'
    : isInstalling
      ? 'Installing...'
      : isVerifying
        ? 'Verifying Package...'
        : isDownloading
          ? 'Downloading...'
          : promptMode
            ? 'Update Available'
            : 'Update Required';
  const badgeColor = isUpdateComplete ? GREEN : busy ? BLUE : GREEN;
  const badge = isUpdateComplete ? '✓' : isVerifying ? '🛡' : '⬇';

  return (
    <div
      role="dialog"
      aria-modal="true"
      data-testid="blocking-update-dialog"
      style={{ position: 'fixed', inset: 0, background: 'rgba(0,0,0,0.5)', zIndex: 9999, display: 'flex',
               alignItems: 'center', justifyContent: 'center' }}
    >
      <div style={{ background: 'white', borderRadius: 12, padding: 24, width: '100%', maxWidth: 480,
                    boxSizing: 'border-box', textAlign: 'center' }}>
        {error ? (
          <div role="alert" style={{ border: `1px solid ${RED}`, background: '#fef2f2', borderRadius: 8, padding: 12,
                                     color: RED, textAlign: 'left' }}>
            <strong>⚠ Installation Failed</strong>
            <p style={{ margin: '6px 0 0', display: '-webkit-box', WebkitLineClamp: 3, WebkitBoxOrient: 'vertical',
                        overflow: 'hidden' }}>
              {error}
            </p>
          </div>
        ) : (
          <>
            <div style={{ width: 48, height: 48, borderRadius: 24, background: badgeColor, color: 'white',
                          margin: '0 auto', display: 'flex', alignItems: 'center', justifyContent: 'center',
                          fontSize: 22 }}>
              {badge}
            </div>
            <h2 style={{ margin: '12px 0 4px' }}>{title}</h2>
            <div style={{ color: '#6b7280' }}>Version {offer.version}</div>
            {!promptMode && <UpdateStepIndicator activeIndex={stepIndex} />}
          </>
        )}
        {isDownloading && (
          <div style={{ margin: '12px 0', textAlign: 'left' }}>
            <div style={{ display: 'flex', justifyContent: 'space-between', fontSize: 13 }}>
              <span>Downloading installer...</span>
              <span>{downloadProgress.percentage}%</span>
            </div>
            <ProgressBar percentage={downloadProgress.percentage} color={BLUE} />
            {downloadProgress.totalBytes !== null && (
              <div style={{ display: 'flex', justifyContent: 'space-between', fontSize: 12, color: '#6b7280' }}>
                <span>{formatBytes(downloadProgress.downloadedBytes)}</span>
                <span>{formatBytes(downloadProgress.totalBytes)}</span>
              </div>
            )}
          </div>
        )}
        {isVerifying && (
          <div style={{ margin: '12px 0', padding: 10, borderRadius: 8, background: '#f5f3ff', color: PURPLE }}>
            ⟳ Verifying package signature...
          </div>
        )}
        {isInstalling && (
          <div style={{ margin: '12px 0', padding: 10, borderRadius: 8, background: '#f0fdf4', color: GREEN }}>
            ⟳ Installing update... Please wait.
          </div>
        )}
        {isUpdateComplete && !error && (
          <div style={{ margin: '12px 0', padding: 10, borderRadius: 8, background: '#f0fdf4', color: GREEN }}>
            ✓{' '}
            {countdown !== null && countdown > 0
              ? `Update installed. Restarting automatically in ${countdown}s…`
              : cancelled
                ? 'Update installed. Click Restart Now when ready.'
                : 'Update installed successfully. Restart to apply.'}
          </div>
        )}
        {offer.notes && !busy && !isUpdateComplete && !error && (
          <div style={{ margin: '12px 0', maxHeight: 144, overflowY: 'auto', background: '#f9fafb', borderRadius: 8,
                        padding: 10, textAlign: 'left' }}>
            <ReleaseNotesView markdown={offer.notes} />
          </div>
        )}
        <div style={{ marginTop: 16 }}>
          {!error && !busy && !isUpdateComplete && (
            <button type="button" style={mainButton} onClick={() => void handleUpdateNow()}>
              ⬇ {promptMode ? 'Update Now' : 'Download & Install'}
            </button>
          )}
          {error && !busy && (
            <button type="button" style={mainButton} onClick={() => void handleUpdateNow()}>
              ↻ Try Again
            </button>
          )}
          {isUpdateComplete && !error && (
            <button type="button" style={mainButton} onClick={() => void handleRestart()}>
              ↻ {countdown !== null && countdown > 0 ? `Restart Now (${countdown})` : 'Restart Now'}
            </button>
          )}
          {isUpdateComplete && !error && countdown !== null && countdown > 0 && (
            <button
              type="button"
              style={linkButton}
              onClick={() => {
                setCancelled(true);
                setCountdown(null);
              }}
            >
              Cancel auto-restart
            </button>
          )}
          {!busy && error && (
            <button type="button" style={{ ...linkButton, textDecoration: 'none' }} onClick={() => void handleUpdateLater()}>
              Close
            </button>
          )}
          {!busy && !error && !isUpdateComplete && (
            <button type="button" style={linkButton} onClick={() => void handleUpdateLater()}>
              Skip update, I acknowledge that some functionality may not work as expected
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

const closeButton: CSSProperties = {
  background: 'none',
  border: 'none',
  color: '#6b7280',
  fontSize: 16,
  lineHeight: 1,
  cursor: 'pointer',
  padding: 0,
  marginLeft: 8,
};
const plainButton: CSSProperties = {
  width: '100%',
  padding: '8px 0',
  marginTop: 6,
  border: '1px solid #d1d5db',
  borderRadius: 8,
  background: 'white',
  color: '#374151',
  cursor: 'pointer',
};
const spinner = <span aria-hidden="true" className="update-spinner">⟳</span>;

// A bar that moves without end: the back end installs and says nothing of how far it is.
function EndlessBar() {
  return (
    <div data-testid="update-endless-bar" style={{ height: 6, background: '#e5e7eb', borderRadius: 3, overflow: 'hidden' }}>
      <style>{'@keyframes update-endless { from { margin-left: -40%; } to { margin-left: 100%; } }'}</style>
      <div style={{ width: '40%', height: '100%', background: BLUE, animation: 'update-endless 1.2s linear infinite' }} />
    </div>
  );
}

export function UpdatePrompt() {
  const { updateState, handleUpdateNow, handleUpdateLater, handleRestart } = useUpdateContext();
  const { updateCheck: offer, isUpdating, isUpdateComplete, downloadProgress, error } = updateState;
  if (!showsPrompt(offer) || !offer) return null;
  const card: CSSProperties = {
    position: 'fixed', right: 16, bottom: 16, width: 320, background: 'white', borderRadius: 10, padding: 14,
    boxShadow: '0 4px 16px rgba(0,0,0,0.2)', zIndex: 60, fontSize: 13, boxSizing: 'border-box',
  };
  const head: CSSProperties = { display: 'flex', alignItems: 'center', gap: 6 };
  const dismiss = (
    <button type="button" aria-label="Dismiss" style={closeButton} onClick={() => void handleUpdateLater()}>
      ✕
    </button>
  );
  if (error) {
    return (
      <div data-testid="update-prompt" role="alert" style={{ ...card, background: '#fef2f2', border: `1px solid ${RED}` }}>
        <div style={head}>
          <span aria-hidden="true" style={{ color: RED }}>⚠</span>
          <strong style={{ color: RED, flex: 1 }}>Update Failed</strong>
          {dismiss}
        </div>
        <p style={{ margin: '6px 0 0', color: RED, display: '-webkit-box', WebkitLineClamp: 2, WebkitBoxOrient: 'vertical',
                    overflow: 'hidden' }}>
          {error}
        </p>
      </div>
    );
  }
  if (isUpdateComplete) {
    return (
      <div data-testid="update-prompt" style={{ ...card, background: '#f0fdf4', border: `1px solid ${GREEN}` }}>
        <div style={head}>
          <span aria-hidden="true" style={{ color: GREEN }}>✓</span>
          <strong style={{ color: GREEN, flex: 1 }}>Update Installed</strong>
          <span style={{ color: '#6b7280' }}>v{offer.version}</span>
        </div>
        <p style={{ margin: '6px 0 10px' }}>Restart to apply the update.</p>
        <button type="button" style={mainButton} onClick={() => void handleRestart()}>↻ Restart Now</button>
        <button type="button" style={linkButton} onClick={() => void handleUpdateLater()}>
          Skip update, I acknowledge that some functionality may not work as expected
        </button>
      </div>
    );
  }
  if (isUpdating) {
    const installing = downloadProgress.percentage === 100;
    return (
      <div data-testid="update-prompt" style={{ ...card, borderTop: `3px solid ${BLUE}` }}>
        <div style={head}>
          <span style={{ color: BLUE }}>{spinner}</span>
          <strong style={{ flex: 1 }}>{installing ? 'Installing update...' : 'Downloading update...'}</strong>
          {!installing && <span style={{ color: '#6b7280' }}>{downloadProgress.percentage || 0}%</span>}
        </div>
        <div style={{ margin: '8px 0 0' }}>
          {installing ? <EndlessBar /> : <ProgressBar percentage={downloadProgress.percentage || 0} color={BLUE} />}
        </div>
        {!installing && downloadProgress.totalBytes !== null && (
          <div style={{ marginTop: 4, color: '#6b7280', fontSize: 12 }}>
            {formatBytes(downloadProgress.downloadedBytes)} / {formatBytes(downloadProgress.totalBytes)}
          </div>
        )}
      </div>
    );
  }
  const summary = notesSummary(offer.notes);
  return (
    <div data-testid="update-prompt" style={{ ...card, borderTop: `3px solid ${GREEN}` }}>
      <div style={head}>
        <span aria-hidden="true" style={{ color: GREEN }}>⬇</span>
        <strong style={{ flex: 1 }}>Update Available</strong>
        <span style={{ color: '#6b7280' }}>v{offer.version}</span>
        {dismiss}
      </div>
      {summary && (
        <p data-testid="update-notes-summary"
           style={{ margin: '6px 0 0', color: '#4b5563', whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>
          {summary}
        </p>
      )}
      <div style={{ marginTop: 10 }}>
        <button type="button" style={mainButton} onClick={() => void handleUpdateNow()}>⬇ Update Now</button>
        <button type="button" style={plainButton} onClick={() => void handleUpdateLater()}>Later</button>
      </div>
    </div>
  );
}
