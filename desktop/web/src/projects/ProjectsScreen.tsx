// The projects screen, the interface's home once set-up is done: open a project folder (mounted into the
// runtime by the back end) or create a hosted project for a new one, then move the window to the hosted project
// page. Also logout, the environment reset, the version, the server settings link and two floating cards.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { SkeletonRow } from '../components/SkeletonRow';
import { clearUserIdentity, identifyUser, trackEvent } from '../shell/analytics';
import { invoke } from '../shell/bridge';
import { webBaseUrl } from '../shell/endpoint';
import { checkPathExists, createProject, fetchLocalProjects, type UserInfo } from '../shell/hostedApi';
import { setFullscreenMode } from '../shell/windowModes';
import { EndpointSettingsLink } from '../setup/EndpointSettingsLink';
import { ResetConfirmation } from '../setup/ResetConfirmation';
import { runEnvironmentReset } from '../setup/resetFlow';
import { SupportSentence } from './SupportSentence';
import { CreateProjectForm } from './CreateProjectForm';
import { RuntimeErrorCard, SetupProgressCard } from './FloatingCards';
import {
  UNREACHABLE_FOLDER_MESSAGE,
  buildEntries,
  defaultProjectName,
  entryForFolder,
  isUnmountablePath,
  loadWithRetries,
  messageOf,
  openErrorText,
  type ProjectEntry,
  type ProjectRecord,
} from './projectsLogic';

const RESET_TEXT =
  'This destructive reset clears local settings and workspace runtime data, signs you out, and rebuilds the environment. On Windows it terminates and unregisters the Varnex VM, deleting its local contents.';

export function ProjectsRoute() {
  return (
    <Routes>
      <Route index element={<ProjectsScreen />} />
      <Route path="*" element={<Navigate to="/getting-started/" replace />} />
    </Routes>
  );
}

const leave = (url: string) => window.location.assign(url);

