// The server settings screen: points the program at another deployment of the service, tests that it answers,
// and saves through the back end, which then restarts the program.
import { useEffect, useState } from 'react';
import { invoke } from '../shell/bridge';
import { trackEvent } from '../shell/analytics';
import { bootEndpointConfig, fetchEndpointConfig, type EndpointConfigView } from '../shell/endpoint';
import { setModalMode } from '../shell/windowModes';
import { errorText } from '../setup/setupState';
import { DEFAULT_SOCKET_PATH, EMPTY_FIELDS, fieldsFromConfig, formFromFields, notesFor, screenHidden, type EndpointFields } from './endpointForm';

interface TestResult {
  ok: boolean;
  status: number | null;
  message: string;
}

export function EndpointSettingsScreen() {
  const [config, setConfig] = useState<EndpointConfigView | null>(() => bootEndpointConfig());
  const [fields, setFields] = useState<EndpointFields>(EMPTY_FIELDS);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<TestResult | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    void setModalMode();
    let live = true;
    void fetchEndpointConfig().then((fresh) => {
      if (live && fresh) setConfig(fresh);
    });
    return () => {
      live = false;
    };
  }, []);

  // A configuration (boot's, then the fresh one) replaces whatever the fields hold.
  useEffect(() => {
    if (!config) return;
    const { fields: filled, openAdvanced } = fieldsFromConfig(config);
    setFields(filled);
    if (openAdvanced) setAdvancedOpen(true);
  }, [config]);

  const hidden = screenHidden(config);
  useEffect(() => {
    if (hidden) window.location.assign('/');
  }, [hidden]);
  if (hidden) return null;

  const notes = notesFor(config);
  const urlEmpty = fields.baseUrl.trim() === '';
  const set = (key: keyof EndpointFields) => (e: React.ChangeEvent<HTMLInputElement>) =>
    setFields((f) => ({ ...f, [key]: e.target.value }));

  const testConnection = async () => {
    setTesting(true);
    setTestResult(null);
    setError(null);
    try {
      const result = await invoke<TestResult>('test_endpoint_connection', { baseUrl: fields.baseUrl });
      setTestResult(result);
      trackEvent('Desktop Endpoint Test', { ok: result.ok });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setTesting(false);
    }
  };

  const saveAndRestart = async () => {
    setSaving(true);
    setError(null);
    try {
      const saved = await invoke<{ path: string; base_url_changed: boolean }>('set_endpoint_config', { form: formFromFields(fields) });
      trackEvent('Desktop Endpoint Saved', { base_url_changed: saved.base_url_changed });
      // On success the program restarts and this call never comes back; "Saving..." stays until then.
      await invoke('relaunch_app');
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
    }
  };

  return (
    <main className="endpoint-settings" data-testid="endpoint-settings-page">
      <h1 className="endpoint-title">Server settings</h1>
      <p className="endpoint-subtitle">Choose which Varnex deployment this app connects to. Changing the server signs you out.</p>

      <label className="endpoint-label" htmlFor="endpoint-base-url">Server URL</label>
      <input
        id="endpoint-base-url"
        data-testid="endpoint-base-url-input"
        className="endpoint-input"
        type="text"
        placeholder="https://varnex.your-company.example"
        value={fields.baseUrl}
        disabled={saving}
        onChange={(e) => {
          set('baseUrl')(e);
          setTestResult(null);
        }}
      />
      {notes.environmentOverride && <p className="endpoint-note endpoint-note-env">{notes.environmentOverride}</p>}
      {notes.administratorValue && <p className="endpoint-note endpoint-note-admin">{notes.administratorValue}</p>}

      <button type="button" className="link-button endpoint-advanced-toggle" onClick={() => setAdvancedOpen((o) => !o)}>
        {advancedOpen ? 'Hide advanced' : 'Advanced'}
      </button>

      {advancedOpen && (
        <div className="endpoint-advanced">
          <label className="endpoint-label" htmlFor="endpoint-socket-path">Gateway socket path</label>
          <input id="endpoint-socket-path" className="endpoint-input" type="text" placeholder={DEFAULT_SOCKET_PATH}
            value={fields.socketPath} disabled={saving} onChange={set('socketPath')} />
          <p className="endpoint-help">
            Self-hosted single-domain deployments use /gateway-socket.io. Leave empty for the default ({DEFAULT_SOCKET_PATH}).
          </p>
          <label className="endpoint-label" htmlFor="endpoint-registries">Container registries</label>
          <input id="endpoint-registries" className="endpoint-input" type="text" placeholder="(use the registry provided by the server)"
            value={fields.registries} disabled={saving} onChange={set('registries')} />
          <p className="endpoint-help">Comma-separated, tried in order before the server-provided registry.</p>
          <div className="endpoint-row">
            <div className="endpoint-cell">
              <label className="endpoint-label" htmlFor="endpoint-namespace">Namespace label</label>
              <input id="endpoint-namespace" className="endpoint-input" type="text" placeholder={String(config?.namespace ?? '')}
                value={fields.namespace} disabled={saving} onChange={set('namespace')} />
            </div>
            <div className="endpoint-cell">
              <label className="endpoint-label" htmlFor="endpoint-environment">Runtime environment</label>
              <input id="endpoint-environment" className="endpoint-input" type="text" placeholder="(auto-detect)"
                value={fields.environment} disabled={saving} onChange={set('environment')} />
            </div>
          </div>
        </div>
      )}

      {testResult && (
        <div data-testid="endpoint-test-result" className={testResult.ok ? 'endpoint-result-ok' : 'endpoint-result-failed'}>
          {testResult.message}
        </div>
      )}
      {error && <div className="endpoint-error" role="alert">{error}</div>}

      <div className="endpoint-buttons">
        <button type="button" className="button-secondary" data-testid="endpoint-test-button"
          disabled={urlEmpty || testing || saving} onClick={() => void testConnection()}>
          {testing ? 'Testing...' : 'Test connection'}
        </button>
        <button type="button" className="button-primary" data-testid="endpoint-save-button"
          disabled={urlEmpty || saving} onClick={() => void saveAndRestart()}>
          {saving ? 'Saving...' : 'Save and restart'}
        </button>
        <button type="button" className="button-secondary" disabled={saving} onClick={() => window.location.assign('/')}>
          Cancel
        </button>
      </div>
    </main>
  );
}
