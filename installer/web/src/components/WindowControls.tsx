// Minimise and close of the frameless window; close is refused while setup changes the system.
import { IconMinus, IconX } from './icons';

export function WindowControls({ closeDisabled, onMinimize, onClose }: { closeDisabled: boolean; onMinimize: () => void; onClose: () => void }) {
  return (
    <div className="window-controls">
      <button type="button" aria-label="Minimize" title="Minimize" onClick={onMinimize}><IconMinus /></button>
      {closeDisabled ? (
        <button type="button" className="close" aria-disabled="true" aria-label="Close unavailable while setup is changing your system"
          title="Setup is still changing your system" data-close-disabled=""><IconX /></button>
      ) : (
        <button type="button" className="close" aria-label="Close" title="Close" onClick={onClose}><IconX /></button>
      )}
    </div>
  );
}
