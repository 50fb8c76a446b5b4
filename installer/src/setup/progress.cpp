/*
 * Builds progress records, turns them into JSON and sends them to the window. During a download,
 * DownloadProgressReporter turns byte counts into a percent, a smoothed speed and a time left,
 * fills a record through step_record and passes it to emit_progress. That function updates the
 * process-wide error flag and close guard, writes the log line and then calls the emitter, so
 * flags and log are current even when no window is bound.
 */
#include "installer/src/setup/progress.h"

#include "common/winapi/paths.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/setup/phases.h"

#include <cmath>
#include <filesystem>
#include <limits>

namespace varnex::installer {
namespace {

// Returns the largest value instead of wrapping. The product overflows exactly when b > max / a,
// and testing a for zero first keeps that division valid.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The negated comparison also sends NaN to 0. The upper limit becomes 2^64 as a double, so
// everything that reaches the cast fits; casting a larger double would be undefined behaviour.
std::uint64_t to_u64(double v) {
  v = std::round(v);
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

const char* word(bool b) { return b ? "true" : "false"; }

}  // namespace

// An absent path or size is written as null, so these keys are present in every result, unlike the
// optional members of Progress, whose keys disappear.
nlohmann::ordered_json to_json(const ImageHealth& h) {
  nlohmann::ordered_json j;
  j["status"] = image_health_status_name(h.status);
  j["registry_path"] = h.registry_path ? nlohmann::ordered_json(*h.registry_path) : nlohmann::ordered_json();
  j["canonical_path"] = h.canonical_path;
  j["registry_path_canonical"] = h.registry_path_canonical;
  j["file_exists"] = h.file_exists;
  j["size_bytes"] = h.size_bytes ? nlohmann::ordered_json(*h.size_bytes) : nlohmann::ordered_json();
  j["format"] = image_format_name(h.format);
  j["payload_healthy"] = h.payload_healthy;
  return j;
}

nlohmann::ordered_json to_json(const ComponentHealth& h) {
  nlohmann::ordered_json j;
  j["wsl_enabled"] = h.wsl_enabled;
  j["vmp_enabled"] = h.vmp_enabled;
  j["wsl2_default"] = h.wsl2_default;
  j["master_ok"] = h.master_ok;
  j["image_asset_present"] = h.image_asset_present;
  j["image_health"] = to_json(h.image_health);
  j["markers_ok"] = h.markers_ok;
  return j;
}

nlohmann::ordered_json to_json(const Progress& p) {
  nlohmann::ordered_json j;
  j["phase"] = p.phase;
  j["message"] = p.message;
  j["percent"] = p.percent;
  j["reboot_required"] = p.reboot_required;
  j["done"] = p.done;
  j["step_index"] = p.step_index;
  j["step_total"] = p.step_total;
  j["overall_percent"] = p.overall_percent;
  j["stage"] = p.stage;
  if (!p.error_class.empty()) j["error_class"] = p.error_class;
  if (!p.result.empty()) j["result"] = p.result;
  j["repairing"] = p.repairing;
  if (p.component_health) j["component_health"] = to_json(*p.component_health);
  if (!p.correlation_id.empty()) j["correlation_id"] = p.correlation_id;
  // Presence decides here, not the value: a total of 0 bytes is still written.
  if (p.downloaded_bytes) j["downloaded_bytes"] = *p.downloaded_bytes;
  if (p.total_bytes) j["total_bytes"] = *p.total_bytes;
  if (p.bytes_per_sec) j["bytes_per_sec"] = *p.bytes_per_sec;
  if (p.eta_secs) j["eta_secs"] = *p.eta_secs;
  return j;
}

Progress new_progress() { return Progress{}; }

Progress step_record(std::string phase, std::string message, std::uint32_t percent, std::uint32_t step_index,
                     std::uint32_t step_total) {
  Progress p = new_progress();
  p.phase = std::move(phase);
  p.message = std::move(message);
  p.percent = percent;
  p.step_index = step_index;
  p.step_total = step_total;
  p.overall_percent = overall_percent(step_index, step_total, percent);
  return p;
}

Progress step_record(const StepContext& step, std::string phase, std::string message, std::uint32_t percent) {
  Progress p = step_record(std::move(phase), std::move(message), percent, step.step_index, step.step_total);
  p.stage = step.repairing ? "repairing" : "installing";
  p.repairing = step.repairing;
  return p;
}

std::string progress_log_line(const Progress& p) {
  return "phase=" + p.phase + " stage=" + p.stage + " " + std::to_string(p.percent) + "%/" +
         std::to_string(p.overall_percent) + "% step=" + std::to_string(p.step_index) + "/" +
         std::to_string(p.step_total) + " reboot=" + word(p.reboot_required) + " done=" + word(p.done) +
         " class=" + p.error_class + " result=" + p.result + " :: " + p.message;
}

// The record is taken by value, so the filled-in correlation id does not reach the caller's copy.
// A stage other than "error" leaves the error flag as it was, whereas the close guard is
// overwritten by every record and so follows the latest phase.
void emit_progress(const EventEmitter& app, Progress progress, DiagLine line) {
  if (progress.correlation_id.empty()) progress.correlation_id = correlation_id();
  if (progress.stage == "error") set_error_emitted();
  set_system_changing(!is_non_changing_phase(progress.phase));
  if (line == DiagLine::Write) diag_log_line(progress_log_line(progress));
  if (!app) return;
  // The JSON conversion is inside the try as well, so an exception from it is swallowed just like
  // one from the emitter.
  try {
    app(kProgressEvent, to_json(progress));
  } catch (...) {
    // Sending never fails towards the producer.
  }
}

std::optional<std::uint64_t> eta_seconds(std::uint64_t remaining, std::optional<std::uint64_t> speed) {
  if (!speed || *speed == 0) return std::nullopt;
  // Rounds up by testing the remainder, because adding speed - 1 before dividing could overflow.
  // With 10 bytes left at 3 per second this is 3 + 1 = 4.
  return remaining / *speed + (remaining % *speed != 0 ? 1 : 0);
}

std::optional<std::uint64_t> remaining_bytes(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (!total) return std::nullopt;
  return *total > downloaded ? *total - downloaded : 0;
}

std::string installer_exe_path() {
  std::error_code ec;
  // The error_code overload reports failure without throwing; a failed read, a relative path or a
  // path with no Windows form falls through to the bare file name.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.is_absolute()) {
    if (auto windows = winapi::to_windows_path(exe)) return *windows;
  }
  return "VarnexDesktopInstaller.exe";
}

DownloadProgressReporter::DownloadProgressReporter(EventEmitter app, StepContext context, Clock clock)
    : app_(std::move(app)), context_(context), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  // Backdating the last emission by the full interval lets the first call through even at 0
  // percent, which equals the initial last_percent_. The clock must have its default by this
  // point.
  last_emit_ = clock_() - std::chrono::milliseconds(250);
}

