// The outermost guard: a render error anywhere replaces the tree with a plain page that can render it again.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { reportHandledError } from '../shell/telemetry/errorReports';

interface State {
  error: unknown;
}

export class AppErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? new Error('unknown render error') };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    // Reported as handled: the page stays usable.
    // Logged as a warning so that the console's error capture does not report it a second time.
    console.warn('[error-boundary] render error (handled)', error, info.componentStack);
    reportHandledError(error);
  }

  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div style={{ margin: '2rem', fontFamily: 'system-ui, -apple-system, "Segoe UI", sans-serif' }}>
        <h1>Something went wrong</h1>
        <p>The app hit an unexpected error. The issue has been reported.</p>
        <button type="button" onClick={() => this.setState({ error: null })}>
          Try again
        </button>
      </div>
    );
  }
}
