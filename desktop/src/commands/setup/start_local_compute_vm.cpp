/*
 * Runs the VM set-up through the caller's function when one is given, otherwise through the
 * Windows start, and logs only success; a failure is returned without a log line here.
 */
#include "desktop/src/commands/setup/start_local_compute_vm.h"

#include "common/log/log.h"
#include "desktop/src/local_runtime/windows/vm_start.h"

namespace varnex::desktop::commands::setup {

using utils::AppHandle;

Status start_local_compute_vm(const AppHandle& app, VmSetup setup) {
  VLOG_INFO(kStartLocalComputeVmLogTarget, "start_local_compute_vm command called");
  Status result = setup ? setup(app) : local_runtime::windows::start_vm_setup(app);
  if (result) VLOG_INFO(kStartLocalComputeVmLogTarget, "start_local_compute_vm completed successfully");
  return result;
}

}  // namespace varnex::desktop::commands::setup
