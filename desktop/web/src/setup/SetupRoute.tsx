// The set-up route: the image choice, then the preparation screen, then the hand-over to the projects screen.
// The back end does the set-up; this route saves the choice and marks the set-up complete.
import { useEffect, useRef, useState } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { invoke } from '../shell/bridge';
import { fetchDesktopImages, getPlatformOs } from '../shell/hostedApi';
import { setFullscreenMode } from '../shell/windowModes';
import { ChooseImagePage } from './ChooseImagePage';
import type { ImageRecord } from './chooserLogic';
import { SetupLoadingPage } from './SetupLoadingPage';

const HAND_OVER_MS = 300;

export function saveImageSelection(image: ImageRecord): Promise<unknown> {
  return invoke('save_image_selection', {
    dockerImageId: image.dockerImageId,
    isGpu: image.isGPUEnable,
    sizeGb: image.sizeGb,
    compressedSizeGb: image.compressedSizeGb,
  });
}

export function SetupRoute() {
  const navigate = useNavigate();
  const location = useLocation();
  const [images, setImages] = useState<ImageRecord[] | null>(null);
  const [setupInstanceId, setSetupInstanceId] = useState<string | null>(null);
  const [isTransitioning, setIsTransitioning] = useState(false);
  const asking = useRef(false);
  // The router's navigate changes with the location; the pre-fetch must still run once per mount.
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;

  useEffect(() => {
    let cancelled = false;
    (async () => {
      try {
        const list = ((await fetchDesktopImages(await getPlatformOs())) as ImageRecord[] | null) ?? [];
        if (list.length === 1) {
          await saveImageSelection(list[0]);
          if (!cancelled) navigateRef.current('/setup/downloading', { replace: true });
          return [];
        }
        return list;
      } catch (error) {
        console.error('Failed to pre-fetch images:', error);
        return [];
      }
    })().then((list) => !cancelled && setImages(list));
    return () => {
      cancelled = true;
    };
  }, []);

  useEffect(() => {
    if (!location.pathname.includes('downloading') || setupInstanceId !== null || asking.current) return;
    asking.current = true;
    invoke<string | null>('get_setup_instance_id')
      .then((id) => {
        if (typeof id === 'string' && id !== '') setSetupInstanceId(id);
      })
      .catch((error) => console.warn('Failed to get setup instance id:', error))
      .finally(() => {
        asking.current = false;
      });
  }, [location.pathname, setupInstanceId]);

  const onSubmit = async (image: ImageRecord) => {
    console.log('Selected image:', image);
    await saveImageSelection(image);
    setIsTransitioning(true);
    setTimeout(() => {
      setIsTransitioning(false);
      navigate('/setup/downloading');
    }, HAND_OVER_MS);
  };

  const onDone = async () => {
    try {
      await invoke('get_effective_platform');
      await invoke('set_setup_status', { status: true });
      await setFullscreenMode();
    } catch (error) {
      console.error('Failed to get platform, completing setup:', error);
      // The second round must still reach the projects screen, so a failing status write is only logged.
      await invoke('set_setup_status', { status: true }).catch((again) => console.error('Failed to store setup status:', again));
      await setFullscreenMode();
    }
    navigate('/getting-started');
  };

  return (
    <Routes>
      <Route
        path="choose"
        element={
          images === null ? null : (
            <ChooseImagePage open onSubmit={onSubmit} isTransitioning={isTransitioning} preloadedImages={images} />
          )
        }
      />
      <Route path="downloading" element={<SetupLoadingPage onDone={() => void onDone()} setupInstanceId={setupInstanceId} />} />
      <Route path="*" element={<Navigate to="/setup/choose" replace />} />
    </Routes>
  );
}
