// The command bridge as every screen uses it: call a back-end or plug-in command by name, listen to a back-end
// event. The program gives admitted pages `window.__VARNEX__`; nothing else reaches the back end.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

interface PageBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): () => void;
}

function pageBridge(): PageBridge | undefined {
  return (globalThis as { __VARNEX__?: PageBridge }).__VARNEX__;
}

export function bridgePresent(): boolean {
  return pageBridge() !== undefined;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = pageBridge();
  if (!bridge) throw new Error(`command bridge unavailable (calling ${cmd})`);
  return (await bridge.invoke(cmd, args)) as T;
}

export interface ListenOptions {
  // false for chatty events whose listener logs what matters itself.
  logReceived?: boolean;
}

// Attaches a listener that logs each event it receives; resolves to the function that detaches it.
export async function listen<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
  options: ListenOptions = {},
): Promise<() => void> {
  const bridge = pageBridge();
  if (!bridge) throw new Error(`command bridge unavailable (listening to ${event})`);
  const logReceived = options.logReceived ?? true;
  const unlisten = bridge.listen(event, (received) => {
    if (logReceived) console.info('[event] received', event, received.payload);
    handler(received as BridgeEvent<T>);
  });
  console.info('[event] listening', event, { ts: Date.now() });
  return unlisten;
}

// Resolves once the bridge is on the page, checking every 50 ms; rejects after `timeoutMs`.
export function waitForBridge(timeoutMs = 10000): Promise<void> {
  if (bridgePresent()) return Promise.resolve();
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const timer = setInterval(() => {
      if (bridgePresent()) {
        clearInterval(timer);
        resolve();
      } else if (Date.now() - started > timeoutMs) {
        clearInterval(timer);
        reject(new Error(`command bridge not ready within ${timeoutMs} ms`));
      }
    }, 50);
  });
}
