// The image chooser's arithmetic: what a choice needs on disk, how the drive's space would be used, and where a
// tooltip's bubble goes. Pure, so the screens only draw what these return.

export interface ImageRecord {
  key: string;
  label: string;
  description?: string;
  sizeGb: number;
  compressedSizeGb?: number;
  isGPUEnable: boolean;
  dockerImageId: string;
}

export interface DiskInfo {
  available_gb: number;
  total_gb: number;
}

// Space kept free for the system beside the image, in GB.
export const SYSTEM_MARGIN_GB = 1;

export function requiredGb(image: ImageRecord): number {
  return image.sizeGb + (image.compressedSizeGb ?? 0) + SYSTEM_MARGIN_GB;
}

// The chooser's message for a choice that does not fit, or null when it does (equal space fits).
export function diskShortageMessage(image: ImageRecord, disk: DiskInfo): string | null {
  const required = requiredGb(image);
  if (!(disk.available_gb < required)) return null;
  return `Insufficient disk space. You need at least ${required.toFixed(1)} GB, but only ${disk.available_gb.toFixed(1)} GB is available.`;
}

export interface StorageBreakdown {
  usedGb: number;
  imageGb: number;
  downloadGb: number;
  systemGb: number;
  freeAfterGb: number;
  totalGb: number;
  availableGb: number;
  fullRequiredGb: number;
  exceedsCapacity: boolean;
  usedPct: number;
  systemPct: number;
  imagePct: number;
  downloadPct: number;
  freePct: number;
}

export function storageBreakdown(disk: DiskInfo | null, chosen: ImageRecord | null): StorageBreakdown | null {
  if (!disk || !(disk.total_gb > 0)) return null;
  const T = disk.total_gb;
  const A = disk.available_gb;
  const S = SYSTEM_MARGIN_GB;
  const I = chosen ? chosen.sizeGb : 0;
  const D = chosen ? (chosen.compressedSizeGb ?? 0) : 0;
  const usedGb = Math.max(0, T - A);
  const freeAfterGb = Math.max(0, A - I - D - S);
  const fullRequiredGb = chosen ? I + D + S : S;
  return {
    usedGb,
    imageGb: I,
    downloadGb: D,
    systemGb: S,
    freeAfterGb,
    totalGb: T,
    availableGb: A,
    fullRequiredGb,
    exceedsCapacity: fullRequiredGb > A,
    usedPct: (usedGb / T) * 100,
    systemPct: (Math.min(S, A) / T) * 100,
    imagePct: (Math.min(I, Math.max(0, A - S)) / T) * 100,
    downloadPct: (Math.min(D, Math.max(0, A - S - I)) / T) * 100,
    freePct: (freeAfterGb / T) * 100,
  };
}

export interface AnchorRect {
  top: number;
  bottom: number;
  left: number;
}

export interface TooltipPlacement {
  top: number;
  left: number;
  below: boolean;
}

const BUBBLE_HEIGHT = 80;
const GAP = 8;
const EDGE = 10;

export function placeTooltip(anchor: AnchorRect, width: number, windowWidth: number, windowHeight: number): TooltipPlacement {
  const spaceBelow = windowHeight - anchor.bottom;
  const spaceAbove = anchor.top;
  const below = spaceBelow > BUBBLE_HEIGHT + GAP || spaceAbove < BUBBLE_HEIGHT + GAP;
  let left = anchor.left;
  if (left + width > windowWidth - EDGE) left = windowWidth - EDGE - width;
  if (left < EDGE) left = EDGE;
  return { below, left, top: below ? anchor.bottom + GAP : anchor.top - (BUBBLE_HEIGHT + GAP) };
}
