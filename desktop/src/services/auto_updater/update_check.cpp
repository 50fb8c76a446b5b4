/*
 * Finds out whether a newer version is published and carries the update through. A check fetches
 * and parses the manifest, picks this platform's entry, compares versions, verifies the signature
 * and then, by mode, installs silently, prompts and waits, or offers a reinstall package. Progress
 * and results reach the web interface through the shared updater state, which also brings the
 * user's acceptance back. The background loop repeats checks with retries, a manual call runs one,
 * and both must hold the service's check slot while they do.
 */
#include "desktop/src/services/auto_updater/update_check.h"

#include "common/http/http_client.h"
#include "common/log/log.h"
#include "common/telemetry/events.h"
#include "desktop/src/power/types.h"
#include "desktop/src/services/auto_updater/status.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <utility>
#include <vector>

namespace varnex::desktop::services::auto_updater {

using utils::AppHandle;

namespace {

using Clock = std::chrono::steady_clock;
namespace tm = varnex::telemetry;

const std::string kPlatform(kPlatformKey);
// Percentages stay within 0 to 100, so this value cannot be mistaken for a reported one and marks
// that the first chunk is still to be reported.
constexpr std::uint32_t kNothingReported = std::numeric_limits<std::uint32_t>::max();
// How long the end of a run waits for its progress snapshots still on their way out.
constexpr auto kProgressDrainLimit = std::chrono::seconds(10);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
// Rounds down to whole milliseconds for log lines and their attributes, while ms_since keeps the
// fraction for timed events.
std::int64_t whole_ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A body as a log line or an error text quotes it: at most kQuotedBodyBytes, cut at a character boundary.
std::string quoted_body(std::string_view body) {
  if (body.size() <= kQuotedBodyBytes) return std::string(body);
  // In UTF-8 the bytes after a character's first have the top bits 10, so the loop steps back
  // while the first byte left out is such a byte. If a three-byte character starts one byte before
  // the limit, the cut moves back by one and the whole character is left out.
  std::size_t cut = kQuotedBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  // The count is taken from the final cut, so bytes given up to reach a character boundary are
  // included in it.
  return fmt::format("{}…({} more bytes)", body.substr(0, cut), body.size() - cut);
}

std::string some_or_none(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// An explicit null keeps the key in the attributes even when the manifest sets no minimum version.
nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Gives a null pointer when no service is registered, and callers test for it before use.
std::shared_ptr<UpdateService> service_of(const AppHandle& app) { return app.state().try_get<UpdateService>(); }

// The web interface is busy with this version already: an offer would interrupt it.
bool mid_flow(const AppHandle& app, const UpdateManifest& manifest) {
  auto status = updater_state(app)->last_status();
  // Only the same version counts: a status about 3.1.0 does not hold back an offer of 3.2.0.
  if (!status || !status->new_version || *status->new_version != manifest.version) return false;
  const std::string& phase = status->phase;
  // An error for this version also holds the offer back, whereas "available" does not, so an
  // unanswered offer is sent again on the next check.
  return phase == "downloading" || phase == "verifying" || phase == "installing" || phase == "complete" ||
         phase == "error";
}

UpdateStatusSnapshot snapshot(std::string phase, const std::string& current, const UpdateManifest& manifest,
                              std::string mode, std::optional<bool> blocking) {
  UpdateStatusSnapshot s;
  s.phase = std::move(phase);
  s.current_version = current;
  s.new_version = manifest.version;
  s.update_mode = std::move(mode);
  s.notes = manifest.notes;
  s.blocking = blocking;
  return s;
}

// Progress snapshots of one run leave in the order they were made, through one worker; once the run ends, the
// worker is drained and nothing more of the run is stored or sent, so its terminal snapshot is the last.
class ProgressPublisher {
 public:
  explicit ProgressPublisher(AppHandle app) : shared_(std::make_shared<Shared>()) {
    auto shared = shared_;
    // The worker owns copies of the shared state and the app handle and never touches the
    // publisher itself, so it can still be running after finish() has given up waiting.
    worker_ = tasks::spawn("update-progress", [shared, app](std::stop_token) {
      // The empty token can never request a stop; the loop ends when the closed queue yields
      // nothing more, or at the test of ended.
      while (auto next = shared->queue.pop(std::stop_token{})) {
        // Held across the broadcast so that finish() cannot mark the end in the middle of one;
        // once finish() returns, no progress snapshot is being stored or sent.
        std::lock_guard lock(shared->mutex);
        if (shared->ended) return;
        broadcast_update_status(app, *next);
      }
    });
  }
  // Covers the paths that leave without calling finish(). After an explicit finish() it runs a
  // second time and finds the run already ended.
  ~ProgressPublisher() { finish(); }
  // Never waits: the download goes on while the snapshot leaves.
  void post(UpdateStatusSnapshot s) { shared_->queue.push(std::move(s)); }
  void finish() {
    // The order matters: closing lets the worker run out of work, the wait gives queued snapshots
    // time to leave, and only then is the run marked as ended. Marking it first would make the
    // worker drop everything still queued; not marking it would let a worker slower than the limit
    // overwrite the terminal snapshot.
    shared_->queue.close();
    (void)worker_.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kProgressDrainLimit));
    std::lock_guard lock(shared_->mutex);
    shared_->ended = true;
  }

