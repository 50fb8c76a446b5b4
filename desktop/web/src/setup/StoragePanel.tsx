// How the drive's space would be used by the chosen image: a stacked bar, its legend and a capacity warning.
import type { ImageRecord, StorageBreakdown } from './chooserLogic';

const COLORS = { used: '#9ca3af', system: '#3b82f6', image: '#009D51', imageOver: '#ef4444' };
const STRIPES = 'repeating-linear-gradient(45deg, #f59e0b 0 4px, #fbbf24 4px 8px)';

function Segment({ pct, background, name }: { pct: number; background: string; name: string }) {
  if (!(pct > 0)) return null;
  return <div data-segment={name} style={{ width: `${pct}%`, minWidth: '2px', background }} />;
}

function Swatch({ background }: { background: string }) {
  return <span className="swatch" style={{ background }} />;
}

export function StoragePanel({ breakdown: b, chosen }: { breakdown: StorageBreakdown; chosen: ImageRecord | null }) {
  const imageColor = b.exceedsCapacity ? COLORS.imageOver : COLORS.image;
  return (
    <section className="storage-panel" data-testid="storage-panel">
      <h2>Storage</h2>
      <div className="storage-bar">
        <Segment pct={b.usedPct} background={COLORS.used} name="used" />
        <Segment pct={b.systemPct} background={COLORS.system} name="system" />
        <Segment pct={b.imagePct} background={imageColor} name="image" />
        <Segment pct={b.downloadPct} background={STRIPES} name="download" />
      </div>
      <div className="storage-legend">
        <span><Swatch background={COLORS.used} />Used: {b.usedGb.toFixed(1)} GB</span>
        <span><Swatch background={COLORS.system} />System: {b.systemGb.toFixed(0)} GB</span>
        {b.imageGb > 0 && <span><Swatch background={imageColor} />Image: {b.imageGb.toFixed(1)} GB</span>}
        {b.downloadGb > 0 && <span><Swatch background={STRIPES} />Download: {b.downloadGb.toFixed(1)} GB *</span>}
        <span><Swatch background="#e5e7eb" />Free: {b.freeAfterGb.toFixed(1)} GB</span>
        <span>Total: {b.totalGb.toFixed(1)} GB</span>
      </div>
      {b.downloadGb > 0 && (
        <p className="storage-note">* Download space is temporary and will be freed after installation completes</p>
      )}
      {b.exceedsCapacity && chosen && (
        <p className="storage-warning" role="alert">
          {chosen.label} requires {b.fullRequiredGb.toFixed(1)} GB to install but only {b.availableGb.toFixed(1)} GB is
          available. Please free up disk space.
        </p>
      )}
    </section>
  );
}
