// The frameless window moves from its drag region: a main-button press on the region itself starts the
// window manager's move, a double click toggles maximised.
import { pageBridge } from './bridge';

export function installDragRegion(doc: Document = document): void {
  doc.addEventListener('mousedown', (e) => {
    const target = e.target as HTMLElement | null;
    if (e.button !== 0 || !target?.hasAttribute?.('data-drag-region')) return;
    const command = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    if (e.detail <= 2) pageBridge().invoke(command).catch(() => {});
  });
}
