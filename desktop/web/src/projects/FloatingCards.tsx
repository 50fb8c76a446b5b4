// The projects screen's two corner cards: set-up still running in the background, and a workspace mount or
// container failure.
import { ProgressBar } from '../setup/ProgressBar';
import { useSetupPipeline, useWorkspaceEvents } from '../setup/providers';
import { setupSteps } from '../setup/setupState';
import { SupportSentence } from './SupportSentence';

export function SetupProgressCard() {
  const { activeStepIndex, hasAnyError, activeStepProgress } = useSetupPipeline();
  if (activeStepIndex >= setupSteps.length && !hasAnyError) return null;
  if (hasAnyError) {
    return (
      <div className="floating-card floating-card-error" data-testid="setup-progress-card">
        <div className="floating-title"><span aria-hidden="true">⚠</span> Setup failed</div>
        <SupportSentence />
      </div>
    );
  }
  const i = Math.min(Math.max(activeStepIndex, 0), setupSteps.length - 1);
  return (
    <div className="floating-card" data-testid="setup-progress-card">
      <div className="setup-pill-row">
        <span className="mini-spinner" />
        <span className="floating-label">{setupSteps[i].label}</span>
        {activeStepProgress.isDeterminate && <span className="setup-pill-value">{activeStepProgress.label}</span>}
      </div>
      <ProgressBar progress={activeStepProgress} />
      <div className="floating-step">Step {i + 1} of {setupSteps.length}</div>
    </div>
  );
}

export function RuntimeErrorCard() {
  const { mountError, containerErrorDetail, hasRuntimeError, dismissError } = useWorkspaceEvents();
  if (!hasRuntimeError) return null;
  const body = mountError?.error_message || containerErrorDetail || 'Unknown error';
  return (
    <div className="floating-card floating-card-error floating-card-top" data-testid="runtime-error-card">
      <div className="floating-title">
        {mountError ? 'Workspace mount failed' : 'Container error'}
        <button type="button" className="dismiss-button" aria-label="Dismiss error" onClick={dismissError}>×</button>
      </div>
      <pre className="runtime-error-body">{body}</pre>
      <SupportSentence />
    </div>
  );
}
