// The body of the phase `install_master`: finds and checks the desktop program's package, copies it where only
// the administrator can write and checks that copy, runs exactly that copy silently, turns the lines of its
// live log into progress records, waits for it with a time limit and maps its exit code to the step's outcome
// (done, a restart the package asked for, or a failure text). Two pause points let an end-to-end run hold the
// step just before and just after the package runs.
#pragma once

#include "common/result.h"
#include "installer/src/steps/master_integrity.h"
#include "installer/src/setup/progress.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnex::installer {

inline constexpr std::string_view kMasterProgressPhase = "run_master_installer";
inline constexpr std::string_view kLiveLogName = "master-install.live.log";
inline constexpr std::string_view kPauseBeforeMaster = "before_master";
inline constexpr std::string_view kPauseAfterMaster = "after_master";
// A live-log line that grows past this without its line feed is dropped (up to its line feed).
inline constexpr std::size_t kMaxLiveLogLineBytes = 16 * 1024;
// The folder under the installer data folder where each run's checked copy of the package lives.
inline constexpr std::string_view kMasterStagingDir = "master-staging";

enum class MasterStepOutcome { Done, RebootRequired };

// ---- Live log ---------------------------------------------------------------------------------------------------

struct LiveLogBlank {};
struct LiveLogPercent {
  std::uint32_t value;
};
struct LiveLogText {
  std::string text;
};
using LiveLogLine = std::variant<LiveLogBlank, LiveLogPercent, LiveLogText>;
LiveLogLine parse_live_log_line(std::string_view line);

// A flooding package must not flood the window or the diagnostic log: status lines reach the window at most once
// per interval (the newest one wins), and one package run's lines take at most a fixed share of the log.
inline constexpr std::chrono::milliseconds kLiveLogRecordInterval{250};
inline constexpr std::uint64_t kLiveLogDiagBudgetBytes = 256 * 1024;
// The live log is read in pieces of this size, at most kLiveLogReadsPerPump of them per call.
inline constexpr std::size_t kLiveLogReadChunk = 1 << 20;
inline constexpr int kLiveLogReadsPerPump = 64;

struct LiveLogReader {
  std::uint64_t offset = 0;
  std::string pending;
  std::uint32_t highest = 0;
  bool skipping = false;  // inside an over-long line, until its line feed
  std::string partial_char;  // the bytes of a character the last read cut in two
  std::optional<std::string> unsent;  // the newest status line, not shown yet
  std::uint32_t unsent_percent = 0;   // the highest percent when it was read
  std::optional<std::chrono::steady_clock::time_point> last_shown;
  std::uint64_t lines = 0;         // status lines read
  std::uint64_t shown = 0;         // records sent for them
  std::uint64_t logged_bytes = 0;  // what their diagnostic lines took
  bool log_spent = false;
};

struct MasterStepContext {
  std::uint32_t step_index = 0;
  std::uint32_t step_total = 1;
  bool repairing = false;
};

// Coalesce: the newest status line is shown when the last one shown is at least kLiveLogRecordInterval old.
// Flush: it is shown whatever the time (the package has ended).
enum class LivePump { Coalesce, Flush };

// Reads what the package added to the live log since the last call and shows its newest status line.
void pump_master_live_log(const EventEmitter& app, const std::filesystem::path& live_log, LiveLogReader& reader,
                          const MasterStepContext& context,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
                          LivePump mode = LivePump::Coalesce);

// ---- The step -----------------------------------------------------------------------------------------------------

std::vector<std::string> master_installer_args(bool update);
// <installer data folder>\logs\master-install.live.log on the host.
std::filesystem::path master_live_log_path();

bool e2e_pause_requested(std::string_view name);
struct PauseLimits {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds limit{300000};
};
Status e2e_pause_boundary(std::string_view name, const PauseLimits& limits = {});

// The package's checked copy: a fresh folder only the administrator can write, with the package and its .sig.
struct StagedPackage {
  std::filesystem::path dir;
  std::filesystem::path package;
};
Result<StagedPackage> stage_master_package(const std::filesystem::path& package, const std::filesystem::path& data_dir);

struct MasterStepOps {
  std::function<Result<std::filesystem::path>()> locate = [] { return locate_master_installer(); };
  std::vector<std::string> keys = trusted_master_keys();
  bool signature_required = master_signature_required();
  // Arms the resume after the package asked for a restart; an error text fails the step.
  std::function<Status()> arm_master_reboot;
  std::chrono::milliseconds run_limit{600000};
  std::chrono::milliseconds poll{250};
  PauseLimits pause;
  // Called after the check, just before the start (tests swap files here).
  std::function<void(const StagedPackage&)> before_start;
};

Result<MasterStepOutcome> install_master_step(const EventEmitter& app, const MasterStepContext& context, bool resume,
                                              bool update, const MasterStepOps& ops = {});

}  // namespace varnex::installer
