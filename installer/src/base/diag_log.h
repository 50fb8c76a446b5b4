// The installer's one diagnostic log and its last error. Every line carries a timestamp and the process's
// correlation id, goes to standard error, to an in-memory tail the window asks for and to the run's own log
// file, and is sent as an INFO telemetry record. A failure that ends a phase or the uninstall is kept as the
// last error, in memory and in `stage1-last-error.json`, so the next run can still show it. Nothing here
// reports a failure to its caller: the log has no way to report its own failures.
#pragma once

#include "installer/src/base/log_text.h"
#include "installer/src/base/state_file.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::installer {

inline constexpr std::size_t kLogTailLines = 1000;
inline constexpr std::string_view kLastErrorFileName = "stage1-last-error.json";

// The installer data folder, <ProgramData>\Varnex\Desktop on the host (known folders: an empty ProgramData is
// unset). Empty when the folder lies outside every mapped drive: nothing is then written. Creates nothing.
std::filesystem::path data_dir();
// The first call sets the folder for the log files and the last error for the rest of the process (creating
// it); later calls are ignored.
void diag_dir_override(const std::filesystem::path& dir);
// The override, else data_dir().
std::filesystem::path diag_dir();
std::filesystem::path diag_log_file();

// Writes "[epoch:N] [<correlation id>] <message>" and sends the message as an INFO record.
void diag_log_line(std::string_view message);
// The tail, oldest first (at most kLogTailLines).
std::vector<std::string> diag_log_snapshot();

struct LastError {
  std::string message;
  std::string error_class;  // `class`
  std::string phase;
  std::string correlation_id;
  std::string timestamp;
  bool operator==(const LastError&) const = default;
};

// The file form: five members in order, two-space indentation, no final line break.
std::string last_error_file_text(const LastError& e);
// The compact form the window reads in `setup_status`.
std::string last_error_compact(const LastError& e);
// All five members required (strings); other members ignored; duplicates refused.
std::optional<LastError> parse_last_error(std::string_view text);

// Keeps the failure in memory and in stage1-last-error.json (written to a unique temporary name and renamed),
// logs "ERROR [class] (phase): message" and sends a WARN or ERROR record with `error.class` and
// `installer.phase`.
void record_last_error(std::string_view message, std::string_view error_class, std::string_view phase);
void clear_last_error();
// This process's failure, else the file's.
std::optional<LastError> load_last_error();

}  // namespace varnex::installer
