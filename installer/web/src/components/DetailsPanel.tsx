// The run's log in a panel that opens and closes, with a copy button. Every line is drawn as text.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { IconCheck, IconChevronDown, IconChevronRight, IconCopy } from './icons';

// What "Copy log" puts on the clipboard: the technical text first, when there is one.
export function copiedText(log: readonly string[], technical?: string): string {
  const lines = log.join('\n');
  return technical === undefined ? lines : `Error: ${technical}\n\n${lines}`;
}

export function DetailsPanel({ log, defaultOpen = false, technical }: { log: readonly string[]; defaultOpen?: boolean; technical?: string }) {
  const [open, setOpen] = useState(defaultOpen);
  const [copied, setCopied] = useState(false);
  const body = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (open && body.current) body.current.scrollTop = body.current.scrollHeight;
  }, [open, log]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(copiedText(log, technical));
      setCopied(true);
    } catch {
      // A refused clipboard leaves the label as it is.
    }
  };

  return (
    <div className="details">
      <div className="details-head">
        <button type="button" className="details-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? <IconChevronDown size={14} /> : <IconChevronRight size={14} />}
          {`Details ${log.length > 0 ? `(${log.length})` : ''}`}
        </button>
        {log.length > 0 || technical !== undefined ? (
          <button type="button" className="details-copy" title="Copy log to clipboard" onClick={copy}>
            {copied ? <><IconCheck size={12} /> Copied</> : <><IconCopy size={12} /> Copy log</>}
          </button>
        ) : null}
      </div>
      {open ? (
        <div className="details-body" ref={body}>
          {technical !== undefined ? (
            <div className="details-technical" data-technical-detail="">
              <b>Technical details: </b>
              {technical}
            </div>
          ) : null}
          {log.map((line, i) => <div className="details-line" key={i}>{line}</div>)}
          {log.length === 0 && technical === undefined ? <div className="details-empty">No log output yet…</div> : null}
        </div>
      ) : null}
    </div>
  );
}
