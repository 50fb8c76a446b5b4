// A failed run: plain guidance, a retry where it is worthwhile, the support mail link, the reference code and
// the log with the technical message in front.
import { supportEmail } from '../buildSettings';
import { DetailsPanel } from '../components/DetailsPanel';
import { IconMail, IconRefresh, IconShieldAlert, IconX } from '../components/icons';
import { Button, ScreenFrame, ScreenHeader } from '../components/ui';
import { failureGuidance, supportMailLink } from '../guidance';
import type { Progress } from '../types';

export function ErrorScreen(props: { progress: Progress; log: readonly string[]; onRetry: () => void; onClose: () => void; busy: boolean }) {
  const { progress, log, onRetry, onClose, busy } = props;
  const g = failureGuidance(progress);
  const selectAll = (e: React.MouseEvent<HTMLElement>) => {
    const range = document.createRange();
    range.selectNodeContents(e.currentTarget);
    const selection = window.getSelection();
    selection?.removeAllRanges();
    selection?.addRange(range);
  };
  return (
    <ScreenFrame>
      <ScreenHeader mood="destructive" icon={<IconShieldAlert size={24} />} title={g.title}
        subtitle={<span data-status-line="">{g.summary}</span>} />
      {g.cause !== '' ? (
        <div className="error-cause" data-error-cause="">
          <span className="caption">What went wrong</span>
          <p>{g.cause}</p>
        </div>
      ) : null}
      {g.steps.length > 0 ? (
        <div className="error-steps" data-error-steps="">
          <div className="caption">What you can try</div>
          <ol>{g.steps.map((s, i) => <li key={i}>{s}</li>)}</ol>
        </div>
      ) : null}
      <DetailsPanel log={log} defaultOpen technical={g.technical} />
      <div className="footer" data-footer="error">
        {g.retryWorthwhile ? (
          <Button icon={<IconRefresh />} loading={busy} loadingText="Retrying…" onClick={onRetry}>Try again</Button>
        ) : null}
        <a href={supportMailLink(supportEmail, progress)} className="mail-link" tabIndex={-1} data-support-link="">
          <Button look={g.retryWorthwhile ? 'outline' : 'default'} icon={<IconMail />}>Contact support</Button>
        </a>
        <Button look="ghost" icon={<IconX />} disabled={busy} onClick={onClose}>Close</Button>
      </div>
      {progress.correlation_id ? (
        <div className="reference">
          Reference code: <code data-correlation-id="" onClick={selectAll}>{progress.correlation_id}</code>
        </div>
      ) : null}
    </ScreenFrame>
  );
}
