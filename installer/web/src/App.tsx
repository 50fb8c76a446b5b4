// The root view: it owns all state (through the model), chooses the screen, and draws the side rail, the
// window controls and the drag region around it.
import { useEffect, useMemo, useSyncExternalStore } from 'react';
import { pageBridge, type Bridge } from './bridge';
import { SideRail } from './components/SideRail';
import { WindowControls } from './components/WindowControls';
import { InstallerModel, type RootState } from './model';
import { chooseScreen, closeDisabled, isRepairing, stepRows, subtitle, uninstallMode, type ScreenId } from './screenChoice';
import { ErrorScreen } from './screens/ErrorScreen';
import {
  BlockedScreen, DiagnosingScreen, DownloadScreen, NeedsAdminScreen, ProgressScreen, RebootScreen, SuccessScreen,
  UninstallConfirmScreen, UninstalledScreen, UninstallingScreen, WelcomeScreen,
} from './screens/screens';

function Screen({ id, s, m }: { id: ScreenId; s: RootState; m: InstallerModel }) {
  const version = s.status?.version;
  switch (id) {
    case 'needs_admin':
      return <NeedsAdminScreen onClose={m.close} />;
    case 'uninstall_confirm':
      return <UninstallConfirmScreen version={version} deleteAppData={s.deleteAppData} onDeleteAppDataChange={m.setDeleteAppData}
        onUninstall={m.uninstall} onCancel={m.close} busy={s.busy} />;
    case 'uninstalling':
      return <UninstallingScreen progress={s.progress} log={s.log} />;
    case 'uninstalled':
      return <UninstalledScreen deletedAppData={s.deleteAppData} onClose={m.close} />;
    case 'welcome':
      return <WelcomeScreen version={version} onNext={m.begin} busy={s.busy} />;
    case 'diagnosing':
      return <DiagnosingScreen progress={s.progress} />;
    case 'reboot':
      return <RebootScreen onRestartNow={m.restart} onLater={m.close} busy={s.busy} />;
    case 'blocked':
      return <BlockedScreen progress={s.progress} log={s.log} onRetry={m.retry} busy={s.busy} />;
    case 'success': {
      const wizard = s.status?.wizard === true;
      return <SuccessScreen repairing={isRepairing(s)} onClose={m.finish} offerOpenApp={wizard} autoCloseSecs={wizard ? 10 : 5} />;
    }
    case 'error':
      return <ErrorScreen progress={s.progress} log={s.log} onRetry={uninstallMode(s) ? m.uninstallRetry : m.retry}
        onClose={m.close} busy={s.busy} />;
    case 'installing':
    case 'repairing':
      return s.progress.phase === 'download_image'
        ? <DownloadScreen key="download" progress={s.progress} log={s.log} resumed={s.downloadResumed} />
        : <ProgressScreen key="progress" progress={s.progress} log={s.log} repairing={isRepairing(s)} />;
  }
}

export function App({ bridge }: { bridge?: Bridge }) {
  const model = useMemo(() => new InstallerModel(bridge ?? pageBridge()), [bridge]);
  const s = useSyncExternalStore(model.subscribe, () => model.state);
  useEffect(() => {
    void model.start();
    return () => model.stop();
  }, [model]);

  const id = chooseScreen(s);
  // The view per screen id, so a change of view slides the new one in and starts its own state afresh;
  // `installing` and `repairing` share their views.
  const viewKey = id === 'repairing' ? 'installing' : id;
  return (
    <div className="root" data-screen={id}>
      {/* The framework moves the window from an element so marked; the page adds no code for it. */}
      <div className="drag-region" data-varnex-drag-region="" />
      <WindowControls closeDisabled={closeDisabled(s, id)} onMinimize={model.minimize} onClose={model.close} />
      <SideRail steps={stepRows(s, id)} isElevated={s.status?.is_elevated === true} subtitle={subtitle(s)} version={s.status?.version} />
      <main className="main" key={viewKey}>
        <Screen id={id} s={s} m={model} />
      </main>
    </div>
  );
}

