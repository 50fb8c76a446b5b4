#include "desktop/src/commands/setup/setup_rows.h"

#include "desktop/src/commands/setup/start_local_compute_vm.h"

namespace varnex::desktop::commands::setup {

using utils::AppHandle;

std::vector<CommandRow> wsl_setup_rows(VmSetup setup) {
  std::vector<CommandRow> rows;
  rows.push_back(command({"get_lima_setup_status", Form::Sync, kLimaSetupLogTarget}, args(arg::app()), logs(),
                         [](AppHandle app) { return get_lima_setup_status(app); }));
  rows.push_back(command({"set_lima_setup_status", Form::Sync, kLimaSetupLogTarget}, args(arg::app(), arg::boolean("status")),
                         logs(show<1>("status")),
                         [](AppHandle app, bool status) { return set_lima_setup_status(app, status); }));
  rows.push_back(command({"setup_lima", Form::Async, kLimaSetupLogTarget}, args(arg::app()), logs(),
                         [setup](AppHandle app) { return setup_lima(app, setup); }));
  rows.push_back(command({"ensure_vm_running", Form::Async, kLimaSetupLogTarget}, args(arg::app()), logs(),
                         [](AppHandle app) { return ensure_vm_running(app); }));
  rows.push_back(command({"start_local_compute_vm", Form::Async, kStartLocalComputeVmLogTarget}, args(arg::app()), logs(),
                         [setup](AppHandle app) { return start_local_compute_vm(app, setup); }));
  return rows;
}

}  // namespace varnex::desktop::commands::setup