export function ProjectsScreen() {
  const location = useLocation();
  const navigate = useNavigate();
  const [entries, setEntries] = useState<ProjectEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [pageError, setPageError] = useState<string | null>(null);
  const [user, setUser] = useState<UserInfo | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [loggingOut, setLoggingOut] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [confirmingReset, setConfirmingReset] = useState(false);
  const [creating, setCreating] = useState(false);
  const [opening, setOpening] = useState(false);
  const [createFolder, setCreateFolder] = useState<string | null>(null);
  const [defaultName, setDefaultName] = useState('');
  const [formError, setFormError] = useState<string | null>(null);
  const [version, setVersion] = useState('');
  const menuRef = useRef<HTMLDivElement>(null);

  // Read by the open-or-create flow while it waits, so kept outside the render cycle.
  const lastLoaded = useRef<ProjectEntry[]>([]);
  const stillLoading = useRef(true);
  const lastFailure = useRef<string | null>(null);
  const openingRef = useRef(false);

  const loadProjects = useCallback(async () => {
    setLoading(true);
    setPageError(null);
    stillLoading.current = true;
    lastFailure.current = null;
    try {
      const records = await loadWithRetries(() => fetchLocalProjects());
      if (records === null || records === undefined) throw new Error('Failed to load projects');
      const list = buildEntries(Array.isArray(records) ? (records as ProjectRecord[]) : []);
      lastLoaded.current = list;
      setEntries(list);
    } catch (error) {
      console.error('Failed to load projects:', error);
      const message = messageOf(error) || 'Failed to load projects';
      setPageError(message);
      lastFailure.current = message;
      setEntries([]);
    } finally {
      stillLoading.current = false;
      setLoading(false);
    }
  }, []);

  const loadUser = useCallback(async () => {
    try {
      const info = await invoke<UserInfo | null>('get_user_info');
      setUser(info);
      if (info?.email) identifyUser({ userId: info.email, email: info.email });
    } catch (error) {
      console.error('Failed to load user info:', error);
    }
  }, []);

  const openProject = useCallback(async (path: string, projectId: string | undefined, name: string, force = false) => {
    if (openingRef.current && !force) return;
    trackEvent('Desktop Project Opened', { source: 'getting_started', action: projectId ? 'open_existing' : 'open_new' });
    setPageError(null);
    openingRef.current = true;
    setOpening(true);
    try {
      if (!(await checkPathExists(path))) {
        setPageError(`Project path does not exist: ${path}`);
        openingRef.current = false;
        setOpening(false);
        return;
      }
      const answer = await invoke('open_project', { folderPath: path, projectId, projectName: name });
      console.info('Project opening initiated:', answer);
      // Awaited: leaving for the hosted page unloads this one, which would cut the window calls short.
      await setFullscreenMode();
      if (projectId) leave(`${webBaseUrl()}/project/${projectId}`);
    } catch (error) {
      console.error('Failed to open project:', error);
      openingRef.current = false;
      setOpening(false);
      setPageError(openErrorText(error));
    }
  }, []);

  const openOrCreate = useCallback(async () => {
    try {
      trackEvent('Desktop Open Project Picker Clicked', { source: 'getting_started' });
      const folder = await invoke<string | null>('plugin:dialog|open', {
        options: { directory: true, multiple: false, title: 'Select Project Folder' },
      });
      if (folder === null || folder === undefined) return;
      if (isUnmountablePath(folder)) {
        trackEvent('Desktop Open Project Rejected', { source: 'getting_started', reason: 'unmountable_path' });
        setPageError(UNREACHABLE_FOLDER_MESSAGE);
        return;
      }
      setPageError(null);
      setFormError(null);
      for (let checks = 0; stillLoading.current && checks < 100; checks++) await new Promise((r) => setTimeout(r, 100));
      if (stillLoading.current) {
        setPageError('Failed to load projects. Please try again.');
        return;
      }
      if (lastFailure.current !== null) {
        setPageError(`Failed to load projects: ${lastFailure.current}`);
        return;
      }
      const match = entryForFolder(lastLoaded.current, folder);
      if (match) {
        await openProject(match.path, match.id, match.name);
        return;
      }
      setDefaultName(defaultProjectName(folder));
      setCreateFolder(folder);
    } catch (error) {
      console.error('Failed to select folder:', error);
      setPageError(`Error selecting folder: ${messageOf(error)}`);
    }
  }, [openProject]);

  // Mount: the page view, then the list, the user and the version together.
  useEffect(() => {
    trackEvent('Desktop Getting Started Page Viewed');
    void loadProjects();
    void loadUser();
    invoke<string>('plugin:app|version').then(setVersion, (error) => console.error('Failed to load app version:', error));
    const onVisible = () => {
      if (document.visibilityState === 'visible') void loadUser();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, [loadProjects, loadUser]);

  // A press outside the menu and its button closes the menu.
  useEffect(() => {
    const onPress = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, []);

  // Started with ?open_project=true: drop the query and open the folder picker a second later.
  useEffect(() => {
    if (new URLSearchParams(location.search).get('open_project') !== 'true') return;
    navigate(location.pathname, { replace: true });
    const timer = setTimeout(() => void openOrCreate(), 1000);
    return () => clearTimeout(timer);
    // Once per mount: the query is gone after the replacement above.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const logout = async () => {
    trackEvent('Desktop Logout Clicked', { source: 'user_dropdown' });
    setLoggingOut(true);
    try {
      await invoke('delete_user_info');
      clearUserIdentity();
      leave(`${webBaseUrl()}/auth?force_logout=true`);
    } catch (error) {
      console.error('Failed to logout:', error);
      setLoggingOut(false);
    }
  };

  const confirmReset = () => {
    setResetting(true);
    void runEnvironmentReset({
      confirmEvent: 'Desktop Environment Reset Confirmed',
      source: 'footer',
      resetFailedLog: 'Environment reset failed:',
      clearUserFailedLog: 'Failed to clear user info during environment reset:',
    });
  };

  if (createFolder !== null) {
    return (
      <CreateProjectForm
        folder={createFolder}
        defaultName={defaultName}
        creating={creating}
        formError={formError}
        onCancel={() => {
          trackEvent('Desktop Project Form Cancelled', { source: 'create_project_form' });
          setCreateFolder(null);
          setDefaultName('');
          setFormError(null);
        }}
        onSubmit={async (name, description) => {
          trackEvent('Desktop Project Created', { source: 'create_project_form' });
          setCreating(true);
          setFormError(null);
          console.info(`Creating new project: ${name} at ${createFolder}`);
          let projectId: string;
          try {
            projectId = await createProject(name, createFolder, description);
          } catch (error) {
            console.error('Failed to create project on server:', error);
            const text = messageOf(error);
            setFormError(text.includes('wsl_unc_path_unsupported') ? UNREACHABLE_FOLDER_MESSAGE : text);
            setCreating(false);
            return;
          }
          const folder = createFolder;
          await loadProjects();
          setCreateFolder(null);
          setCreating(false);
          openingRef.current = true;
          setOpening(true);
          await openProject(folder, projectId, name, true);
        }}
      />
    );
  }

  return (
    <main className="projects-screen" data-testid="projects-screen">
      {user && (
        <div className="user-menu" ref={menuRef}>
          <button
            type="button"
            className="user-button"
            data-testid="user-menu-button"
            onClick={() => {
              trackEvent('Desktop User Dropdown Toggled', { action: menuOpen ? 'close' : 'open' });
              setMenuOpen((o) => !o);
            }}
          >
            <span aria-hidden="true">👤</span>
            <span className="user-identity">
              <span className="user-email">{user.email}</span>
              {typeof user.org_name === 'string' && user.org_name !== '' && <span className="user-org">{user.org_name}</span>}
            </span>
            <span aria-hidden="true">▾</span>
          </button>
          {menuOpen && (
            <div className="user-dropdown" role="menu">
              <button type="button" role="menuitem" className="logout-item" disabled={loggingOut || resetting} onClick={() => void logout()}>
                {loggingOut ? (
                  <>
                    <span className="mini-spinner" /> Logging out...
                  </>
                ) : (
                  'Logout'
                )}
              </button>
            </div>
          )}
        </div>
      )}

      <section className="projects-main">
        <h1 className="projects-heading">Get started</h1>
        <button
          type="button"
          className="open-project-card"
          data-testid="open-project-button"
          title="Open or create a project"
          disabled={opening}
          onClick={() => void openOrCreate()}
        >
          <span aria-hidden="true" className="folder-icon">📁</span>
          Open or Create Project
        </button>

        <div className="recent-header">
          <h2>Recent Project</h2>
          <span className="view-all">View all({entries.length})</span>
        </div>
        {pageError && (
          <div className="message-box" role="alert" data-testid="projects-error">
            <div>{pageError}</div>
            <div className="message-details">
              <SupportSentence />
            </div>
          </div>
        )}
        <div className="recent-list" data-testid="recent-projects">
          {loading ? (
            [0, 1, 2].map((i) => <SkeletonRow key={i} />)
          ) : entries.length === 0 ? (
            <p className="recent-empty">No projects found. Create one to get started!</p>
          ) : (
            entries.map((e) => (
              <button
                type="button"
                key={e.id}
                className="recent-row"
                data-testid="recent-project-row"
                disabled={opening}
                onClick={() => {
                  trackEvent('Desktop Recent Project Clicked', { source: 'recent_projects_list' });
                  void openProject(e.path, e.id, e.name);
                }}
              >
                <span className="recent-name">{e.name}</span>
                <span className="recent-path">{e.path}</span>
                {e.lastOpened && <span className="recent-time">{e.lastOpened}</span>}
              </button>
            ))
          )}
        </div>
      </section>

      <footer className="projects-footer">
        {version !== '' && (
          <>
            <span>v{version}</span>
            <span className="footer-separator">·</span>
          </>
        )}
        <button
          type="button"
          className="link-button"
          data-testid="reset-environment-button"
          disabled={resetting || loggingOut}
          onClick={() => {
            trackEvent('Desktop Environment Reset Clicked', { source: 'footer' });
            setConfirmingReset(true);
          }}
        >
          {resetting ? 'Resetting environment...' : 'Reset environment'}
        </button>
        <EndpointSettingsLink source="getting_started" />
      </footer>

      <div className="floating-cards">
        <SetupProgressCard />
        <RuntimeErrorCard />
      </div>

      {confirmingReset && (
        <ResetConfirmation text={RESET_TEXT} resetting={resetting} onCancel={() => setConfirmingReset(false)} onConfirm={confirmReset} />
      )}
    </main>
  );
}
