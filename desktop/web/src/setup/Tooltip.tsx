// A dark bubble with a text, shown while the pointer is over its anchor; attached to the body so that no
// scrolling container clips it.
import { useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { placeTooltip, type TooltipPlacement } from './chooserLogic';

export function Tooltip({ content, children, width = 400 }: { content: string; children: ReactNode; width?: number }) {
  const anchor = useRef<HTMLSpanElement>(null);
  const [place, setPlace] = useState<TooltipPlacement | null>(null);
  const show = () => {
    const r = anchor.current?.getBoundingClientRect();
    if (r) setPlace(placeTooltip(r, width, window.innerWidth, window.innerHeight));
  };
  return (
    <span ref={anchor} style={{ display: 'inline-block' }} onMouseEnter={show} onMouseLeave={() => setPlace(null)}>
      {children}
      {place &&
        createPortal(
          <div
            role="tooltip"
            style={{
              position: 'fixed', top: place.top, left: place.left, width, zIndex: 9999, background: '#1f2937',
              color: '#fff', fontSize: '12px', whiteSpace: 'pre-line', padding: '8px 10px', borderRadius: '6px',
            }}
          >
            <span
              aria-hidden
              style={{
                position: 'absolute', left: 16, width: 0, height: 0, borderLeft: '6px solid transparent',
                borderRight: '6px solid transparent',
                ...(place.below ? { top: -6, borderBottom: '6px solid #1f2937' } : { bottom: -6, borderTop: '6px solid #1f2937' }),
              }}
            />
            {content}
          </div>,
          document.body,
        )}
    </span>
  );
}
