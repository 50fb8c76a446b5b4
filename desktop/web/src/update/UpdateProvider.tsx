// The update interface for the screens: one provider for the life of the web interface, its state and its four
// actions, read through useUpdateContext.
import { createContext, useContext, useEffect, useMemo, useSyncExternalStore, type ReactNode } from 'react';
import { UpdateController, type UpdateState } from './updateController';

export interface UpdateContextValue {
  updateState: UpdateState;
  handleUpdateNow: () => Promise<void>;
  handleUpdateLater: () => Promise<void>;
  handleRestart: () => Promise<void>;
  handleUpdateCheck: () => Promise<void>;
}

const UpdateContext = createContext<UpdateContextValue | null>(null);

export function useUpdate(controller?: UpdateController): UpdateContextValue {
  const ctl = useMemo(() => controller ?? new UpdateController(), [controller]);
  useEffect(() => {
    void ctl.start();
    return () => ctl.stop();
  }, [ctl]);
  const updateState = useSyncExternalStore(ctl.subscribe, ctl.getState);
  return useMemo(
    () => ({
      updateState,
      handleUpdateNow: ctl.handleUpdateNow,
      handleUpdateLater: ctl.handleUpdateLater,
      handleRestart: ctl.handleRestart,
      handleUpdateCheck: ctl.handleUpdateCheck,
    }),
    [ctl, updateState],
  );
}

export function UpdateProvider({ children, controller }: { children: ReactNode; controller?: UpdateController }) {
  const value = useUpdate(controller);
  return <UpdateContext.Provider value={value}>{children}</UpdateContext.Provider>;
}

export function useUpdateContext(): UpdateContextValue {
  const value = useContext(UpdateContext);
  if (!value) throw new Error('useUpdateContext must be used within an UpdateProvider');
  return value;
}
