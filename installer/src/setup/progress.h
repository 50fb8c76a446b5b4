// The one record every state change of a set-up or removal run reaches the window as: `Progress` on the event
// "stage1://progress", its JSON form (members in a fixed order, empty and absent ones left out), the sending
// operation with its diagnostic line and two process-wide flags, and the download progress reporter.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "installer/src/base/image_health.h"

namespace varnex::installer {

inline constexpr std::string_view kProgressEvent = "stage1://progress";

struct ComponentHealth {
  bool wsl_enabled = false;
  bool vmp_enabled = false;
  bool wsl2_default = false;
  bool master_ok = false;
  bool image_asset_present = false;
  ImageHealth image_health;
  bool markers_ok = false;
  bool operator==(const ComponentHealth&) const = default;
};

struct Progress {
  std::string phase;
  std::string message;
  std::uint32_t percent = 0;
  bool reboot_required = false;
  bool done = false;
  std::uint32_t step_index = 0;
  std::uint32_t step_total = 0;
  std::uint32_t overall_percent = 0;
  std::string stage;
  std::string error_class;  // left out when empty
  std::string result;       // left out when empty
  bool repairing = false;
  std::optional<ComponentHealth> component_health;
  std::string correlation_id;  // left out when empty
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> bytes_per_sec;
  std::optional<std::uint64_t> eta_secs;
};

nlohmann::ordered_json to_json(const ImageHealth& h);
nlohmann::ordered_json to_json(const ComponentHealth& h);
nlohmann::ordered_json to_json(const Progress& p);

// Texts empty, numbers 0, booleans false, optional members absent.
Progress new_progress();

// How records reach the window: the entry binds it to the window's event emission. A failed emission is not
// reported.
using EventEmitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Whether emit_progress writes the record's diagnostic line. A producer that bounds what it puts into the
// diagnostic log (the package's live log) skips it once its share is spent.
enum class DiagLine { Write, Skip };

// Fills in the correlation id when empty, sets the error-emitted flag for stage "error", sets the close guard
// from the phase, writes the diagnostic line, then emits the record on "stage1://progress".
void emit_progress(const EventEmitter& app, Progress progress, DiagLine line = DiagLine::Write);
// The diagnostic line emit_progress writes for a record.
std::string progress_log_line(const Progress& p);

// Absent without a speed or with speed 0; otherwise remaining / speed rounded up.
std::optional<std::uint64_t> eta_seconds(std::uint64_t remaining, std::optional<std::uint64_t> speed);
// Total minus downloaded, never below 0; absent without a total.
std::optional<std::uint64_t> remaining_bytes(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// The running installer's full path in Windows form; "VarnexDesktopInstaller.exe" when it cannot be told.
std::string installer_exe_path();

struct StepContext {
  std::uint32_t step_index = 0;
  std::uint32_t step_total = 0;
  bool repairing = false;
};

// A record of step `step_index` of `step_total` at `percent` of it, with the overall percent worked out; the
// stage and everything else are the caller's.
Progress step_record(std::string phase, std::string message, std::uint32_t percent, std::uint32_t step_index,
                     std::uint32_t step_total);
// The same for a stage-1 step: stage "repairing" or "installing", and the repairing flag.
Progress step_record(const StepContext& step, std::string phase, std::string message, std::uint32_t percent);

// The callback the image download step hands to the downloader: turns byte counts into records, at most one per
// 250 ms while the percent does not change, with a speed measured over at least 750 ms and smoothed.
class DownloadProgressReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  DownloadProgressReporter(EventEmitter app, StepContext context, Clock clock = {});
  void operator()(std::uint64_t downloaded, std::optional<std::uint64_t> total);

 private:
  EventEmitter app_;
  StepContext context_;
  Clock clock_;
  std::uint32_t last_percent_ = 0;
  std::chrono::steady_clock::time_point last_emit_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> sample_;
  std::optional<std::uint64_t> speed_;
};

}  // namespace varnex::installer
