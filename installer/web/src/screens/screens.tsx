// The screens of set-up, repair, restart and removal. A screen only draws its inputs and reports the user's
// choices; back-end texts are drawn as text.
import { useEffect, useRef, useState } from 'react';
import { privacyPolicyUrl } from '../buildSettings';
import { DetailsPanel } from '../components/DetailsPanel';
import {
  IconArrowRight, IconCheckCircle, IconDownload, IconRefresh, IconRocket, IconRotateCcw, IconSearch,
  IconShieldAlert, IconSpinner, IconTrash, IconTriangleAlert, IconWrench, IconX,
} from '../components/icons';
import {
  Alert, Button, ProgressBar, RetryNotice, RunStatusBlock, ScreenFrame, ScreenHeader, StatCell, StatusBlock, StatusRow,
  isRetryNotice, openExternalUrl,
} from '../components/ui';
import { clampPercent, downloadIndeterminate, downloadStats, formatCountdown } from '../format';
import type { Progress } from '../types';

const withVersion = (version: string | undefined, text: string) => (version !== undefined ? `Version ${version} · ${text}` : text);

export function NeedsAdminScreen({ onClose }: { onClose: () => void }) {
  return (
    <ScreenFrame>
      <ScreenHeader mood="warning" icon={<IconShieldAlert size={24} />} title="Administrator required"
        subtitle="Varnex setup needs administrator privileges to configure Windows." />
      <Alert look="warning">
        Please close this window and relaunch the Varnex installer, choosing "Yes" when Windows asks for permission.
      </Alert>
      <div className="footer" data-footer="needs_admin">
        <Button look="outline" icon={<IconX />} onClick={onClose}>Close</Button>
      </div>
    </ScreenFrame>
  );
}

export function UninstallConfirmScreen(props: {
  version?: string; deleteAppData: boolean; onDeleteAppDataChange: (v: boolean) => void;
  onUninstall: () => void; onCancel: () => void; busy: boolean;
}) {
  const { version, deleteAppData, onDeleteAppDataChange, onUninstall, onCancel, busy } = props;
  return (
    <ScreenFrame tight>
      <ScreenHeader mood="warning" icon={<IconTrash size={24} />} title="Uninstall Varnex Desktop"
        subtitle={withVersion(version, 'This removes Varnex Desktop from this computer.')} />
      <label className="check">
        <input type="checkbox" checked={deleteAppData} data-delete-appdata=""
          onChange={(e) => onDeleteAppDataChange(e.target.checked)} />
        <span>
          Also delete my Varnex VM and local data.
          <span className="check-note">This permanently removes the Varnex VM and everything stored in it. It cannot be undone.</span>
        </span>
      </label>
      {deleteAppData ? (
        <div data-delete-appdata-warning="">
          <Alert look="warning" title="Your Varnex VM and local data will be permanently deleted">
            Anything that exists only inside the VM will be lost. Back it up first if you might need it.
          </Alert>
        </div>
      ) : null}
      <div className="footer" data-footer="uninstall_confirm">
        <Button look="destructive" icon={<IconTrash />} loading={busy} loadingText="Starting…" onClick={onUninstall}
          marker={{ 'data-confirm-uninstall': '' }}>Uninstall</Button>
        <Button look="outline" disabled={busy} onClick={onCancel} marker={{ 'data-cancel-uninstall': '' }}>Cancel</Button>
      </div>
    </ScreenFrame>
  );
}

export function UninstallingScreen({ progress, log }: { progress: Progress; log: readonly string[] }) {
  return (
    <ScreenFrame>
      <ScreenHeader mood="primary" icon={<IconSpinner size={24} />} title="Removing Varnex Desktop"
        subtitle="This can take a few minutes. Please leave this window open until it finishes." />
      <RunStatusBlock progress={progress} />
      <DetailsPanel log={log} />
    </ScreenFrame>
  );
}

