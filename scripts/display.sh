# Sourced by scripts/run and scripts/run-installer: the display the windows open on.
#
# Without a DISPLAY (a server, a container) the windows open on an invisible virtual display (Xvfb), and one line
# says so; VARNEX_RUN_DISPLAY=virtual asks for that display even where one exists (tests). `use_display LOG_DIR`
# exports DISPLAY and sets xvfb_pid when it started one (the caller stops it); Xvfb's output goes to
# LOG_DIR/xvfb.log.
xvfb_pid=

use_display() {
  local log_dir="$1"
  if [ -n "${DISPLAY:-}" ] && [ "${VARNEX_RUN_DISPLAY:-}" != virtual ]; then return 0; fi
  if ! command -v Xvfb >/dev/null 2>&1; then
    echo "error: no DISPLAY, and no Xvfb for an invisible one; run this in a desktop session" >&2
    return 1
  fi
  mkdir -p "$log_dir"
  local display_file display
  display_file="$(mktemp)"
  Xvfb -displayfd 5 -screen 0 1280x900x24 -noreset -nolisten tcp 5>"$display_file" >"$log_dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$display_file" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  display="$(tr -dc 0-9 <"$display_file")"
  rm -f "$display_file"
  if [ -z "$display" ]; then
    echo "error: the virtual display did not start; see $log_dir/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$display"
  if [ "${VARNEX_RUN_DISPLAY:-}" != virtual ]; then
    echo "No DISPLAY: the windows open on an invisible virtual display ($DISPLAY); to see them, run this in a desktop session (or over ssh -X)."
  fi
}
