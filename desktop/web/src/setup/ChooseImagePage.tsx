// The image chooser: the workspace images offered for this platform, each choice checked against the free
// disk space, the drive's space as the choice would use it, and the hand-over of the choice.
import { useCallback, useEffect, useRef, useState } from 'react';
import { LoadingSpinner } from '../components/LoadingSpinner';
import { trackEvent } from '../shell/analytics';
import { invoke } from '../shell/bridge';
import { fetchDesktopImages, getPlatformOs } from '../shell/hostedApi';
import { diskShortageMessage, storageBreakdown, type DiskInfo, type ImageRecord } from './chooserLogic';
import { DOCS_URL } from './setupConfig';
import { ResetConfirmation } from './ResetConfirmation';
import { runEnvironmentReset } from './resetFlow';
import { SetupProgressPill } from './SetupProgressPill';
import { errorText } from './setupState';
import { Tooltip } from './Tooltip';
import { StoragePanel } from './StoragePanel';

export interface ChooseImagePageProps {
  open: boolean;
  onSubmit: (image: ImageRecord) => Promise<void>;
  isTransitioning: boolean;
  preloadedImages: ImageRecord[];
}

const SOURCE = 'setup_choose_image';

export function ChooseImagePage({ open, onSubmit, isTransitioning, preloadedImages }: ChooseImagePageProps) {
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [images, setImages] = useState<ImageRecord[]>([]);
  const [chosenKey, setChosenKey] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [details, setDetails] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [disk, setDisk] = useState<DiskInfo | null>(null);
  const [resetting, setResetting] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const checkRun = useRef(0);
  const preloaded = useRef(preloadedImages);
  preloaded.current = preloadedImages;

  const loadList = useCallback(async () => {
    setLoading(true);
    setLoadError(null);
    try {
      if (preloaded.current.length > 0) setImages(preloaded.current);
      else setImages(((await fetchDesktopImages(await getPlatformOs())) as ImageRecord[] | null) ?? []);
    } catch (error) {
      console.error('Failed to load image options:', error);
      const m = error instanceof Error ? error.message : '';
      setLoadError(m !== '' ? m : 'Failed to load environment options');
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (!open) return;
    trackEvent('Desktop Setup Choose Image Page Viewed', { source: 'setup' });
    setChosenKey(null);
    setMessage(null);
    setDetails(null);
    setSubmitting(false);
    setLoadError(null);
    void loadList();
    invoke<DiskInfo>('check_disk_space').then(setDisk, (error) => console.error('Failed to check disk space:', error));
  }, [open, loadList]);

  const choose = async (image: ImageRecord) => {
    trackEvent('Desktop Setup Image Selected', { source: SOURCE });
    setChosenKey(image.key);
    setMessage(null);
    setDetails(null);
    const run = ++checkRun.current;
    setChecking(true);
    try {
      const answer = await invoke<DiskInfo>('check_disk_space');
      if (run !== checkRun.current) return;
      setDisk(answer);
      setMessage(diskShortageMessage(image, answer));
    } catch (error) {
      console.error('Failed to check disk space:', error);
    } finally {
      if (run === checkRun.current) setChecking(false);
    }
  };

  const chosen = images.find((i) => i.key === chosenKey) ?? null;
  const breakdown = storageBreakdown(disk, chosen);
  const capacityWarning = breakdown !== null && breakdown.exceedsCapacity;
  const nextEnabled = chosen !== null && !submitting && message === null && !checking;

  const next = async () => {
    if (!chosen || message !== null || checking || submitting) return;
    trackEvent('Desktop Setup Next Clicked', { source: SOURCE });
    setSubmitting(true);
    setMessage(null);
    setDetails(null);
    try {
      await onSubmit(chosen);
    } catch (error) {
      setSubmitting(false);
      setMessage('Failed to setup environment. Please try again.');
      setDetails(errorText(error));
    }
  };

  if (!open) return null;
  return (
    <div className={`chooser${isTransitioning ? ' chooser-leaving' : ''}`}>
      <div className="top-progress">
        <div className="top-progress-fill" style={{ width: chosen ? '15%' : '0%' }} />
      </div>
      <div className="chooser-pill">
        <SetupProgressPill />
      </div>
      <h1 className="chooser-heading">
        Select environment
        <br />
        you would like to work on
      </h1>
      <div className="chooser-list">
        {loading ? (
          <LoadingSpinner size="medium" message="Loading environments..." />
        ) : loadError !== null ? (
          <div className="load-error">
            <p className="load-error-title">Failed to load environments</p>
            <p>{loadError}</p>
            <button type="button" className="button-secondary" onClick={() => void loadList()}>
              Retry
            </button>
          </div>
        ) : (
          images.map((image) => (
            <div
              key={image.key}
              role="radio"
              aria-checked={image.key === chosenKey}
              tabIndex={0}
              className={`image-option${image.key === chosenKey ? ' image-option-chosen' : ''}`}
              data-testid={`setup-image-option-${image.key}`}
              onClick={() => void choose(image)}
            >
              <span className="radio" aria-hidden />
              <span className="image-label">{image.label}</span>
              {image.isGPUEnable && <span className="gpu-badge">GPU</span>}
              {image.description && (
                <Tooltip content={image.description}>
                  <button type="button" className="help-button" aria-label="About this environment" onClick={(e) => e.stopPropagation()}>
                    ?
                  </button>
                </Tooltip>
              )}
              <span className="image-size">{image.sizeGb} GB</span>
            </div>
          ))
        )}
      </div>
      {message !== null && !capacityWarning && (
        <div className="message-box" role="alert">
          <span aria-hidden>⚠</span> {message}
          {details !== null && <div className="message-details">Details: {details}</div>}
        </div>
      )}
      {breakdown && <StoragePanel breakdown={breakdown} chosen={chosen} />}
      <div className="chooser-bottom">
        <button
          type="button"
          className="button-secondary"
          disabled={resetting || submitting}
          onClick={() => {
            trackEvent('Desktop Setup Reset Clicked', { source: SOURCE });
            setConfirmOpen(true);
          }}
        >
          Reset environment
        </button>
        <span className="docs-line">
          For more information on Varnex Environment:{' '}
          <a
            href={DOCS_URL}
            onClick={(e) => {
              e.preventDefault();
              e.stopPropagation();
              invoke('plugin:opener|open_url', { url: DOCS_URL }).catch((error) => console.error('Failed to open link:', error));
            }}
          >
            here
          </a>
        </span>
        <button type="button" className="button-primary" data-testid="setup-image-next" disabled={!nextEnabled} onClick={() => void next()}>
          {submitting ? <span className="mini-spinner mini-spinner-white" aria-label="Submitting" /> : 'Next'}
        </button>
      </div>
      {confirmOpen && (
        <ResetConfirmation
          text="This destructive reset clears local settings and workspace runtime data, signs you out, and rebuilds the environment. On Windows it terminates and unregisters the Varnex VM, deleting its local contents."
          resetting={resetting}
          onCancel={() => setConfirmOpen(false)}
          onConfirm={() => {
            setResetting(true);
            void runEnvironmentReset({
              confirmEvent: 'Desktop Setup Reset Confirmed',
              source: SOURCE,
              resetFailedLog: 'Reset failed:',
              clearUserFailedLog: 'Failed to clear user info during reset:',
            });
          }}
        />
      )}
    </div>
  );
}
