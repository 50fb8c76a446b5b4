// The confirmation before an environment reset.
export function ResetConfirmation(props: {
  text: string;
  resetting: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-modal="true" data-testid="reset-environment-confirmation">
        <h2>Reset environment?</h2>
        <p>{props.text}</p>
        <div className="dialog-buttons">
          <button type="button" className="button-secondary" disabled={props.resetting} onClick={props.onCancel}>
            Cancel
          </button>
          <button
            type="button"
            className="button-danger"
            data-testid="confirm-reset-environment-button"
            disabled={props.resetting}
            onClick={props.onConfirm}
          >
            {props.resetting ? 'Resetting environment...' : 'Reset environment'}
          </button>
        </div>
      </div>
    </div>
  );
}
