// What the preparation screen shows for each set-up step and in its counter.
export type StepState = 'completed' | 'active' | 'error' | 'pending';

export function stepState(i: number, hasAnyError: boolean, errorStepIndex: number | null, activeStepIndex: number): StepState {
  if (hasAnyError && errorStepIndex === i) return 'error';
  if (hasAnyError && errorStepIndex !== null && i > errorStepIndex) return 'pending';
  if (i < activeStepIndex) return 'completed';
  // A failed run has no step in progress: no spinner goes on beside the failure.
  if (i === activeStepIndex && !hasAnyError) return 'active';
  return 'pending';
}

export function stepCounter(hasAnyError: boolean, activeStepIndex: number): string {
  if (hasAnyError) return 'An error occurred during setup';
  return `Step ${activeStepIndex >= 4 ? 4 : activeStepIndex + 1} of 4`;
}