export function UninstalledScreen({ deletedAppData, onClose }: { deletedAppData: boolean; onClose: () => void }) {
  return (
    <ScreenFrame>
      <ScreenHeader mood="primary" icon={<IconCheckCircle size={24} />} title="Varnex Desktop has been removed"
        subtitle={deletedAppData ? undefined : 'The application has been removed. Your Varnex VM and local data were kept.'} />
      {deletedAppData ? null : <Alert>If you reinstall Varnex Desktop later, your existing VM will still be there.</Alert>}
      <div className="footer" data-footer="uninstall_done">
        <Button icon={<IconX />} onClick={onClose} marker={{ 'data-close-uninstall': '' }}>Close</Button>
      </div>
    </ScreenFrame>
  );
}

// The licence paragraphs (1) and (2) have no wording of ours to show: they stay empty.
const LICENSE_PARAGRAPHS = ['', ''];

export function WelcomeScreen({ version, onNext, busy }: { version?: string; onNext: () => void; busy: boolean }) {
  const [accepted, setAccepted] = useState(false);
  const shownUrl = privacyPolicyUrl.replace(/^https?:\/\//, '');
  return (
    <ScreenFrame tight>
      <ScreenHeader mood="primary" icon={<IconRocket size={24} />} title="Welcome to Varnex Desktop"
        subtitle={withVersion(version, 'Set up Varnex Desktop.')} />
      <div>
        <div className="caption">License &amp; Privacy Policy</div>
        <div className="license-box">
          {LICENSE_PARAGRAPHS.map((text, i) => <p key={i}>{text}</p>)}
          <p>The Privacy Policy explains what data is collected and how it is used. If you do not agree, do not install or use the software.</p>
          <p>
            Full terms:{' '}
            <button type="button" className="link-button" data-policy-link=""
              onClick={() => openExternalUrl(privacyPolicyUrl).catch(() => {})}>{shownUrl}</button>
          </p>
        </div>
      </div>
      <label className="check">
        <input type="checkbox" checked={accepted} data-accept-license="" onChange={(e) => setAccepted(e.target.checked)} />
        <span>I have read and accept the License Agreement and Privacy Policy.</span>
      </label>
      <div className="footer" data-footer="welcome">
        <Button disabled={!accepted} loading={busy} loadingText="Starting…" iconAfter={<IconArrowRight />} onClick={onNext}
          marker={{ 'data-next-install': '' }}>Next</Button>
      </div>
    </ScreenFrame>
  );
}

export function DiagnosingScreen({ progress }: { progress: Progress }) {
  return (
    <ScreenFrame>
      <ScreenHeader mood="primary" icon={<IconSearch size={24} />} title="Checking your system"
        subtitle="Making sure everything Varnex needs is in place…" />
      <StatusBlock progress={progress} indeterminate />
    </ScreenFrame>
  );
}

export function ProgressScreen({ progress, log, repairing }: { progress: Progress; log: readonly string[]; repairing: boolean }) {
  return (
    <ScreenFrame>
      <ScreenHeader mood="primary" icon={repairing ? <IconWrench size={24} /> : <IconSpinner size={24} />}
        title={repairing ? 'Repairing your installation' : 'Setting up Varnex Desktop'}
        subtitle={repairing ? 'Restoring the components that changed on your machine.'
          : 'This can take a few minutes on the first run. You can leave this window open.'} />
      <RunStatusBlock progress={progress} />
      <DetailsPanel log={log} />
    </ScreenFrame>
  );
}

export function DownloadScreen({ progress, log, resumed }: { progress: Progress; log: readonly string[]; resumed: boolean }) {
  const indeterminate = downloadIndeterminate(progress);
  const value = clampPercent(progress.percent ?? 0);
  const stats = downloadStats(progress);
  return (
    <ScreenFrame>
      <ScreenHeader mood="primary" icon={<IconDownload size={24} />} title="Downloading Varnex VM image"
        subtitle={resumed ? 'Resuming where the previous download left off. You can leave this window open.'
          : 'You can leave this window open.'} />
      <div>
        <ProgressBar value={value} indeterminate={indeterminate} />
        <StatusRow message={isRetryNotice(progress) ? '' : progress.message ?? ''} percentText={indeterminate ? null : String(value)} />
      </div>
      <RetryNotice progress={progress} />
      <div className="stats" data-download-stats="">
        <StatCell label="Downloaded" value={stats.downloaded} />
        <StatCell label="Speed" value={stats.speed} />
        <StatCell label="Time left" value={stats.timeLeft} />
      </div>
      <DetailsPanel log={log} />
    </ScreenFrame>
  );
}

export function RebootScreen({ onRestartNow, onLater, busy }: { onRestartNow: () => void; onLater: () => void; busy: boolean }) {
  return (
    <ScreenFrame>
      <ScreenHeader mood="warning" icon={<IconRotateCcw size={24} />} title="Restart to finish enabling virtualization"
        subtitle="Windows needs a restart to finish turning on the features Varnex uses." />
      <Alert look="warning" title="Reboot required">Varnex installation will continue after reboot.</Alert>
      <div className="footer" data-footer="reboot">
        <Button icon={<IconRotateCcw />} loading={busy} loadingText="Restarting…" onClick={onRestartNow}>Restart now</Button>
        <Button look="outline" disabled={busy} onClick={onLater}>Restart later</Button>
      </div>
    </ScreenFrame>
  );
}

export function SuccessScreen(props: { repairing: boolean; onClose: (openApp: boolean) => void; offerOpenApp?: boolean; autoCloseSecs?: number }) {
  const { repairing, onClose, offerOpenApp = false, autoCloseSecs = 5 } = props;
  const [openApp, setOpenApp] = useState(true);
  const [remaining, setRemaining] = useState(autoCloseSecs);
  const choice = useRef(false);
  choice.current = offerOpenApp && openApp;
  const fired = useRef(false);

  useEffect(() => {
    if (remaining <= 0) {
      if (!fired.current) {
        fired.current = true;
        onClose(choice.current);
      }
      return;
    }
    const timer = setTimeout(() => setRemaining((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [remaining, onClose]);

  return (
    <ScreenFrame>
      <ScreenHeader mood="primary" icon={<IconCheckCircle size={24} />}
        title={repairing ? 'Varnex Desktop is healthy' : 'Varnex Desktop is installed'}
        subtitle={repairing ? "Everything has been restored. You're all set." : 'Setup finished successfully. You can open Varnex Desktop now.'} />
      {offerOpenApp ? (
        <label className="check">
          <input type="checkbox" checked={openApp} data-open-app="" onChange={(e) => setOpenApp(e.target.checked)} />
          <span>Open Varnex Desktop now</span>
        </label>
      ) : null}
      <div className="footer" data-footer="done">
        <Button icon={<IconX />} onClick={() => onClose(offerOpenApp && openApp)}>
          {offerOpenApp && openApp ? 'Open now' : 'Close now'}
        </Button>
        <span className="muted-note">{`Closing automatically in ${formatCountdown(Math.max(0, remaining))}…`}</span>
      </div>
    </ScreenFrame>
  );
}

export function BlockedScreen({ progress, log, onRetry, busy }: { progress: Progress; log: readonly string[]; onRetry: () => void; busy: boolean }) {
  return (
    <ScreenFrame>
      <ScreenHeader mood="warning" icon={<IconTriangleAlert size={24} />} title="Can't continue yet"
        subtitle="Please resolve the item below, then try again." />
      <Alert look="warning"><span data-status-line="">{progress.message ?? ''}</span></Alert>
      <div className="footer" data-footer="blocked">
        <Button icon={<IconRefresh />} loading={busy} loadingText="Rechecking…" onClick={onRetry}>Try again</Button>
      </div>
      <DetailsPanel log={log} />
    </ScreenFrame>
  );
}
