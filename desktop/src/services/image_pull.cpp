/*
 * Brings a container image onto the engine in two stages: a call that checks and decides, then a
 * background task that downloads. pull_image validates both names, returns early when the engine
 * already holds the image or the disk check refuses, and otherwise hands a BackgroundPull to
 * background_pull_task. The task takes the lane of the full image name, runs sequential_pull with
 * waits between network failures, and reports by telemetry, log and events, since the caller may
 * have returned by then. Tasks share their lanes through the application state; the kept
 * application handle sits in a process-wide slot behind its own mutex.
 */
#include "desktop/src/services/image_pull.h"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/log/log.h"
#include "common/docker/engine_errors.h"
#include "common/tasks/tasks.h"
#include "common/text/formats.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/services/container_phase.h"
#include "desktop/src/services/setup_pipeline.h"
#include "desktop/src/services/vm_lifecycle.h"
#include "desktop/src/utils/disk_snapshot.h"
#include "desktop/src/utils/disk_space.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/power/types.h"
#include "desktop/src/utils/store.h"
#include "desktop/src/services/image_manager.h"
#include "desktop/src/services/exit_error_payload.h"

namespace varnex::desktop::services {
namespace {

using utils::AppHandle;

constexpr const char* kPowerWireLogTarget = "varnex_desktop_lib::services::image_manager";
// Serves twice in is_image_present: as the timeout of the inspect call and as the elapsed time
// from which a failure is logged as a timeout.
constexpr std::chrono::seconds kInspectLimit{10};
constexpr double kGiB = 1073741824.0;
// Leaves room for the longest legal parts: a name of 255, ":" and a tag of 128 make 384, and
// "@sha256:" with 64 digits adds 72, which gives 456.
constexpr std::size_t kMaxReferenceLength = 512;  // name, tag and digest together
constexpr std::size_t kShownLength = 80;

// The pieces of the engine's reference grammar.
const RE2& reference_pattern() {
  // Built once, on first use, and shared by all threads afterwards. The four capturing groups are
  // host, path, tag and digest, in the order validate_image_reference reads them; a new capturing
  // group here would shift its output arguments.
  static const RE2 re(
      // optional registry host: a dotted name or localhost, with an optional port (a first component without a
      // dot or port is a path component, as the engine reads it)
      "(?:((?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)(?:\\.(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?))*"
      "(?::[0-9]{1,5})?)/)?"
      // path components
      "([a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*)"
      // tag, digest
      "(?::([\\w][\\w.-]{0,127}))?"
      "(?:@([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,}))?");
  return re;
}

const RE2& registry_pattern() {
  static const RE2 re(
      "(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)(?:\\.(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?))*"
      "(?::[0-9]{1,5})?"
      "(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*/*");
  return re;
}

// The text as a log line or an error may show it: escaped, and cut when long.
std::string shown(std::string_view text) {
  if (text.size() <= kShownLength) return text::debug_text(text);
  // The cut comes before the escaping, so it can't split an escape sequence. It counts bytes: a
  // text of 203 bytes shows its first 80, escaped, followed by "…(203 bytes)".
  return text::debug_text(text.substr(0, kShownLength)) + fmt::format("…({} bytes)", text.size());
}

std::string optional_gb(const std::optional<double>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The handle and the mutex that guards it; every access to app in the functions below holds the
// lock.
struct Slot {
  std::mutex mutex;
  std::optional<AppHandle> app;
};

Slot& slot() {
  static Slot s;
  return s;
}

// One lane per full image name: pulls of the same image run one after the other, so the canonical tag is only
// ever set by a finished pull and never by two retags racing. The application's own, as its runtime's engine is.
class PullLanes {
 public:
  // Returns the mutex for one key, shared with whoever holds it at the moment. The caller must
  // keep the returned pointer as long as it uses the lane: the map holds only a weak reference, so
  // a lane nobody holds expires and the next caller gets a new one.
  std::shared_ptr<std::mutex> lane(const std::string& key) {
    // Covers the lookup only. The download runs under the lane's own mutex, so pulls of different
    // images don't block one another.
    std::lock_guard lock(mutex_);
    // Sweeps out the lanes whose last holder is gone, so the map doesn't grow with every image
    // name ever pulled.
    for (auto it = lanes_.begin(); it != lanes_.end();) it = it->second.expired() ? lanes_.erase(it) : std::next(it);
    auto& weak = lanes_[key];
    // A holder drops its pointer without taking mutex_, so a lane can expire even between the
    // sweep and this line. lock() settles it in one step: either a live lane or null, and then a
    // new one is made.
    auto strong = weak.lock();
    if (!strong) {
      strong = std::make_shared<std::mutex>();
      weak = strong;
    }
    return strong;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> lanes_;
};

// Reads a number from the store. Nothing is returned both when the read fails and when the entry
// is missing or not a number; only the failed read sets *unreadable, for callers that must tell
// the two apart. The flag is never cleared here, so the caller starts it at false.
std::optional<double> store_number(const AppHandle& app, std::string_view key, bool* unreadable) {
  auto value = utils::store_get(app, key);
  if (!value) {
    if (unreadable) *unreadable = true;
    return std::nullopt;
  }
  if (!*value || !(*value)->is_number()) return std::nullopt;
  return (*value)->get<double>();
}

PullProgress done_progress() {
  PullProgress p;
  p.status = PullStatus::Done;
  p.downloaded_percent = 100;
  return p;
}

}  // namespace

// ---- references from pages and files ----

Status validate_image_reference(std::string_view reference) {
  if (reference.empty()) return err(std::string("Invalid image reference: the reference is empty"));
  // Length is checked before the grammar, so the pattern only runs on short input.
  if (reference.size() > kMaxReferenceLength)
    return err(fmt::format("Invalid image reference {}: longer than {} characters", shown(reference),
                           kMaxReferenceLength));
  std::string host, path, tag, digest;
  if (!RE2::FullMatch(re2::StringPiece(reference.data(), reference.size()), reference_pattern(), &host, &path, &tag,
                      &digest))
    return err(fmt::format("Invalid image reference {}: not a container image name (registry/name:tag)",
                           shown(reference)));
  // The length of host, slash and path together. The sum is the same whether the pattern took the
  // first component as host or as path: "team/" and 251 letters give 4 + 1 + 251 = 256 and are
  // refused, one letter fewer is accepted.
  const std::size_t name_length = (host.empty() ? 0 : host.size() + 1) + path.size();
  if (name_length > kMaxImageNameLength)
    return err(fmt::format("Invalid image reference {}: the name is longer than {} characters", shown(reference),
                           kMaxImageNameLength));
  return {};
}

Status validate_registry_name(std::string_view registry) {
  if (registry.empty()) return {};
  if (registry.size() > kMaxImageNameLength)
    return err(fmt::format("Invalid image registry {}: longer than {} characters", shown(registry),
                           kMaxImageNameLength));
  if (!RE2::FullMatch(re2::StringPiece(registry.data(), registry.size()), registry_pattern()))
    return err(fmt::format("Invalid image registry {}: not a registry host[:port][/path]", shown(registry)));
  return {};
}

// ---- the process-wide application handle ----

void init_app_handle(const AppHandle& app) {
  std::lock_guard lock(slot().mutex);
  if (slot().app) {
    VLOG_WARN(kImageManagerLogTarget, "[ImageManager] init_app_handle called more than once — ignoring duplicate");
    return;
  }
  slot().app = app;
}

// Returns a copy, so the caller can use the handle after the lock is released.
std::optional<AppHandle> image_service_app_handle() {
  std::lock_guard lock(slot().mutex);
  return slot().app;
}

void reset_image_service_app_handle_for_tests() {
  std::lock_guard lock(slot().mutex);
  slot().app.reset();
}

// ---- the pull entry ----

bool is_image_present(const AppHandle& app, const std::string& full_name) {
  auto client = docker_client(*platform::runtime_state(app));
  if (!client) {
    VLOG_WARN(kImageManagerLogTarget, "[ImageManager] Cannot connect to Docker to check image {}: {}", full_name,
              client.error());
    return false;
  }
  docker::CallOptions call;
  call.timeout = kInspectLimit;
  const auto started = std::chrono::steady_clock::now();
  auto inspected = client->inspect_image(full_name, call);
  if (inspected) {
    VLOG_INFO(kImageManagerLogTarget, "[ImageManager] Image present: {}", full_name);
    return true;
  }
  // The time spent decides which line is logged, not the error text; the answer is false either
  // way.
  if (std::chrono::steady_clock::now() - started >= kInspectLimit)
    VLOG_WARN(kImageManagerLogTarget, "[ImageManager] inspect_image timed out for {}", full_name);
  else
    VLOG_INFO(kImageManagerLogTarget, "[ImageManager] Image not present {}: {}", full_name, inspected.error());
  return false;
}

// With 12 and 3.5 stored the result is 12 + 3.5 + 1 = 16.5 GB. An empty result passed on to
// pull_image means no disk check takes place.
std::optional<double> required_disk_space_gb(const AppHandle& app) {
  const auto size = store_number(app, "selected_image_size_gb", nullptr);
  if (!size) return std::nullopt;
  bool unreadable = false;
  const auto compressed = store_number(app, "selected_image_compressed_size_gb", &unreadable);
  // A compressed size that is missing or not a number counts as 0, but one that could not be read
  // gives no figure at all, because a sum without it would be too low.
  if (unreadable) return std::nullopt;
  return *size + compressed.value_or(0.0) + 1.0;
}

// A stored 3.5 gives 3.5 × 1073741824 = 3758096384 bytes.
std::optional<std::int64_t> expected_download_size_bytes(const AppHandle& app) {
  const auto gb = store_number(app, "selected_image_compressed_size_gb", nullptr);
  if (!gb) return std::nullopt;
  const double bytes = *gb * kGiB;
  // Not-a-number and out-of-range values are dealt with before the cast, because converting such a
  // double to an integer is undefined behaviour.
  if (std::isnan(bytes)) return 0;
  // The largest int64 has no exact double and rounds up to 2^63, so the comparison has to be >= to
  // keep 2^63 itself from reaching the cast.
  if (bytes >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  if (bytes <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(bytes);
}

// The order of the steps matters: validation before anything is logged or asked, presence before
// the disk check, so that an image already held needs no free space, and the first progress event
// only once nothing can refuse any more. A success says only that the pull was skipped or started;
// its outcome comes later from the task.
Status pull_image(const AppHandle& app, const std::string& image, const std::string& gateway_registry,
                  const std::string& trigger, std::optional<double> required_size_gb,
                  const ImagePullOptions& options) {
  // What a page or a file named must be a reference before it reaches the engine or a log line.
  if (auto valid = validate_image_reference(image); !valid) {
    VLOG_WARN(kImageManagerLogTarget, "[ImageManager] pull_image() refused (trigger='{}'): {}", trigger, valid.error());
    return valid;
  }
  if (auto valid = validate_registry_name(gateway_registry); !valid) {
    VLOG_WARN(kImageManagerLogTarget, "[ImageManager] pull_image() refused (trigger='{}'): {}", trigger, valid.error());
    return valid;
  }
  VLOG_INFO(kImageManagerLogTarget,
            "[ImageManager] pull_image() called: image='{}' gateway_registry='{}' trigger='{}' required_size_gb={}",
            image, gateway_registry, trigger, optional_gb(required_size_gb));

  // Lives in this scope, so keep-awake covers the checks and the start of the task and ends when
  // the call returns. Failing to get it is logged and doesn't stop the pull.
  std::optional<power::PowerGuard> keep_awake;
  if (auto power = power::power_actor_handle(app); !power) {
    VLOG_DEBUG(kPowerWireLogTarget, "[power.wire.image_pull] PowerActorHandle not in state — skipping keep-awake");
  } else if (auto guard = power->acquire(power::AcquireReason::ImagePull,
                                         fmt::format("trigger={} image={}", trigger, image))) {
    VLOG_INFO(kPowerWireLogTarget, "[power.wire.image_pull] acquired handle={} trigger={} image={}", guard->handle(),
              trigger, image);
    keep_awake.emplace(std::move(guard).value());
  } else {
    VLOG_WARN(kPowerWireLogTarget,
              "[power.wire.image_pull] acquire failed (continuing without keep-awake): err={} trigger={} image={}",
              power::acquire_error_text(guard.error()), trigger, image);
  }

  const std::string full = full_image_name(gateway_registry, image);
  const telemetry::Attributes attributes{telemetry::attr("trigger", trigger), telemetry::attr("image", image)};
  // The engine is asked for the full name with the gateway registry, the same name the task later
  // uses for its lane and its own presence checks.
  const bool present = options.image_present ? options.image_present(full) : is_image_present(app, full);
  if (present) {
    VLOG_INFO(kImageManagerLogTarget,
              "[ImageManager] Image '{}' already present — skipping pull (trigger='{}', no download or disk space "
              "needed)",
              full, trigger);
    telemetry::emit_event("image_pull_skipped_present", attributes, telemetry::EventResult::ok());
    // Sends the finished state although nothing was downloaded, so a page waiting for progress
    // sees the pull end.
    ipc_emit(app, "pull-progress", done_progress());
    return {};
  }

  // Without a required size the free space isn't even queried.
  if (required_size_gb) {
    const auto available =
        options.available_disk_gb ? options.available_disk_gb() : utils::get_available_disk_space_gb();
    std::optional<std::string> refusal;
    if (!available) {
      refusal = "Could not determine available disk space";
    } else if (*required_size_gb > *available) {
      refusal = fmt::format(
          "Insufficient disk space to pull image '{}'. Total required: {:.1f} GB. Available: {:.1f} GB. Please free "
          "up disk space and try again.",
          image, *required_size_gb, *available);
    } else {
      VLOG_INFO(kImageManagerLogTarget,
                "[ImageManager] Disk space check passed: {:.1f} GB available, {:.1f} GB required", *available,
                *required_size_gb);
    }
    if (refusal) {
      telemetry::emit_event("image_pull_disk_check", attributes,
                            telemetry::EventResult::error("insufficient_space"));
      return err(*refusal);
    }
  }

  ipc_emit(app, "pull-progress", PullProgress{});
  std::optional<std::uint64_t> expected;
  // Zero and negative figures become 0; a direct cast would wrap, turning -1 into
  // 18446744073709551615. With no stored figure the expectation stays empty, which is different
  // from 0.
  if (auto bytes = expected_download_size_bytes(app)) expected = *bytes > 0 ? static_cast<std::uint64_t>(*bytes) : 0;
  std::vector<std::string> tiers =
      options.tiers ? options.tiers(gateway_registry) : build_ordered_registry_list(app, gateway_registry);
  std::string listed = "[";
  for (std::size_t i = 0; i < tiers.size(); ++i) listed += (i ? ", " : "") + text::debug_text(tiers[i]);
  listed += "]";
  VLOG_INFO(kImageManagerLogTarget, "[ImageManager] Sequential pull for '{}' across {} registry tier(s) (in order): {}",
            image, tiers.size(), listed);
  // Started before the task is spawned, so a wait for the lane falls within it. Behind a shared
  // pointer the closure can be copied even if the timer itself can only be moved.
  auto timer = std::make_shared<std::optional<telemetry::EventTimer>>(
      telemetry::EventTimer::start("image_pull", attributes));
  VLOG_INFO(kImageManagerLogTarget, "[ImageManager] Spawning background sequential pull task for '{}'", image);
  // Everything is captured by value because the task outlives this call and the caller's options.
  // The body moves the pull and the timer out, so the closure can run only once.
  tasks::spawn("image-pull", [pull = BackgroundPull{app, image, std::move(tiers), expected, gateway_registry, trigger},
                              timer, options](std::stop_token stop) mutable {
    background_pull_task(std::move(pull), std::move(**timer), options, stop);
  });
  return {};
}

// Runs to the end on the calling thread: lane, attempts, then one report. Nothing is returned, so
// events, telemetry and log lines are the only trace of the outcome.
void background_pull_task(BackgroundPull pull, telemetry::EventTimer timer, const ImagePullOptions& options,
                          std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  const std::string full = full_image_name(pull.gateway_registry, pull.image);
  SequentialPullOptions pull_options = options.pull;
  const auto present = [&](const std::string& name) {
    return options.image_present ? options.image_present(name) : is_image_present(pull.app, name);
  };
  pull_options.expected_size_bytes = pull.expected_size_bytes;

  // A pull of the same image that runs already goes first; when it has put the image in place, there is
  // nothing left to pull.
  const auto lane = pull.app.state().get_or_create<PullLanes>()->lane(full);
  // Trying first shows whether another pull was under way. Only a pull that had to wait asks for
  // presence again before its first attempt; one that gets a free lane goes straight to the
  // download.
  std::unique_lock lane_lock(*lane, std::try_to_lock);
  bool waited = false;
  if (!lane_lock.owns_lock()) {
    VLOG_INFO(kImageManagerLogTarget, "[ImageManager] Another pull of '{}' is running — waiting for it before pulling",
              full);
    lane_lock.lock();
    waited = true;
  }

  Result<std::string> outcome = err(std::string());
  if (waited && present(full)) {
    VLOG_INFO(kImageManagerLogTarget,
              "[ImageManager] Image '{}' became present while another pull of it ran — skipping this pull", full);
    // An image put in place by someone else counts as served by the gateway registry, since the
    // name that was checked carries it.
    outcome = pull.gateway_registry;
  } else {
    outcome = sequential_pull(pull.app, pull.image, pull.tiers, "sandbox", pull.gateway_registry, pull_options);
  }
  // Makes one attempt more than there are delays. The default of 10 and 30 seconds gives up to
  // three attempts, the second after 10 seconds and the third after another 30.
  for (std::size_t n = 1; n <= options.retry_delays.size() && !outcome; ++n) {
    const char* reason = classify_pull_error(outcome.error());
    // A wait only helps against network trouble. While a VM operation is in progress the loop ends
    // too, and the failure goes to the report below.
    if (std::string_view(reason) != "network" ||
        services::vm_lifecycle(pull.app)->current_phase() != services::VmPhase::Idle)
      break;
    const auto delay = options.retry_delays[n - 1];
    VLOG_WARN(kImageManagerLogTarget,
              "[ImageManager] sequential_pull attempt {}/{} failed with reason='network' after {:.1f}s — retrying "
              "after {}s: {}",
              n, options.retry_delays.size() + 1, tasks::seconds_since(started),
              std::chrono::duration_cast<std::chrono::seconds>(delay).count(), outcome.error());
    // Leaving here keeps the last error in outcome, so it is still reported as a failure.
    if (!tasks::sleep_for(stop, delay)) break;  // only a program that is ending stops the task
    if (present(full)) {
      VLOG_INFO(kImageManagerLogTarget,
                "[ImageManager] Image '{}' became present during retry backoff — skipping further attempts", full);
      outcome = pull.gateway_registry;
      break;
    }
    outcome = sequential_pull(pull.app, pull.image, pull.tiers, "sandbox", pull.gateway_registry, pull_options);
  }
  // Released before the reporting, so a waiting pull of the same image needn't sit through the
  // disk snapshot and the events.
  lane_lock.unlock();

  // Done before the outcome is looked at, so the latch is cleared after a failed setup pull as
  // well as after a successful one. Pulls with another trigger leave it alone.
  if (pull.trigger == "setup") {
    if (auto pipeline = pull.app.state().try_get<SetupPipeline>()) pipeline->clear_reprovision_latch();
  }

  if (outcome) {
    VLOG_INFO(kImageManagerLogTarget, "[ImageManager] Pull COMPLETE for '{}' via '{}' in {:.1f}s", pull.image, *outcome,
              tasks::seconds_since(started));
    std::move(timer).finish(telemetry::EventResult::ok());
    if (pull.app.state().try_get<platform::RuntimeState>()) try_emit_workspace_ready(pull.app);
    return;
  }

  const std::string& error = outcome.error();
  const char* reason = classify_pull_error(error);
  // Read once, so the decision, the log lines and the suppression below all speak of the same
  // phase even if it changes meanwhile.
  const services::VmPhase phase = services::vm_lifecycle(pull.app)->current_phase();
  // Both conditions are needed: a disconnect while the VM is idle is a real failure, and so is
  // another kind of error during a VM operation.
  const bool expected = docker::is_engine_disconnect(error) && phase != services::VmPhase::Idle;
  if (expected) {
    VLOG_WARN(kImageManagerLogTarget,
              "[ImageManager] Pull FAILED for '{}' after {:.1f}s (expected: concurrent vm_lifecycle phase={}): {}",
              pull.image, tasks::seconds_since(started), services::vm_phase_name(phase), error);
    VLOG_WARN(kImageManagerLogTarget,
              "[ImageManager] Classified failure reason='{}' (expected: concurrent vm_lifecycle)", reason);
    std::move(timer).finish(telemetry::EventResult::warning(reason));
  } else {
    VLOG_ERROR(kImageManagerLogTarget, "[ImageManager] Pull FAILED for '{}' after {:.1f}s: {}", pull.image,
               tasks::seconds_since(started), error);
    VLOG_ERROR(kImageManagerLogTarget, "[ImageManager] Classified failure reason='{}'", reason);
    std::move(timer).finish(telemetry::EventResult::error(reason));
  }
  // Taken for expected failures as well; only the label depends on the reason.
  utils::log_disk_snapshot(std::string_view(reason) == "disk_full" ? "image_pull_disk_full"
                                                                   : "image_pull_other_failure");
  const std::string message =
      is_disk_full_error(error)
          ? "Insufficient disk space to extract image layers. The filesystem is full or has been remounted "
            "read-only. Free up disk space and try again. Original error: " +
                error
          : error;
  // An expected failure still has its log lines, telemetry warning and disk snapshot, but the page
  // gets no error event.
  if (expected) {
    VLOG_INFO(kImageManagerLogTarget,
              "[ImageManager] Suppressing image-pull-error event for trigger='{}' (Docker disconnect mid-pull during "
              "internal vm_lifecycle phase={}; pull will be retried automatically): {}",
              pull.trigger, services::vm_phase_name(phase), message);
    return;
  }
  ipc_emit(pull.app, "image-pull-error", ExitErrorPayload{1, message});
}

}  // namespace varnex::desktop::services
