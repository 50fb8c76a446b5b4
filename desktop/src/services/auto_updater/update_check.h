// Keeping the program current: one update check (fetch the manifest, decide the mode, then install silently,
// offer a prompt and wait for it, or hand a forced reinstall to the web interface), the install through the
// framework's updater facility with keep-awake and progress, the background loop that runs the check after
// start-up and every half hour, and the manual check the web interface asks for. At most one check runs at a
// time (the update service's `check_slot()`), and every wait ends when the program closes.
#pragma once

#include "common/result.h"
#include "common/tasks/tasks.h"
#include "desktop/src/services/auto_updater/manifest.h"
#include "desktop/src/utils/app_handle.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace varnex::desktop::services::auto_updater {

// The one update check that may run at a time: a cycle of the loop (its retries and a prompt wait included) or a
// manual check. Both take it by compare-and-set, so two checks never run side by side; the guard gives it back.
class UpdateCheckSlot {
 public:
  std::optional<tasks::FlagGuard> try_take() { return tasks::FlagGuard::try_acquire(in_progress_); }
  bool taken() const { return in_progress_.load(); }

 private:
  std::atomic<bool> in_progress_{false};
};

struct UpdateTimings {
  std::chrono::milliseconds initial_delay{10'000};
  std::chrono::milliseconds interval{1'800'000};
  std::chrono::milliseconds retry_base{5'000};  // after attempt n: retry_base × 2^(n−1)
  std::chrono::milliseconds flag_poll{1'000};   // while a manual check holds the flag
  std::chrono::milliseconds prompt_poll{2'000};
  std::chrono::milliseconds prompt_limit{1'800'000};
  std::chrono::milliseconds manifest_timeout{30'000};
};
inline constexpr int kCheckAttempts = 3;

// The longest piece of a body that a log line or an error text quotes.
inline constexpr std::size_t kQuotedBodyBytes = 2048;

// The release an update check approved: the manifest's version and its entry for this platform. The install is
// exactly this release; the facility fetches no manifest of its own, so a host cannot answer the install with
// another release than the one the check decided on (and a major release cannot slip in as a silent patch).
struct ApprovedUpdate {
  std::string version;
  std::string url;        // the update package
  std::string signature;  // base64 of its .minisig text
};

// The framework's updater facility as the update service drives it: built anew for each install, it downloads,
// verifies and installs the approved release.
class UpdaterClient {
 public:
  virtual ~UpdaterClient() = default;
  // (chunk length, announced length) per chunk. On success the installer runs and the program is ending.
  using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
  virtual Status download_and_install(const ApprovedUpdate& update, const ChunkCallback& on_chunk,
                                      std::stop_token stop) = 0;
};
struct UpdaterFacility {
  std::function<Result<std::shared_ptr<UpdaterClient>>()> build;
};

// What the checks work from; start-up registers it as state with the program's values.
struct UpdateSettings {
  std::string manifest_url;
  std::string current_version;    // the built-in configuration's version; empty when it has none
  std::string public_key_base64;  // the key the manifest's package signatures must hold for
  UpdateTimings timings;
  std::function<bool()> is_program_files_master = [] { return false; };
};

// The update service's state: its settings, and the stop that the program's close fires for every wait of the
// loop and of a manual check.
class UpdateService {
 public:
  explicit UpdateService(UpdateSettings settings) : settings_(std::move(settings)) {}
  const UpdateSettings& settings() const { return settings_; }
  std::stop_token stop_token() const { return stop_.get_token(); }
  void stop() { stop_.request_stop(); }
  // The loop's and the manual check's one slot: one per application, so another application's check never
  // holds this one's back.
  UpdateCheckSlot& check_slot() { return check_slot_; }

 private:
  UpdateSettings settings_;
  std::stop_source stop_;
  UpdateCheckSlot check_slot_;
};

// The update telemetry record: "[update-telemetry] " and a compact JSON object of "event" and `attributes`,
// keys in ascending byte order; built only when information-level logging is on.
void update_telemetry(const std::string& event, nlohmann::json attributes);

// One complete check. Errors: "Failed to fetch manifest from {}: {}", "Manifest fetch returned HTTP {}: {}",
// "Failed to read manifest response body: {}", "Failed to parse manifest JSON: {}. Body: {}", a package
// signature that does not name the manifest's version, the two force-reinstall texts, perform_update's texts.
Status check_for_update(const utils::AppHandle& app, std::stop_token stop);

// Downloads and installs the manifest's release through the facility (silent: nothing is broadcast). Errors:
// "Failed to build updater: {}", "Updater says no update available (manifest URL mismatch?)" (the manifest has
// no entry for this platform, or offers nothing above the running version), "Update download/install failed: {}".
Status perform_update(const utils::AppHandle& app, const UpdateManifest& manifest, bool silent, std::optional<bool> blocking,
                      std::stop_token stop);

// The background loop: ends at once on a Program Files master copy; otherwise runs cycles until `stop`.
void run_update_loop(const utils::AppHandle& app, std::stop_token stop);

// The manual check: skipped (logged) while another check runs; a failure is logged, never returned.
void check_for_update_now(const utils::AppHandle& app);

// Starts run_update_loop as a named task on the service's stop.
tasks::TaskHandle start_update_loop(const utils::AppHandle& app);

}  // namespace varnex::desktop::services::auto_updater
