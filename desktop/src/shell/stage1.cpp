/*
 * Recognises the stage 1 switches among the arguments and carries one out: it starts the
 * installer, then reports the same JSON first on standard output and then in a file. The launch
 * result is only reported, not acted on, so a failed launch shows in the JSON alone.
 */
#include "desktop/src/shell/stage1.h"

#include "common/app_folders/paths.h"
#include "common/fs/atomic_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

namespace varnex::desktop::shell {

Stage1Switch find_stage1_switch(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--launch-stage1-repair") != args.end()) return Stage1Switch::Repair;
  if (std::find(args.begin(), args.end(), "--launch-stage1") != args.end()) return Stage1Switch::Launch;
  return Stage1Switch::None;
}

void run_stage1_switch(Stage1Switch which) {
  if (which == Stage1Switch::None) return;
  const bool repair = which == Stage1Switch::Repair;
  std::vector<std::string> installer_args{"--stage1"};
  if (repair) installer_args.push_back("--repair");
  const std::string json = to_json(services::auto_updater::launch_stage1(installer_args));

  std::string line = fmt::format("{}{}\n", repair ? "LAUNCH_STAGE1_REPAIR_RESULT: " : "LAUNCH_STAGE1_RESULT: ", json);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed before the file work, so a reader of the output has the line whatever happens to the
  // file.
  std::fflush(stdout);

  const auto dir = app_folders::host_path(app_folders::app_install_dir());
  std::error_code ec;
  // The error-code form does not throw; if the folder cannot be made, the printed line remains the
  // report.
  std::filesystem::create_directories(dir, ec);
  (void)fs::write_file_atomic(dir / (repair ? "launch-stage1-repair-result.json" : "launch-stage1-result.json"), json);
}

}  // namespace varnex::desktop::shell
