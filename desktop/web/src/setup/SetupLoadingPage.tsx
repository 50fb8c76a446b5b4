// The preparation screen: the four set-up steps as the back end reports them, the failure banners, and retry,
// repair and reset when something fails.
import { useEffect, useRef, useState } from 'react';
import { trackEvent } from '../shell/analytics';
import { invoke } from '../shell/bridge';
import { getPlatformOs } from '../shell/hostedApi';
import { EndpointSettingsLink } from './EndpointSettingsLink';
import { ProgressBar } from './ProgressBar';
import { useSetupPipeline } from './providers';
import { ResetConfirmation } from './ResetConfirmation';
import { runEnvironmentReset } from './resetFlow';
import { SUPPORT_EMAIL } from './setupConfig';
import { errorText, parseDiskSpaceMessage, setupSteps } from './setupState';
import { stepState, stepCounter, type StepState } from './stepStates';

const SOURCE = 'setup_loading';

function ContactLine() {
  return (
    <p className="contact-line">
      Please try closing and reopening the app. If the problem persists, contact{' '}
      <a href={`mailto:${SUPPORT_EMAIL}`}>{SUPPORT_EMAIL}</a> for assistance.
    </p>
  );
}

const fmt = (n: number | null) => (n === null ? '?' : n.toFixed(1));

interface LaunchAnswer {
  ok: boolean;
  bootstrapper: string;
  source: string;
  error: string | null;
}

