// The page's way to the back end: a command by name with named arguments, and events. The program gives its
// own page `window.__VARNEX__`; nothing else reaches the back end.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): () => void;
}

export function pageBridge(): Bridge {
  const bridge = (globalThis as { __VARNEX__?: Bridge }).__VARNEX__;
  if (bridge) return bridge;
  // Without the program around the page (opened in a plain browser) every call fails as a missing bridge would.
  const missing = (cmd: string) => Promise.reject(new Error(`command bridge unavailable (calling ${cmd})`));
  return { invoke: missing, listen: () => () => {} };
}

// The text of an error value as the log shows it: a text stays as it is, an Error gives its message, a record
// with a `message` text gives that, anything else its JSON form.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string')
    return (e as { message: string }).message;
  try {
    const text = JSON.stringify(e);
    return text === undefined ? String(e) : text;
  } catch {
    return String(e);
  }
}
