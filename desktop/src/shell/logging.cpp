#include "desktop/src/shell/logging.h"

#include "common/fs/private_dir.h"
#include "common/telemetry/user_email.h"

namespace varnex::desktop::shell {

void init_logging(const std::filesystem::path& logs_dir) {
  // The lines name the user: the folder is the user's alone, as the log files are.
  (void)varnex::fs::make_private_dir(logs_dir);
  log::clear_sinks();
  log::set_level(log::Level::Info);
  log::add_sink(log::make_stdout_sink());
  try {
    log::add_sink(log::make_file_sink(logs_dir.string(), "varnex", kLogFileMaxBytes, kLogRotatedFiles));
  } catch (const std::exception& e) {
    // The folder may be unwritable; the program still runs with standard output only.
    std::fprintf(stderr, "log file unavailable: %s\n", e.what());
  }
  telemetry::install_log_user_prefix();
}

void add_forwarding_target(std::shared_ptr<log::Sink> target) { log::add_sink(std::move(target)); }

}  // namespace varnex::desktop::shell
