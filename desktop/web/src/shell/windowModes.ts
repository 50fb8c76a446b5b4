// The window's two modes: modal (the fixed, dialog-like start) and full window (resizable and maximised).
import { invoke } from './bridge';

export async function setModalMode(): Promise<void> {
  try {
    await invoke('plugin:window|unmaximize', { label: 'main' });
    await invoke('plugin:window|set_maximizable', { label: 'main', value: false });
  } catch (error) {
    console.error('Failed to set to modal mode', error);
  }
}

export async function setFullscreenMode(): Promise<void> {
  try {
    await invoke('plugin:window|set_resizable', { label: 'main', value: true });
    await invoke('plugin:window|set_maximizable', { label: 'main', value: true });
    await invoke('plugin:window|maximize', { label: 'main' });
  } catch (error) {
    console.error('Failed to set to fullscreen mode', error);
  }
}
