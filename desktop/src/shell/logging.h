// Configures the program's one logger: level information, standard output, and `varnex.log` in the log
// folder rotating at 40,000 bytes into enough older files to keep at least 10 MiB of history. Forwarding targets
// (telemetry, error reports) are added by their owners.
#pragma once

#include "common/log/log.h"

#include <filesystem>
#include <memory>

namespace varnex::desktop::shell {

inline constexpr std::size_t kLogFileMaxBytes = 40000;
// The size of a file is fixed; the history is kept in their number: the rotated files alone (the current one may
// have just begun) hold at least this much, counting each as 90% full (a file rotates before a line that would
// not fit, so its end may stay unused).
inline constexpr std::size_t kLogHistoryBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kLogRotatedFiles = (kLogHistoryBytes * 10 + kLogFileMaxBytes * 9 - 1) / (kLogFileMaxBytes * 9);

// Creates the log folder owner-only (errors ignored), replaces every sink with standard output and the log file,
// sets the level to information and wires the user prefix to the telemetry identity.
void init_logging(const std::filesystem::path& logs_dir);

// Adds a target that receives every record that passed the level (the formatted line as its message).
void add_forwarding_target(std::shared_ptr<log::Sink> target);

}  // namespace varnex::desktop::shell
