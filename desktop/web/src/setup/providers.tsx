// The set-up state providers that wrap every screen: one instance of each store per document load, started
// when mounted and stopped when unmounted, read by the screens through the accessors below.
import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import { invoke, listen } from '../shell/bridge';
import {
  SetupPipelineStore,
  VmSetupStore,
  WorkspaceEventStore,
  errorText,
  type SetupPipelineView,
  type VmSetupState,
  type WorkspaceEventsView,
} from './setupState';

const VmSetupContext = createContext<VmSetupStore | null>(null);
const SetupPipelineContext = createContext<SetupPipelineStore | null>(null);
const WorkspaceEventContext = createContext<WorkspaceEventStore | null>(null);

// Creates the store once per mount and runs it for as long as the provider is mounted.
function useRunningStore<S extends { start(): void; stop(): void }>(create: () => S): S {
  const [store] = useState(create);
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  return store;
}

export function VmSetupProvider({ children }: { children: ReactNode }) {
  const store = useRunningStore(() => new VmSetupStore());
  return <VmSetupContext.Provider value={store}>{children}</VmSetupContext.Provider>;
}

export function SetupPipelineProvider({ children }: { children: ReactNode }) {
  const vm = useContext(VmSetupContext);
  if (!vm) throw new Error('useVmSetup must be used within VmSetupProvider');
  const store = useRunningStore(() => new SetupPipelineStore(vm));
  return <SetupPipelineContext.Provider value={store}>{children}</SetupPipelineContext.Provider>;
}

export function WorkspaceEventProvider({ children }: { children: ReactNode }) {
  const store = useRunningStore(() => new WorkspaceEventStore());
  return <WorkspaceEventContext.Provider value={store}>{children}</WorkspaceEventContext.Provider>;
}

export function useVmSetup(): VmSetupState {
  const store = useContext(VmSetupContext);
  if (!store) throw new Error('useVmSetup must be used within VmSetupProvider');
  return useSyncExternalStore(store.subscribe, store.get);
}

export type SetupPipeline = SetupPipelineView & { handleRetry: () => Promise<void> };

export function useSetupPipeline(): SetupPipeline {
  const store = useContext(SetupPipelineContext);
  if (!store) throw new Error('useSetupPipeline must be used within SetupPipelineProvider');
  const view = useSyncExternalStore(store.subscribe, store.getView);
  return { ...view, handleRetry: store.handleRetry };
}

export type WorkspaceEvents = WorkspaceEventsView & { dismissError: () => void };

export function useWorkspaceEvents(): WorkspaceEvents {
  const store = useContext(WorkspaceEventContext);
  if (!store) throw new Error('useWorkspaceEvents must be used within WorkspaceEventProvider');
  const view = useSyncExternalStore(store.subscribe, store.getView);
  return { ...view, dismissError: store.dismissError };
}

// A desktop session for as long as the page is loaded. The back end announces the main window's close request
// with `cleanup-started`; the session is cleaned up once on it.
export function SessionProvider({ children }: { children: ReactNode }) {
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [, setLoading] = useState(true);
  const [, setError] = useState<string | null>(null);
  const [cleanupDone] = useState(() => ({ value: false }));

  useEffect(() => {
    let cancelled = false;
    invoke<string>('init_session').then(
      (id) => {
        if (cancelled) return;
        console.log('Session initialized with ID:', id);
        setSessionId(id);
        setLoading(false);
      },
      (error) => {
        if (cancelled) return;
        console.error('Failed to initialize session:', error);
        setError(errorText(error));
        setLoading(false);
      },
    );
    return () => {
      cancelled = true;
    };
  }, []);

  useEffect(() => {
    const off = listen('cleanup-started', () => {
      if (sessionId === null || cleanupDone.value) return;
      cleanupDone.value = true;
      invoke('cleanup_session', { sessionId }).then(
        () => console.log('Session cleaned up:', sessionId),
        (error) => console.error('Failed to cleanup session:', error),
      );
    });
    return () => {
      off.then((f) => f()).catch(() => {});
    };
  }, [sessionId, cleanupDone]);

  return <>{children}</>;
}

export function SetupProviders({ children }: { children: ReactNode }) {
  return (
    <VmSetupProvider>
      <SetupPipelineProvider>
        <WorkspaceEventProvider>
          <SessionProvider>{children}</SessionProvider>
        </WorkspaceEventProvider>
      </SetupPipelineProvider>
    </VmSetupProvider>
  );
}
