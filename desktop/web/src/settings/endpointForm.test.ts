import { describe, expect, it } from 'vitest';
import { fieldsFromConfig, formFromFields, notesFor, screenHidden } from './endpointForm';

const base = { base_url: 'https://effective.example', base_url_source: 'default', settings_visible: true };

describe('fields from the endpoint configuration', () => {
  it.each([
    ['no user file: the effective base URL, advanced closed', { ...base, user: null },
      { baseUrl: 'https://effective.example', socketPath: '', registries: '', namespace: '', environment: '' }, false],
    ['the user file base URL wins over the effective one', { ...base, user: { base_url: 'https://mine.example' } },
      { baseUrl: 'https://mine.example', socketPath: '', registries: '', namespace: '', environment: '' }, false],
    ['advanced values fill their fields and open the section; registries joined with ", "',
      { ...base, user: { gateway_socketio_path: '/gateway-socket.io', registry_mirrors: ['a.example', 'b.example', 'c.example'], namespace: 'team', environment: 'staging' } },
      { baseUrl: 'https://effective.example', socketPath: '/gateway-socket.io', registries: 'a.example, b.example, c.example', namespace: 'team', environment: 'staging' }, true],
    ['an empty registry list still opens the section', { ...base, user: { registry_mirrors: [] } },
      { baseUrl: 'https://effective.example', socketPath: '', registries: '', namespace: '', environment: '' }, true],
    ['null values count as absent', { ...base, user: { gateway_socketio_path: null, namespace: null } },
      { baseUrl: 'https://effective.example', socketPath: '', registries: '', namespace: '', environment: '' }, false],
  ])('%s', (_name, config, fields, open) => {
    expect(fieldsFromConfig(config)).toEqual({ fields, openAdvanced: open });
  });
});

describe('the saved form', () => {
  it('sends the server URL exactly as typed and empty optional fields as null', () => {
    expect(formFromFields({ baseUrl: '  example.org/ ', socketPath: '', registries: 'a, b; c', namespace: '', environment: 'prod' })).toEqual({
      base_url: '  example.org/ ', gateway_socketio_path: null, registry_mirrors: 'a, b; c', namespace: null, environment: 'prod',
    });
  });
});

describe('notes and visibility', () => {
  it.each([
    ['default source, no machine file', { ...base }, false, false],
    ['environment override', { ...base, base_url: 'https://env.example', base_url_source: 'env' }, true, false],
    ['machine file only', { ...base, machine: { base_url: 'https://admin.example' }, machine_path: 'C:\\ProgramData\\Varnex\\endpoint.json' }, false, true],
    ['machine file and the user file both set it: no administrator note',
      { ...base, machine: { base_url: 'https://admin.example' }, user: { base_url: 'https://mine.example' } }, false, false],
    ['both notes', { ...base, base_url_source: 'env', machine: { base_url: 'https://admin.example' }, machine_path: 'm.json' }, true, true],
  ])('%s', (_name, config, env, admin) => {
    const notes = notesFor(config);
    expect(notes.environmentOverride !== null).toBe(env);
    expect(notes.administratorValue !== null).toBe(admin);
  });

  it('names the values in the notes', () => {
    const notes = notesFor({ ...base, base_url: 'https://env.example', base_url_source: 'env', machine: { base_url: 'https://admin.example' }, machine_path: 'C:\\m.json' });
    expect(notes.environmentOverride).toBe('Currently overridden by the VARNEX_BASE_URL environment variable (https://env.example). The saved value applies once that variable is removed.');
    expect(notes.administratorValue).toBe('Managed by your administrator (C:\\m.json): https://admin.example. Saving here overrides it for your account only.');
  });

  it('hides the screen only for a configuration that says so', () => {
    expect(screenHidden(null)).toBe(false);
    expect(screenHidden({ ...base, settings_visible: false })).toBe(true);
    expect(screenHidden(base)).toBe(false);
  });
});