 private:
  struct Shared {
    tasks::Queue<UpdateStatusSnapshot> queue;
    std::mutex mutex;
    bool ended = false;
  };
  std::shared_ptr<Shared> shared_;
  tasks::TaskHandle worker_;
};

// The signature that the mode installs or offers must name the manifest's version: the manifest is unsigned, and
// an old release's valid signature must not carry a new version number.
Status check_offered_signature(const UpdateSettings& settings, const UpdateManifest& manifest,
                               const std::string& signature, std::string_view field) {
  // A key that cannot be decoded fails the check, so a wrong setting stops the offer instead of
  // skipping the signature.
  auto key = minisign::decode_public_key_base64(settings.public_key_base64);
  if (!key) return err(fmt::format("The manifest's {} cannot be checked: {}", field, key.error()));
  // The version is compared with what the signature itself names; the field argument only tells
  // the reader of the error which manifest entry was at fault.
  if (auto named = check_signed_version(*key, signature, manifest.version); !named)
    return err(fmt::format("The manifest's {} does not hold for v{}: {}", field, manifest.version, named.error()));
  return {};
}

struct Fetched {
  std::string body;
};

Result<Fetched> fetch_manifest(const UpdateSettings& settings, std::stop_token stop) {
  const std::string& url = settings.manifest_url;
  http::Request request;
  request.url = url;
  request.timeout = settings.timings.manifest_timeout;
  // Bounds how much a server can make this program hold for a manifest; going over it is reported
  // below as an error of its own.
  request.body_limit = kMaxManifestBytes;
  request.stop = stop;
  const auto response = http::send(request);
  // Status comes first, so a 404 is reported as HTTP 404 whatever happened to its body. A status
  // of 0 is let through to the later tests, which report the transport's own error text.
  if (response.status != 0 && (response.status < 200 || response.status > 299))
    return err(fmt::format("Manifest fetch returned HTTP {} {}: {}", response.status, response.reason, url));
  if (response.error == http::ErrorKind::TooLarge)
    return err(fmt::format("Failed to read manifest response body: the body is over {} bytes", kMaxManifestBytes));
  if (response.error == http::ErrorKind::Decode)
    return err(fmt::format("Failed to read manifest response body: {}", response.error_text));
  if (!response.ok()) return err(fmt::format("Failed to fetch manifest from {}: {}", url, response.error_text));
  return Fetched{response.body};
}

void up_to_date(const AppHandle& app, const UpdateSettings& settings, const UpdateManifest& manifest,
                Clock::time_point started) {
  const std::string& current = settings.current_version;
  VLOG_INFO(kLogTarget, "[auto-updater] Already up to date (current={}, manifest={})", current, manifest.version);
  update_telemetry("update_check", {{"current_version", current},
                                    {"available_version", manifest.version},
                                    {"update_mode", "none"},
                                    {"platform", kPlatform},
                                    {"min_version", text_or_null(manifest.min_version)},
                                    {"result", "up_to_date"}});
  tm::emit_timed_event("update_check", ms_since(started), {tm::attr("mode", "none"), tm::attr("platform", kPlatform)},
                       tm::EventResult::ok());
  tm::emit_event("update_check_result",
                 {tm::attr("outcome", "up_to_date"), tm::attr("mode", "none"), tm::attr("platform", kPlatform)},
                 tm::EventResult::ok());
  auto stored = updater_state(app)->last_status();
  // Only resting phases are reset to idle. A status such as "downloading" or "complete" stays,
  // because a check that finds nothing new must not wipe what the user is being shown.
  if (!stored || stored->phase.empty() || stored->phase == "idle" || stored->phase == "dismissed" ||
      stored->phase == "error") {
    UpdateStatusSnapshot idle;
    idle.phase = "idle";
    idle.current_version = current;
    broadcast_update_status(app, idle);
  }
}

// The prompt's wait for the user's answer: true when accepted; false when it timed out or the program closes.
bool wait_for_acceptance(const AppHandle& app, const UpdateTimings& timings, std::stop_token stop) {
  auto state = updater_state(app);
  const auto deadline = Clock::now() + timings.prompt_limit;
  for (;;) {
    // Each round sleeps, then looks for the answer, then at the clock. An acceptance given during
    // the last sleep therefore still counts, and the wait can outlast prompt_limit by about one
    // poll.
    if (!tasks::sleep_for(stop, timings.prompt_poll)) return false;
    if (state->take_prompt_accepted()) return true;
    if (Clock::now() >= deadline) return false;
  }
}

Status offer_prompt(const AppHandle& app, const UpdateSettings& settings, const UpdateManifest& manifest,
                    bool blocking, std::stop_token stop) {
  auto state = updater_state(app);
  // Must come before the broadcast: an acceptance left from an earlier prompt would start this
  // update unasked, and clearing the flag after the broadcast could throw away a quick answer to
  // the new prompt.
  if (state->take_prompt_accepted())
    VLOG_WARN(kLogTarget, "[auto-updater] Clearing stale prompt_accepted flag before emitting prompt for v{}",
              manifest.version);
  VLOG_INFO(kLogTarget, "[auto-updater] Emitting prompt for v{}", manifest.version);
  update_telemetry("update_prompt_shown", {{"version", manifest.version}, {"platform", kPlatform}});
  tm::emit_event("update_prompt", {tm::attr("action", "shown"), tm::attr("platform", kPlatform)},
                 tm::EventResult::ok());
  // Only the broadcast is skipped; the wait below still runs, so an acceptance from the
  // interface's current flow is picked up.
  if (mid_flow(app, manifest)) {
    VLOG_INFO(kLogTarget, "[auto-updater] Skipping prompt re-broadcast for v{} — frontend already mid-flow",
              manifest.version);
  } else {
    broadcast_update_status(app, snapshot("available", settings.current_version, manifest, "prompt", blocking));
  }
  if (!wait_for_acceptance(app, settings.timings, stop)) {
    // The wait returns false for both a timeout and a shutdown, and the stop token tells them
    // apart.
    if (stop.stop_requested()) return err("Update check stopped: the program is closing");
    VLOG_INFO(kLogTarget,
              "[auto-updater] Prompt for v{} timed out (user did not accept within {}s), will re-check next cycle",
              manifest.version,
              std::chrono::duration_cast<std::chrono::seconds>(settings.timings.prompt_limit).count());
    tm::emit_event("update_prompt", {tm::attr("action", "timeout"), tm::attr("platform", kPlatform)},
                   tm::EventResult::ok());
    // No answer counts as a completed check, so the loop goes on to its normal interval instead of
    // retrying as after a failure.
    return {};
  }
  update_telemetry("update_prompt_accepted", {{"version", manifest.version}, {"platform", kPlatform}});
  tm::emit_event("update_prompt", {tm::attr("action", "accepted"), tm::attr("platform", kPlatform)},
                 tm::EventResult::ok());
  // Runs on the calling thread under the check slot already held, so no other check can begin
  // until the download and install are over.
  return perform_update(app, manifest, false, blocking, stop);
}

Status offer_force_reinstall(const AppHandle& app, const UpdateSettings& settings, const UpdateManifest& manifest,
                             const PlatformEntry& entry) {
  // Both package fields are needed before anything is shown, since the interface receives the
  // address and its signature together in the offer.
  if (!entry.install_package_url) return err("No installPackageUrl in manifest for force-reinstall");
  if (!entry.install_package_signature) return err("No installPackageSignature in manifest for force-reinstall");
  // check_for_update skips its own signature test in this mode because a different package is
  // offered; this is the matching test for that one.
  if (auto held = check_offered_signature(settings, manifest, *entry.install_package_signature,
                                          "installPackageSignature");
      !held)
    return held;
  VLOG_INFO(kLogTarget, "[auto-updater] Emitting force-reinstall for v{}", manifest.version);
  update_telemetry("update_force_reinstall_shown", {{"version", manifest.version}, {"platform", kPlatform}});
  tm::emit_event("update_prompt", {tm::attr("action", "force_reinstall_shown"), tm::attr("platform", kPlatform)},
                 tm::EventResult::ok());
  if (mid_flow(app, manifest)) {
    VLOG_INFO(kLogTarget, "[auto-updater] Skipping force-reinstall re-broadcast for v{} — frontend already mid-flow",
              manifest.version);
    return {};
  }
  // This offer is blocking whatever the decision said, and the function ends with it: nothing is
  // downloaded here and no acceptance is awaited.
  auto offer = snapshot("available", settings.current_version, manifest, "force-reinstall", true);
  offer.install_package_url = entry.install_package_url;
  offer.install_package_signature = entry.install_package_signature;
  broadcast_update_status(app, offer);
  return {};
}

}  // namespace