void DownloadProgressReporter::operator()(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  using std::chrono::milliseconds;
  std::uint32_t percent = 0;
  // An unknown or zero total leaves the percent at 0 and avoids dividing by zero. More bytes than
  // the total are shown as 100.
  if (total && *total > 0)
    percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(saturating_mul(downloaded, 100) / *total, 100));
  const auto now = clock_();
  // A percent of 100 is exempt, so the final record cannot be held back. A suppressed call returns
  // before the sampling below and leaves no trace in the speed measurement.
  if (percent == last_percent_ && now - last_emit_ < milliseconds(250) && percent != 100) return;
  last_percent_ = percent;
  last_emit_ = now;

  if (!sample_) {
    sample_ = std::make_pair(now, downloaded);
  } else if (downloaded < sample_->second) {
    sample_ = std::make_pair(now, downloaded);
    speed_.reset();
  } else if (now - sample_->first >= milliseconds(750)) {
    const double secs = std::chrono::duration<double>(now - sample_->first).count();
    const std::uint64_t rate = to_u64(static_cast<double>(downloaded - sample_->second) / secs);
    speed_ = smooth_rate(speed_, rate);
    sample_ = std::make_pair(now, downloaded);
  }

  std::string message = "Downloading Varnex VM image\u2026 " + format_bytes(downloaded);
  if (total) message += " of " + format_bytes(*total) + " (" + std::to_string(percent) + "%)";
  Progress p = step_record(context_, "download_image", std::move(message), percent);
  p.downloaded_bytes = downloaded;
  p.total_bytes = total;
  p.bytes_per_sec = speed_;
  if (auto left = remaining_bytes(downloaded, total)) p.eta_secs = eta_seconds(*left, speed_);
  emit_progress(app_, std::move(p));
}

}  // namespace varnex::installer
