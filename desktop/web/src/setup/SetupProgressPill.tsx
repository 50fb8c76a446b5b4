// The small set-up progress card in a screen's corner; after a completed set-up it fades and goes away.
import { useEffect, useState } from 'react';
import { useSetupPipeline } from './providers';
import { ProgressBar } from './ProgressBar';
import { setupSteps } from './setupState';

const FADE_AFTER_MS = 2500;
const REMOVE_AFTER_MS = 3000;

export function SetupProgressPill() {
  const { activeStepIndex, hasAnyError, activeStepProgress } = useSetupPipeline();
  const [faded, setFaded] = useState(false);
  const [removed, setRemoved] = useState(false);

  useEffect(() => {
    setFaded(false);
    setRemoved(false);
    if (activeStepIndex < 4 || hasAnyError) return;
    const fade = setTimeout(() => setFaded(true), FADE_AFTER_MS);
    const remove = setTimeout(() => setRemoved(true), REMOVE_AFTER_MS);
    return () => {
      clearTimeout(fade);
      clearTimeout(remove);
    };
  }, [activeStepIndex, hasAnyError]);

  if (removed) return null;
  const style = { opacity: faded ? 0 : 1, transition: 'opacity 500ms' };
  if (hasAnyError)
    return (
      <div className="setup-pill setup-pill-failed" data-testid="setup-progress-pill" style={style}>
        <span aria-hidden>✕</span> Setup failed
      </div>
    );
  if (activeStepIndex >= 4)
    return (
      <div className="setup-pill setup-pill-done" data-testid="setup-progress-pill" style={style}>
        <span aria-hidden>✓</span> Setup complete
      </div>
    );
  const step = Math.min(Math.max(activeStepIndex, 0), 3);
  return (
    <div className="setup-pill-card" data-testid="setup-progress-pill" style={style}>
      <div className="setup-pill-row">
        <span className="mini-spinner" aria-hidden />
        <span className="setup-pill-label">{setupSteps[step].label}</span>
        {activeStepProgress.isDeterminate && <span className="setup-pill-value">{activeStepProgress.label}</span>}
      </div>
      <ProgressBar progress={activeStepProgress} />
      <div className="setup-pill-step">Step {step + 1} of 4</div>
    </div>
  );
}
