// The hosted web application's HTTP API, called through the HTTP plug-in with the signed-in user's token.
import { invoke } from './bridge';
import { webBaseUrl } from './endpoint';

export interface UserInfo {
  token: string;
  email: string;
  user_id: string;
  org_id?: string | null;
  org_name?: string | null;
  role?: string | null;
}

interface PluginResponse {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

export interface HostedResponse {
  ok: boolean;
  status: number;
  statusText: string;
  text: string;
}

export async function getAuthToken(): Promise<string> {
  const user = await invoke<UserInfo | null>('get_user_info');
  if (!user) throw new Error('No authentication token found');
  return user.token;
}

function decodeBody(base64: string): string {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

// One request through the plug-in: prepare, send, read the body.
export async function hostedFetch(method: string, path: string, body?: unknown): Promise<HostedResponse> {
  const token = await getAuthToken();
  const clientConfig: Record<string, unknown> = {
    method,
    url: webBaseUrl() + path,
    headers: [
      ['Content-Type', 'application/json'],
      ['Authorization', `Bearer ${token}`],
    ],
  };
  if (body !== undefined) clientConfig.body = JSON.stringify(body);
  const rid = await invoke<number>('plugin:http|fetch', { clientConfig });
  const response = await invoke<PluginResponse>('plugin:http|fetch_send', { rid });
  const text = decodeBody(await invoke<string>('plugin:http|fetch_read_body', { rid: response.rid }));
  const ok = response.status >= 200 && response.status < 300;
  return { ok, status: response.status, statusText: response.statusText, text };
}

function json(response: HostedResponse): unknown {
  return response.text === '' ? null : JSON.parse(response.text);
}

export async function fetchLocalProjects(): Promise<unknown> {
  try {
    const r = await hostedFetch('GET', '/api/v1/projects?has_local_path=true');
    if (!r.ok) throw new Error(`Failed to fetch projects: ${r.status} ${r.statusText} - ${r.text}`);
    return json(r);
  } catch (error) {
    console.error('Failed to fetch projects:', error);
    throw error;
  }
}

// The readable text of a failed project creation's answer.
export function projectErrorMessage(body: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return body;
  }
  if (!parsed || typeof parsed !== 'object') return body;
  const b = parsed as Record<string, unknown>;
  if (typeof b.error === 'string') {
    if (b.error.includes('Project with this name already exists')) {
      const existing = b.existingProject as Record<string, unknown> | undefined;
      const name = existing && typeof existing.project_name === 'string' ? existing.project_name : undefined;
      return name !== undefined ? `Project "${name}" already exists` : 'Project with this name already exists';
    }
    return b.error;
  }
  for (const key of ['detail', 'message']) if (typeof b[key] === 'string') return b[key] as string;
  return body;
}

export async function createProject(name: string, localPath: string, description = ''): Promise<string> {
  try {
    const r = await hostedFetch('POST', '/api/v1/projects', {
      project_name: name,
      description,
      local_path: localPath,
    });
    if (!r.ok) throw new Error(projectErrorMessage(r.text));
    return (json(r) as { project_id: string }).project_id;
  } catch (error) {
    console.error('Failed to create project on server:', error);
    throw error;
  }
}

export type PlatformOs = 'macos' | 'windows' | 'linux';

// The operating system as the framework's os plug-in reports it.
export async function getPlatformOs(): Promise<PlatformOs> {
  const answer = await invoke<string>('plugin:os|platform');
  return answer === 'macos' || answer === 'windows' ? answer : 'linux';
}

export async function fetchDesktopImages(os: string): Promise<unknown> {
  try {
    const r = await hostedFetch('GET', `/api/v1/desktop/images?os=${encodeURIComponent(os)}`);
    if (!r.ok) throw new Error(`Failed to fetch desktop images: ${r.status} ${r.statusText} - ${r.text}`);
    return json(r);
  } catch (error) {
    console.error('Failed to fetch desktop images:', error);
    throw error;
  }
}

export async function checkPathExists(path: string): Promise<boolean> {
  try {
    return await invoke<boolean>('check_path_exists', { path });
  } catch (error) {
    console.error('Failed to check if path exists:', error);
    throw error;
  }
}