void update_telemetry(const std::string& event, nlohmann::json attributes) {
  // Leaves before the attributes are serialised when the line would not be logged.
  if (!log::enabled(log::Level::Info)) return;
  // Overwrites an "event" key passed by the caller, so that name is reserved.
  attributes["event"] = event;  // nlohmann::json keeps its keys in ascending byte order
  VLOG_INFO(kLogTarget, "[update-telemetry] {}", attributes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Returns success whenever the check came to a conclusion, including no entry for this platform,
// nothing newer and a prompt that timed out. An error means that a step failed or the program is
// closing, and the background loop retries on it. The caller must hold the check slot.
Status check_for_update(const AppHandle& app, std::stop_token stop) {
  auto service = service_of(app);
  if (!service) return err("the update service is not registered");
  const UpdateSettings& settings = service->settings();
  const std::string& current = settings.current_version;
  VLOG_INFO(kLogTarget, "[auto-updater] Starting update check (current={}, endpoint={})", current,
            settings.manifest_url);
  const auto started = Clock::now();

  auto fetched = fetch_manifest(settings, stop);
  if (!fetched) return err(fetched.error());
  const std::string& body = fetched->body;
  // Logged before parsing, so the text is on record even when the manifest turns out to be
  // malformed.
  VLOG_INFO(kLogTarget, "[auto-updater] Raw manifest body: {}", quoted_body(body));
  auto read = read_update_manifest(body);
  if (!read) return err(fmt::format("Failed to parse manifest JSON: {}. Body: {}", read.error(), quoted_body(body)));
  const UpdateManifest& manifest = *read;

  auto entry = manifest.platforms.find(kPlatform);
  // Treated as a finished check, because fetching the same manifest again after a short delay
  // would not add the platform.
  if (entry == manifest.platforms.end()) {
    std::string keys;
    for (const auto& [key, unused] : manifest.platforms) keys += (keys.empty() ? "" : ", ") + fmt::format("\"{}\"", key);
    VLOG_WARN(kLogTarget, "[auto-updater] No platform data for \"{}\". Available: [{}]. Skipping.", kPlatform, keys);
    return {};
  }
  // Equal versions end here too: 3.0.17 against a manifest of 3.0.17 is not less. An older
  // manifest version is likewise never installed as a downgrade.
  if (!version_less(current, manifest.version)) {
    up_to_date(app, settings, manifest, started);
    return {};
  }

  const UpdateDecision decision = update_mode_for(current, manifest);
  const std::string mode = update_mode_text(decision.mode);
  // What is installed (the update package) must be signed for this version before anything is offered.
  if (decision.mode != UpdateMode::ForceReinstall) {
    // Placed before the telemetry and the mode switch, so a version whose signature fails is
    // neither reported as available nor offered.
    if (auto held = check_offered_signature(settings, manifest, entry->second.signature, "signature"); !held)
      return held;
  }
  VLOG_INFO(kLogTarget, "[auto-updater] Update available: {} → {} (mode={}, blocking={}, minVersion={})", current,
            manifest.version, mode, decision.blocking, some_or_none(manifest.min_version));
  update_telemetry("update_check", {{"current_version", current},
                                    {"available_version", manifest.version},
                                    {"update_mode", mode},
                                    {"platform", kPlatform},
                                    {"min_version", text_or_null(manifest.min_version)},
                                    {"result", "update_available"},
                                    {"check_duration_ms", whole_ms_since(started)}});
  tm::emit_timed_event("update_check", ms_since(started), {tm::attr("mode", mode), tm::attr("platform", kPlatform)},
                       tm::EventResult::ok());
  tm::emit_event("update_check_result",
                 {tm::attr("outcome", "update_available"), tm::attr("mode", mode), tm::attr("platform", kPlatform)},
                 tm::EventResult::ok());

  switch (decision.mode) {
    // The silent modes pass no blocking value, since no prompt exists for it to describe.
    case UpdateMode::SilentPatch:
      return perform_update(app, manifest, true, std::nullopt, stop);
    case UpdateMode::SilentPrompt: {
      // The install runs silently and sends no status of its own; only after it succeeds does the
      // interface hear of it, through the single "complete" snapshot below. A failure is returned
      // without being shown.
      if (auto done = perform_update(app, manifest, true, std::nullopt, stop); !done) return done;
      broadcast_update_status(app, snapshot("complete", current, manifest, "silent-prompt", false));
      return {};
    }
    case UpdateMode::Prompt:
      return offer_prompt(app, settings, manifest, decision.blocking, stop);
    case UpdateMode::ForceReinstall:
      return offer_force_reinstall(app, settings, manifest, entry->second);
  }
  return {};
}

// Downloads and installs the approved version on the calling thread and returns when that is over.
// With silent set, no status is stored or sent and only logs, telemetry and the returned result
// tell the outcome; otherwise the interface sees "downloading", progress, and then "complete" or
// "error".
Status perform_update(const AppHandle& app, const UpdateManifest& manifest, bool silent, std::optional<bool> blocking,
                      std::stop_token stop) {
  auto service = service_of(app);
  const std::string current = service ? service->settings().current_version : std::string();
  const std::string label = silent ? "silent-patch" : "prompt";
  VLOG_INFO(kLogTarget, "[auto-updater] Performing {} update to v{}", label, manifest.version);

  // Declared at function level so that the guard lasts through download and install on each return
  // path. Being without one is only logged, since an update can go on without keep-awake.
  std::optional<power::PowerGuard> guard;
  if (auto power = power::power_actor_handle(app); !power) {
    VLOG_DEBUG(kLogTarget, "[power.wire.auto_update] PowerActorHandle not in state — skipping keep-awake");
  } else if (auto acquired = power->acquire(power::AcquireReason::AutoUpdate,
                                            fmt::format("mode={} from={} to={}", label, current, manifest.version))) {
    VLOG_INFO(kLogTarget, "[power.wire.auto_update] acquired handle={} mode={} to={}", acquired->handle(), label,
              manifest.version);
    guard.emplace(std::move(acquired).value());
  } else {
    VLOG_WARN(kLogTarget, "[power.wire.auto_update] acquire failed (continuing without keep-awake): err={}",
              power::acquire_error_text(acquired.error()));
  }

  update_telemetry("update_download_start", {{"version", manifest.version}, {"platform", kPlatform}});
  tm::emit_event("update_download_start", {tm::attr("mode", label), tm::attr("platform", kPlatform)},
                 tm::EventResult::ok());
  if (!silent) {
    auto s = snapshot("downloading", current, manifest, label, blocking);
    // Sent before the updater is built, so the interface leaves the prompt at once instead of at
    // the first chunk.
    s.progress = UpdateProgressSnapshot{0, 0, std::nullopt};
    broadcast_update_status(app, s);
  }

  // Gives each failure one way out: the interface is told unless the run is silent, and the caller
  // gets the same message either way.
  auto fail = [&](const std::string& message) -> Status {
    broadcast_update_error(app, current, manifest, label, message, blocking, silent);
    return err(message);
  };

  const auto started = Clock::now();
  auto facility = app.state().try_get<UpdaterFacility>();
  // A missing facility and one without a build function both become an ordinary error, handled
  // like a failed build.
  auto built = facility && facility->build ? facility->build()
                                           : Result<std::shared_ptr<UpdaterClient>>(err("no updater facility"));
  if (!built) {
    const std::string message = "Failed to build updater: " + built.error();
    VLOG_ERROR(kLogTarget, "[auto-updater] {}", message);
    return fail(message);
  }
  auto client = std::move(built).value();
  // The facility installs the entry the check approved, never one it would fetch again itself.
  const auto entry = manifest.platforms.find(kPlatform);
  // Repeats two tests that check_for_update has made, so a direct call with another manifest
  // cannot dereference a missing entry or install a version that is not newer.
  if (entry == manifest.platforms.end() || !version_less(current, manifest.version)) {
    const std::string message = "Updater says no update available (manifest URL mismatch?)";
    VLOG_WARN(kLogTarget, "[auto-updater] {}", message);
    return fail(message);
  }
  const ApprovedUpdate approved{manifest.version, entry->second.url, entry->second.signature};

  // The chunk callback runs on this thread, inside the facility's download; it only posts its snapshots.
  struct Counters {
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<std::uint32_t> last{kNothingReported};
  };
  auto counters = std::make_shared<Counters>();
  std::optional<ProgressPublisher> publisher;
  // Silent runs start no worker; the callback tests the optional before posting.
  if (!silent) publisher.emplace(app);
  // Only the counters are shared by ownership; the publisher, manifest and label are captured by
  // reference, so the callback must not be called after this function has returned.
  auto on_chunk = [&, counters](std::size_t length, std::optional<std::uint64_t> content_length) {
    if (content_length) counters->total = *content_length;
    // fetch_add returns the count before the addition, so the length is added again to get the
    // bytes including this chunk.
    const std::uint64_t downloaded = counters->downloaded.fetch_add(length) + length;
    const std::uint64_t total = counters->total;
    std::uint32_t percentage = 0;
    if (total > 0) {
      const double p = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
      // The cast rounds down: 50 of 200 bytes gives 25, and 199 of 200 gives 99, so 100 appears
      // only once the announced length is reached. Receiving more than announced stays at 100.
      // While the length is unknown, the percentage remains 0.
      percentage = static_cast<std::uint32_t>(p >= 100.0 ? 100.0 : (p < 0 ? 0 : p));
    }
    const std::uint32_t last = counters->last;
    // Widened to 64 bits because kNothingReported + 5 would wrap around to 4 in 32 bits.
    const std::uint64_t next_due = static_cast<std::uint64_t>(last) + 5;
    // Reports the first chunk, then steps of at least five points, and 100 whatever the step.
    // After a report at 3 the next is due at 8; a last report at 98 is still followed by 100. With
    // an unknown length only the first chunk is reported, as 0 never reaches 5.
    if (!(percentage == 100 || last == kNothingReported || percentage >= next_due)) return;
    counters->last = percentage;
    VLOG_INFO(kLogTarget, "[auto-updater] Download progress: {}% ({}/{})", percentage, downloaded,
              total == 0 ? std::string("unknown") : std::to_string(total));
    if (publisher) {
      auto s = snapshot("downloading", current, manifest, label, blocking);
      s.progress = UpdateProgressSnapshot{percentage, downloaded,
                                          total == 0 ? std::nullopt : std::optional<std::uint64_t>(total)};
      publisher->post(std::move(s));
    }
  };
  auto installed = client->download_and_install(approved, on_chunk, stop);
  // Has to precede the "complete" or "error" broadcast below: a progress snapshot still queued
  // would otherwise be stored after it and leave the interface showing a download in progress.
  if (publisher) publisher->finish();
  // Taken after the drain, so the duration includes the time spent waiting for the last progress
  // snapshots.
  const std::int64_t ms = whole_ms_since(started);
  if (!installed) {
    const std::string message = "Update download/install failed: " + installed.error();
    VLOG_ERROR(kLogTarget, "[auto-updater] {}", message);
    update_telemetry("update_download_failed",
                     {{"version", manifest.version}, {"error", message}, {"platform", kPlatform}});
    const tm::Attributes attrs = {tm::attr("mode", label), tm::attr("platform", kPlatform)};
    // The events carry a fixed reason, while the detailed message goes to the log, the telemetry
    // line and the returned error.
    tm::emit_timed_event("update_download", ms_since(started), attrs, tm::EventResult::error("download_install_failed"));
    tm::emit_event("update_install", attrs, tm::EventResult::error("download_install_failed"));
    return fail(message);
  }
  VLOG_INFO(kLogTarget, "[auto-updater] Update installed successfully (v{}, {}ms, mode={}). Restart required to apply.",
            manifest.version, ms, label);
  update_telemetry("update_install_complete", {{"from_version", current},
                                               {"to_version", manifest.version},
                                               {"duration_ms", ms},
                                               {"platform", kPlatform}});
  const tm::Attributes attrs = {tm::attr("mode", label), tm::attr("platform", kPlatform)};
  tm::emit_timed_event("update_download", static_cast<double>(ms), attrs, tm::EventResult::ok());
  tm::emit_event("update_install", attrs, tm::EventResult::ok());
  // For silent-prompt runs the caller sends its own "complete" with its own mode label; silent
  // patches are not announced at all.
  if (!silent) broadcast_update_status(app, snapshot("complete", current, manifest, label, blocking));
  return {};
}

void run_update_loop(const AppHandle& app, std::stop_token stop) {
  auto service = service_of(app);
  if (!service) return;
  const UpdateSettings& settings = service->settings();
  // The callback is optional, and a true answer ends the background loop for good instead of
  // skipping one cycle.
  if (settings.is_program_files_master && settings.is_program_files_master()) {
    VLOG_WARN(kLogTarget,
              "[auto-updater] Running from the Program Files master — skipping auto-update. Patches install to the "
              "per-user copy, so updating from here would re-download the same patch every launch. This means the "
              "per-user handoff in lib failed.");
    return;
  }
  const auto& t = settings.timings;
  VLOG_INFO(kLogTarget, "[auto-updater] Starting background updater (initial delay={}s, interval={}s)",
            std::chrono::duration_cast<std::chrono::seconds>(t.initial_delay).count(),
            std::chrono::duration_cast<std::chrono::seconds>(t.interval).count());
  // A false result means that a stop was requested; the loop's other waits are handled the same
  // way, so shutdown does not have to sit out a delay.
  if (!tasks::sleep_for(stop, t.initial_delay)) return;
  for (;;) {
    // A manual check that holds the flag is waited for, so no two checks overlap or share a prompt.
    std::optional<tasks::FlagGuard> held;
    for (;;) {
      if (auto taken = service->check_slot().try_take()) {
        held.emplace(std::move(*taken));
        break;
      }
      if (!tasks::sleep_for(stop, t.flag_poll)) return;
    }
    // The slot is kept during the pauses between attempts as well, so a manual request made then
    // is skipped.
    for (int attempt = 1; attempt <= kCheckAttempts; ++attempt) {
      auto checked = check_for_update(app, stop);
      // Looked at before the result, because a check cut short by shutdown can return an error
      // that should be neither reported nor retried.
      if (stop.stop_requested()) return;
      if (checked) break;
      const tm::Attributes attrs = {tm::attr("outcome", "error"), tm::attr("attempt", attempt),
                                    tm::attr("platform", kPlatform)};
      // A failure that will be retried is reported as a warning, and only the last attempt's as an
      // error.
      tm::emit_event("update_check_result", attrs,
                     attempt < kCheckAttempts ? tm::EventResult::warning("check_failed")
                                              : tm::EventResult::error("check_failed"));
      if (attempt < kCheckAttempts) {
        // The delay doubles with each failure: retry_base after the first, twice that after the
        // second and four times after a third, as long as attempts remain.
        const auto delay = t.retry_base * (1 << (attempt - 1));
        VLOG_WARN(kLogTarget, "[auto-updater] Check failed (attempt {}/{}): {}. Retrying in {}s...", attempt,
                  kCheckAttempts, checked.error(), std::chrono::duration_cast<std::chrono::seconds>(delay).count());
        if (!tasks::sleep_for(stop, delay)) return;
      } else {
        VLOG_ERROR(kLogTarget, "[auto-updater] Check failed after {} attempts: {}", kCheckAttempts, checked.error());
      }
    }
    // Released before the long sleep; held through it, the slot would turn away each manual check
    // until the next cycle.
    held.reset();
    if (!tasks::sleep_for(stop, t.interval)) return;
  }
}

// Makes one attempt without retries, and gives up at once if the slot is taken instead of queueing
// behind the other check. It runs on the caller's thread, so in prompt mode it does not return
// until the user answers, the prompt times out or the program closes.
void check_for_update_now(const AppHandle& app) {
  auto service = service_of(app);
  if (!service) {
    VLOG_WARN(kLogTarget, "[auto-updater] Manual update check failed: the update service is not registered");
    return;
  }
  auto held = service->check_slot().try_take();
  if (!held) {
    VLOG_INFO(kLogTarget, "[auto-updater] check_for_update_now: a check is already in progress, skipping");
    return;
  }
  VLOG_INFO(kLogTarget, "[auto-updater] Manual update check requested by frontend");
  // Uses the service's token, so this check is stopped by the same request as the background loop.
  auto checked = check_for_update(app, service->stop_token());
  held.reset();
  if (!checked) VLOG_WARN(kLogTarget, "[auto-updater] Manual update check failed: {}", checked.error());
}

tasks::TaskHandle start_update_loop(const AppHandle& app) {
  auto service = service_of(app);
  // Without a service the empty token never signals a stop; run_update_loop looks the service up
  // itself and returns immediately if there is none.
  const std::stop_token stop = service ? service->stop_token() : std::stop_token{};
  // The task's own token is ignored, so the loop is stopped through the service and not through
  // the returned handle's token.
  return tasks::spawn("update-loop", [app, stop](std::stop_token) { run_update_loop(app, stop); });
}

}  // namespace varnex::desktop::services::auto_updater
