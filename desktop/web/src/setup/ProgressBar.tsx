// A step's bar: filled to its percentage, or a quarter-width bar sliding across while the amount is unknown.
import type { StepProgress } from './setupState';

export function ProgressBar({ progress }: { progress: StepProgress }) {
  return (
    <div className="progress-track" role="progressbar" aria-valuenow={progress.isDeterminate ? progress.percent : undefined}>
      {progress.isDeterminate ? (
        <div className="progress-fill" style={{ width: `${progress.percent}%` }} />
      ) : (
        <div className="progress-slide" />
      )}
    </div>
  );
}
