// The projects screen's logic: the recent-project list from the hosted API's records, the list loader with its
// retry schedules, the folder checks and the create form's rules.

export interface ProjectRecord {
  project_id: string;
  project_name: string;
  local_path?: string | null;
  last_opened?: string | null;
}

export interface ProjectEntry {
  id: string;
  name: string;
  path: string;
  lastOpened?: string;
  lastOpenedAt?: string;
}

export const ORDINARY_WAITS_MS = [300, 700, 1500, 3000];
export const MISSING_TOKEN_WAITS_MS = [500, 1500, 3000, 5000, 6000, 6000];
export const RESERVED_PROJECT_NAME = 'Default Project';
export const FALLBACK_PROJECT_NAME = 'Project';
export const UNC_ERROR_CODE = 'wsl_unc_path_unsupported';
export const UNREACHABLE_FOLDER_MESSAGE =
  'The selected folder is not on a Windows drive and cannot be accessed by the analysis environment. Folders inside a WSL distribution (\\\\wsl.localhost\\...) or on a network share are not reachable. Please copy it to a location on a Windows drive (for example C:\\Users\\<you>\\Documents\\) and select it from there.';

export function formatRelativeTime(time: string | number | Date, now: number = Date.now()): string {
  const age = now - new Date(time).getTime();
  if (age < 0) return 'just now';
  const seconds = Math.floor(age / 1000);
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  const weeks = Math.floor(days / 7);
  const months = Math.floor(days / 30);
  const years = Math.floor(days / 365);
  const ago = (n: number, unit: string) => `${n} ${unit}${n > 1 ? 's' : ''} ago`;
  if (seconds < 60) return 'just now';
  if (minutes < 60) return ago(minutes, 'minute');
  if (hours < 24) return ago(hours, 'hour');
  if (days < 7) return ago(days, 'day');
  if (weeks < 4) return ago(weeks, 'week');
  // 28 and 29 days: four weeks have passed but not a month of 30 days; say so in weeks rather than "0 months".
  if (months < 1) return ago(weeks, 'week');
  if (months < 12) return ago(months, 'month');
  // 360 to 364 days: twelve months but not yet a year; say so in months rather than "0 years".
  if (years < 1) return ago(months, 'month');
  return ago(years, 'year');
}

// A UNC path (a WSL distribution or a network share): two leading separators of either kind.
export function isUnmountablePath(path: string): boolean {
  return /^[\\/]{2}/.test(path);
}

// A record's last-opened time when it is a text that names a time; anything else (missing, empty, malformed or
// not a text at all, as a service's JSON may hold) counts as no time, so no age is shown for it.
function lastOpenedTime(value: unknown): string | undefined {
  if (typeof value !== 'string' || value.trim() === '') return undefined;
  return Number.isFinite(new Date(value).getTime()) ? value : undefined;
}

// The entries of the records that have a folder here, most recently opened first (an entry without a time keeps
// its place relative to the others).
export function buildEntries(records: ProjectRecord[], now: number = Date.now()): ProjectEntry[] {
  const entries: ProjectEntry[] = records
    .filter((r) => typeof r.local_path === 'string' && r.local_path !== '')
    .map((r) => {
      const at = lastOpenedTime(r.last_opened);
      return {
        id: r.project_id,
        name: r.project_name,
        path: r.local_path as string,
        ...(at !== undefined ? { lastOpened: formatRelativeTime(at, now), lastOpenedAt: at } : {}),
      };
    });
  return entries.sort((a, b) => {
    if (!a.lastOpenedAt || !b.lastOpenedAt) return 0;
    return new Date(b.lastOpenedAt).getTime() - new Date(a.lastOpenedAt).getTime();
  });
}

// The listed project for a chosen folder: the whole path compared without regard to case, nothing else.
export function entryForFolder(entries: ProjectEntry[], folder: string): ProjectEntry | undefined {
  const wanted = folder.toLowerCase();
  return entries.find((e) => e.path.toLowerCase() === wanted);
}

export function defaultProjectName(folder: string): string {
  const parts = folder.split(/[\\/]/).filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1] : FALLBACK_PROJECT_NAME;
}

// The create form's rule for a name: the message to show, or null when the form may submit.
export function validateProjectName(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return 'Project name is required';
  if (trimmed === RESERVED_PROJECT_NAME) return "Project name cannot be 'Default Project'. Please choose a different name.";
  return null;
}

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error ?? '');
}

// The page error of a refused opening.
export function openErrorText(error: unknown): string {
  const text = messageOf(error);
  return text.includes(UNC_ERROR_CODE) ? UNREACHABLE_FOLDER_MESSAGE : `Error opening project: ${text}`;
}

// Requests the list until it answers, waiting between attempts by the ordinary schedule, or by the longer one
// once a failure says nobody is signed in yet (the sign-in may still be landing). Throws the last failure.
export async function loadWithRetries<T>(
  request: () => Promise<T>,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<T> {
  let waits = ORDINARY_WAITS_MS;
  for (let attempt = 1; ; attempt++) {
    try {
      return await request();
    } catch (error) {
      const message = messageOf(error);
      if (/no authentication token found/i.test(message)) waits = MISSING_TOKEN_WAITS_MS;
      const allowed = waits.length + 1;
      if (attempt >= allowed) throw error;
      const wait = waits[attempt - 1];
      console.warn(`[loadProjects] attempt ${attempt}/${allowed} failed: ${message} — retrying after ${wait}ms`);
      await sleep(wait);
    }
  }
}
