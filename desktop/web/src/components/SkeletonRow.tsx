// A placeholder row while a list loads: two pulsing bars at its ends.
const bar = { height: '1rem', width: '33%', background: '#e5e7eb', borderRadius: '4px', animation: 'varnex-pulse 1.5s ease-in-out infinite' };

export function SkeletonRow() {
  return (
    <div className="skeleton-row" style={{ display: 'flex', justifyContent: 'space-between', padding: '0.75rem 0' }}>
      <div style={bar} />
      <div style={bar} />
    </div>
  );
}
