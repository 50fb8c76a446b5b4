// The records the back end hands the page: the launch status (answer of `setup_status`) and the progress
// record of the event "stage1://progress". Fields the back end leaves out are absent.

export interface LastError {
  message: string;
  class: string;
  phase: string;
  correlation_id?: string;
  timestamp?: string;
}

export interface SetupStatus {
  version?: string;
  is_elevated: boolean;
  stage1: boolean;
  resume: boolean;
  repair: boolean;
  wizard: boolean;
  uninstall: boolean;
  last_error?: LastError | null;
}

export interface ComponentHealth {
  image_health?: { status?: string } | null;
}

export interface Progress {
  phase?: string;
  message?: string;
  percent?: number;
  overall_percent?: number;
  reboot_required?: boolean;
  done?: boolean;
  stage?: string;
  error_class?: string;
  result?: string;
  repairing?: boolean;
  component_health?: ComponentHealth | null;
  correlation_id?: string;
  downloaded_bytes?: number;
  total_bytes?: number;
  bytes_per_sec?: number;
  eta_secs?: number;
}

export const PROGRESS_EVENT = 'stage1://progress';
