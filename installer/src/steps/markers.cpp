/*
 * Records in the registry that preparation is complete, and separately clears what an interrupted
 * run left for its continuation; both jobs are chains of steps that return at the first failing
 * status, so the order of the lines decides what a half-done call leaves behind.
 */
#include "installer/src/steps/markers.h"

#include <filesystem>
#include <system_error>

#include "installer/src/base/image_health.h"
#include "installer/src/base/reg.h"
#include "installer/src/steps/reboot_resume.h"
#include "installer/src/setup/step_rules.h"
#include "installer/src/setup/errors.h"

namespace varnex::installer {

std::string marker_version(const MachineProbe& probe) {
  return probe.installed_version ? *probe.installed_version : std::string(kTargetVersion);
}

Status finish_markers(const MachineProbe& probe) {
  if (!markers_precondition_met(probe, kTargetVersion)) return failure(std::string(kMarkersPreconditionUnmet), FailureKind::MarkersPreconditionUnmet);
  if (auto s = delete_desktop_value(kStage1DoneValue); !s) return s;
  if (auto s = write_desktop_value(kBootstrapperPathValue, installer_exe_path()); !s) return s;
  // Both version values get this one string, so they agree even when the probe found no version
  // and the target is used.
  const std::string version = marker_version(probe);
  if (auto s = write_desktop_value(kSetupVersionValue, version); !s) return s;
  if (auto s = write_desktop_value(kMasterVersionValue, version); !s) return s;
  if (auto s = write_desktop_value(kWslImagePathValue, find_image_file()); !s) return s;
  return write_desktop_value(kStage1DoneValue, "1");
}

Status clear_continuation_state() {
  if (auto s = delete_desktop_value(kRebootMarkerValue); !s) return s;
  if (auto s = delete_runonce_value(kRunOnceValueName); !s) return s;
  const std::filesystem::path file = resume_marker_path();
  if (file.empty()) return {};
  std::error_code ec;
  // A file that is already gone sets no error code here.
  std::filesystem::remove(file, ec);
  if (ec) return err(ec.message());
  return {};
}

}  // namespace varnex::installer
