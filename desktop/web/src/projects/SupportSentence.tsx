// The closing line of every error box and card on the projects screen.
import { SUPPORT_EMAIL } from '../setup/setupConfig';

export function SupportSentence() {
  return (
    <span className="support-sentence">
      Please try closing and reopening the app. If the problem persists, contact{' '}
      <a href={`mailto:${SUPPORT_EMAIL}`}>{SUPPORT_EMAIL}</a>
    </span>
  );
}
