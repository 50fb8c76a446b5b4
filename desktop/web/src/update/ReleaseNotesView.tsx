// Release notes in Markdown. They come from an unsigned manifest or from any page's `set_update_status`, so they
// are rendered as React elements only: raw HTML shows as text, images are not loaded, and only http/https links
// are links, opened through the system's opener, never in the window.
import ReactMarkdown, { type Components } from 'react-markdown';
import type { MouseEvent, ReactNode } from 'react';
import { invoke } from '../shell/bridge';

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

// Raw HTML in the Markdown becomes plain text.
function htmlAsText() {
  const walk = (node: MdNode) => {
    if (node.type === 'html') node.type = 'text';
    node.children?.forEach(walk);
  };
  return (tree: MdNode) => walk(tree);
}

export function isWebLink(href: string | undefined): href is string {
  if (!href) return false;
  try {
    const u = new URL(href);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

export function openExternal(url: string): void {
  invoke('plugin:opener|open_url', { url }).catch((e) => console.error('[update] cannot open link:', e));
}

const components: Components = {
  a({ href, children }: { href?: string; children?: ReactNode }) {
    if (!isWebLink(href)) return <span>{children}</span>;
    const open = (e: MouseEvent) => {
      e.preventDefault();
      openExternal(href);
    };
    return (
      <a href={href} onClick={open} target="_blank" rel="noopener noreferrer"
         style={{ color: '#2563eb', textDecoration: 'underline' }}>
        {children}
      </a>
    );
  },
  pre({ children }: { children?: ReactNode }) {
    return (
      <pre style={{ background: '#f3f4f6', borderRadius: 6, padding: 8, width: '100%', boxSizing: 'border-box',
                    overflowX: 'auto', margin: '0 0 8px' }}>
        {children}
      </pre>
    );
  },
  code({ className, children }: { className?: string; children?: ReactNode }) {
    // A block's code carries its language class; inline code has none and gets its own grey face.
    if (className) return <code className={className}>{children}</code>;
    return (
      <code style={{ background: '#f3f4f6', borderRadius: 3, padding: '0 3px', fontFamily: 'monospace' }}>{children}</code>
    );
  },
};

export function ReleaseNotesView({ markdown }: { markdown: string }) {
  return (
    <div className="release-notes" style={{ fontSize: 13, lineHeight: 1.5, color: '#374151' }}>
      <ReactMarkdown
        remarkPlugins={[htmlAsText]}
        disallowedElements={['img']}
        components={components}
      >
        {markdown}
      </ReactMarkdown>
    </div>
  );
}