export function SetupLoadingPage({ onDone }: { onDone: () => void; setupInstanceId: string | null }) {
  const s = useSetupPipeline();
  const [version, setVersion] = useState<string | null>(null);
  const [repairOffered, setRepairOffered] = useState(false);
  const [repairing, setRepairing] = useState(false);
  const [repairMessage, setRepairMessage] = useState<string | null>(null);
  const [resetting, setResetting] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const doneCalled = useRef(false);

  useEffect(() => {
    invoke<string>('plugin:app|version').then(setVersion, (error) => console.error('Failed to load app version:', error));
    getPlatformOs().then(
      (os) => setRepairOffered(os === 'windows'),
      (error) => console.error('Failed to detect platform for machine repair:', error),
    );
  }, []);

  const finished = (s.pullProgress?.status === 'done' || s.currentPhase === 'done') && !s.hasAnyError;
  useEffect(() => {
    if (finished && !doneCalled.current) {
      doneCalled.current = true;
      onDone();
    }
  }, [finished, onDone]);

  const repair = async () => {
    trackEvent('Desktop Machine Repair Clicked', { source: SOURCE });
    setRepairing(true);
    setRepairMessage(null);
    try {
      const answer = await invoke<LaunchAnswer>('launch_stage1_repair');
      if (!answer.ok) throw new Error(answer.error ? answer.error : `Repair bootstrapper was not found at ${answer.bootstrapper}`);
      setRepairMessage('Repair started in the administrator setup window. Your settings, workspace runtime, and VM are preserved.');
    } catch (error) {
      console.error('Machine repair failed:', error);
      setRepairMessage(`Could not start repair: ${errorText(error)}`);
    } finally {
      setRepairing(false);
    }
  };

  const showRetry = (s.hasPullError || s.pullError !== null) && !s.isVmStartupError;
  const detail = s.pullProgress?.error_detail ?? null;

  let downloadBody: JSX.Element | null = null;
  if (s.isDiskSpaceError && detail) {
    const parsed = parseDiskSpaceMessage(detail);
    downloadBody = (
      <p>
        {parsed.imageName !== null
          ? `Image ${parsed.imageName} requires ${fmt(parsed.requiredGb)} GB but only ${fmt(parsed.availableGb)} GB is available.`
          : 'There is not enough disk space to download and extract the image.'}{' '}
        Please free up disk space and try again.
      </p>
    );
  } else if (detail) downloadBody = <pre className="error-detail">{detail}</pre>;
  else if (s.pullError) downloadBody = <pre className="error-detail">{s.pullError.error_message}</pre>;

  return (
    <div className="setup-loading">
      <h1>{s.hasAnyError ? 'Setup failed' : 'Your environment is being prepared'}</h1>
      <p className="step-counter" data-testid="setup-step-counter">
        {stepCounter(s.hasAnyError, s.activeStepIndex)}
      </p>
      <ol className="steps">
        {setupSteps.map((step, i) => {
          const state: StepState = stepState(i, s.hasAnyError, s.errorStepIndex, s.activeStepIndex);
          return (
            <li key={step.key} className={`step step-${state}`} data-testid={`setup-step-${step.key}`} data-state={state}>
              <span className={`step-icon step-icon-${state}`} aria-hidden>
                {state === 'completed' ? '✓' : state === 'error' ? '✕' : ''}
              </span>
              {i < setupSteps.length - 1 && <span className={`step-connector step-connector-${state}`} aria-hidden />}
              <div className="step-body">
                <div className="step-row">
                  <span className="step-label">{step.label}</span>
                  {state === 'active' && (
                    <span className={s.activeStepProgress.isDeterminate ? 'step-value-mono' : 'step-value-italic'}>
                      {s.activeStepProgress.label}
                    </span>
                  )}
                </div>
                {state === 'active' && <ProgressBar progress={s.activeStepProgress} />}
              </div>
            </li>
          );
        })}
      </ol>
      {s.storedImageId !== '' && <p className="stored-image">{s.storedImageId}</p>}
      {s.currentPhase === 'vm_setup' && s.vmSetup.stepDescription && <p className="step-description">{s.vmSetup.stepDescription}</p>}

      {s.vmSetup.status === 'error' && !s.vmStartupError && (
        <div className="error-banner">
          <p className="error-title">
            VM setup failed{s.vmSetup.errorCode ? ` (${s.vmSetup.errorCode})` : ''}
          </p>
          <ContactLine />
        </div>
      )}
      {s.vmStartupError && (
        <div className="error-banner" data-testid="setup-error-banner">
          <p className="error-title">
            {s.isDiskSpaceError
              ? 'Insufficient disk space'
              : `Something went wrong${s.vmStartupError.exit_code !== null ? ` (exit code: ${s.vmStartupError.exit_code})` : ''}`}
          </p>
          {s.isDiskSpaceError ? (
            <p>There is not enough disk space to download and extract the image. Please free up disk space and try again.</p>
          ) : (
            <>
              <pre className="error-detail">{s.vmStartupError.error_message}</pre>
              <ContactLine />
            </>
          )}
        </div>
      )}
      {(s.hasPullError || s.pullError) && !s.vmStartupError && (
        <div className="error-banner" data-testid="setup-error-banner">
          <p className="error-title">{s.isDiskSpaceError ? 'Insufficient disk space' : 'Image download failed'}</p>
          {downloadBody}
          {!s.isDiskSpaceError && <ContactLine />}
        </div>
      )}

      {s.hasAnyError && (
        <div className="error-actions" data-testid="setup-error-actions">
          {showRetry && (
            <button
              type="button"
              className="button-primary"
              data-testid="setup-retry-button"
              disabled={s.isRetrying || repairing || resetting}
              onClick={() => {
                trackEvent('Desktop Setup Retry Clicked', { source: SOURCE });
                void s.handleRetry();
              }}
            >
              {s.isRetrying ? 'Retrying...' : 'Retry'}
            </button>
          )}
          {repairOffered && (
            <button
              type="button"
              className="button-secondary"
              data-testid="setup-machine-repair-button"
              disabled={repairing || s.isRetrying || resetting}
              onClick={() => void repair()}
            >
              {repairing ? 'Starting repair...' : 'Repair installation'}
            </button>
          )}
        </div>
      )}

      <footer className="setup-footer">
        {version !== null && (
          <>
            <span>v{version}</span>
            <span className="footer-separator">·</span>
          </>
        )}
        <button
          type="button"
          className="link-button"
          data-testid="setup-reset-environment-button"
          disabled={repairing || s.isRetrying || resetting}
          onClick={() => {
            trackEvent('Desktop Environment Reset Clicked', { source: SOURCE });
            setConfirmOpen(true);
          }}
        >
          {resetting ? 'Resetting environment...' : 'Reset environment'}
        </button>
        <EndpointSettingsLink source={SOURCE} />
      </footer>
      {repairMessage !== null && (
        <p
          className={`repair-status ${repairMessage.startsWith('Could not') ? 'repair-status-failed' : 'repair-status-ok'}`}
          data-testid="setup-machine-repair-status"
        >
          {repairMessage}
        </p>
      )}
      {confirmOpen && (
        <ResetConfirmation
          text="This destructive reset clears local settings and workspace runtime data, signs you out, and rebuilds the environment. On Windows it terminates and unregisters the Varnex VM, so its local contents are deleted."
          resetting={resetting}
          onCancel={() => setConfirmOpen(false)}
          onConfirm={() => {
            setResetting(true);
            void runEnvironmentReset({
              confirmEvent: 'Desktop Environment Reset Confirmed',
              source: SOURCE,
              resetFailedLog: 'Environment reset failed:',
              clearUserFailedLog: 'Failed to clear user info during environment reset:',
            });
          }}
        />
      )}
    </div>
  );
}
