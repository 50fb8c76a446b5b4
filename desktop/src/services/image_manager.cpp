/*
 * Decides which registries an image may come from and pulls it from the first one that delivers.
 * The settings become an ordered list of tiers without duplicates; the sequential pull then tries
 * them one after another on a single engine connection. During an attempt, stream messages update
 * a layer table, from which percentages for the app's progress events and the log are computed,
 * while a watchdog thread ends a silent stream. A success is retagged under the canonical
 * registry, and failures are classified for telemetry before the next tier is tried.
 */
#include "desktop/src/services/image_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/docker/engine_errors.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/strings.h"
#include "common/endpoint_config/endpoint_config.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/services/vm_lifecycle.h"
#include "desktop/src/utils/disk_snapshot.h"
#include "desktop/src/utils/disk_space.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/events.h"

#ifndef VARNEX_REGISTRY_PROD_PRIMARY
// Each of the eight host macros falls back to a loopback address only when the build has not
// defined it; they fill the two host sets further down.
#define VARNEX_REGISTRY_PROD_PRIMARY "127.0.0.1:15000"
#endif
#ifndef VARNEX_REGISTRY_PROD_ASIA
#define VARNEX_REGISTRY_PROD_ASIA "127.0.0.1:15001"
#endif
#ifndef VARNEX_REGISTRY_PROD_CONTAINER
#define VARNEX_REGISTRY_PROD_CONTAINER "127.0.0.1:15002"
#endif
#ifndef VARNEX_REGISTRY_PROD_ASIA_CONTAINER
#define VARNEX_REGISTRY_PROD_ASIA_CONTAINER "127.0.0.1:15003"
#endif
#ifndef VARNEX_REGISTRY_DEV_PRIMARY
#define VARNEX_REGISTRY_DEV_PRIMARY "127.0.0.1:15010"
#endif
#ifndef VARNEX_REGISTRY_DEV_ASIA
#define VARNEX_REGISTRY_DEV_ASIA "127.0.0.1:15011"
#endif
#ifndef VARNEX_REGISTRY_DEV_CONTAINER
#define VARNEX_REGISTRY_DEV_CONTAINER "127.0.0.1:15012"
#endif
#ifndef VARNEX_REGISTRY_DEV_ASIA_CONTAINER
#define VARNEX_REGISTRY_DEV_ASIA_CONTAINER "127.0.0.1:15013"
#endif

namespace varnex::desktop::services {
namespace {

using utils::AppHandle;
using Clock = std::chrono::steady_clock;

// The result is a view into the argument's storage, so the caller must keep that text alive; a
// text of slashes alone becomes empty.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Trimmed of white space and trailing "/", lower-cased: two tiers with equal keys are one registry.
std::string tier_key(std::string_view entry) {
  return text::to_lower_ascii(trim_trailing_slashes(text::trim_ascii_space(entry)));
}

// A text shorter than the prefix simply compares unequal, and an empty prefix matches everything,
// which is why callers check for empty values first where it matters.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Items are quoted as JSON strings, so quotes and control characters in a configured registry
// cannot break up the log line.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += nlohmann::json(items[i]).dump();
  }
  return out + "]";
}

// The engine's create stream, ended by a watchdog when nothing arrives for the idle limit.
class IdleWatch {
 public:
  // The thread starts inside the initialiser list and reads the other members at once, so they
  // must all be initialised before it.
  explicit IdleWatch(std::chrono::milliseconds limit)
      : limit_(limit), last_(Clock::now()), thread_([this](std::stop_token stop) { watch(stop); }) {}
  // The stop request ends the wait, and the thread member, destroyed first, joins before the mutex
  // and the condition variable go away.
  ~IdleWatch() {
    thread_.request_stop();
    wake_.notify_all();
  }
  // Moves the deadline without waking the thread. With a limit of 60 s and a touch at 50 s, the
  // thread still wakes at 60 s, finds the new deadline of 110 s and waits again.
  void touch() {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
  }
  // This token belongs to the watched call and is separate from the thread's own stop token:
  // destroying the watch ends the thread without cancelling the call.
  std::stop_token token() const { return source_.get_token(); }
  bool fired() const { return fired_.load(); }

 private:
  void watch(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      const auto due = last_ + limit_;
      if (Clock::now() >= due) {
        // Set before the stop request, so a call that ends because of that request already sees
        // fired() as true and can tell a stall from another failure.
        fired_ = true;
        source_.request_stop();
        return;
      }
      // The predicate is constantly false, so only the deadline or a stop ends the wait; the mutex
      // is released meanwhile, which lets touch() get in.
      wake_.wait_until(lock, stop, due, [] { return false; });
    }
  }
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  Clock::time_point last_;
  std::stop_source source_;
  std::atomic<bool> fired_{false};
  std::jthread thread_;  // last: it uses the members above
};

// Keeps the result from falling before the clock's epoch. When the clock has run for less than the
// requested span, the present time is returned and the first report waits its full interval.
Clock::time_point set_back(Clock::time_point now, Clock::duration by) {
  return now.time_since_epoch() >= by ? now - by : now;
}

// The layer count is filled in only on success and the error text only on failure.
struct AttemptOutcome {
  bool ok = false;
  std::uint32_t layers = 0;
  std::string error;
};

}  // namespace

// ---- Registry tiers and image names ----

std::vector<std::string> RegistryHostSet::catalogue() const {
  // The container hosts are listed with their library path, so a lookup by bare host returns the
  // entry with the path added. The order matters when a host is a prefix of several entries,
  // because the first match wins.
  return {container + "/library", primary, asia, asia_container + "/library"};
}

// The marker follows the form of the Asian host: a leading "asia-" is used as it stands, otherwise
// the text is looked for inside the name as "-asia-".
std::string RegistryHostSet::asia_marker() const { return starts_with(asia, "asia-") ? "asia-" : "-asia-"; }

const RegistryHostSet& production_registry_hosts() {
  static const RegistryHostSet set{VARNEX_REGISTRY_PROD_PRIMARY, VARNEX_REGISTRY_PROD_ASIA,
                                   VARNEX_REGISTRY_PROD_CONTAINER, VARNEX_REGISTRY_PROD_ASIA_CONTAINER};
  return set;
}

const RegistryHostSet& development_registry_hosts() {
  static const RegistryHostSet set{VARNEX_REGISTRY_DEV_PRIMARY, VARNEX_REGISTRY_DEV_ASIA,
                                   VARNEX_REGISTRY_DEV_CONTAINER, VARNEX_REGISTRY_DEV_ASIA_CONTAINER};
  return set;
}

std::optional<std::string> find_catalogue_registry(const std::vector<std::string>& catalogue, std::string_view host,
                                                   std::string_view asia_marker, bool skip_asia) {
  const std::string wanted = text::to_lower_ascii(host);
  for (const auto& entry : catalogue) {
    const std::string lowered = text::to_lower_ascii(entry);
    if (skip_asia && contains(lowered, asia_marker)) continue;
    if (starts_with(lowered, wanted)) return entry;
  }
  return std::nullopt;
}

// Only the comparison uses the normalised key; the entry is stored as given. "Host/" after "host"
// is therefore dropped, and the spelling that came first stays.
void push_registry_tier(std::vector<std::string>& tiers, const std::optional<std::string>& entry) {
  if (!entry) return;
  const std::string key = tier_key(*entry);
  if (key.empty() || key == DEFAULT_PUBLIC_REGISTRY) return;
  for (const auto& t : tiers)
    if (tier_key(t) == key) return;
  tiers.push_back(*entry);
}

namespace {
// Trimmed candidate appended unless it is empty, Docker Hub or a duplicate; whether it was.
bool push_trimmed(std::vector<std::string>& tiers, std::string_view raw) {
  // Trimmed here because push_registry_tier stores its entry unchanged, and these values come from
  // configuration or the gateway.
  const std::string candidate(trim_trailing_slashes(text::trim_ascii_space(raw)));
  const std::size_t before = tiers.size();
  push_registry_tier(tiers, candidate);
  return tiers.size() != before;
}
}  // namespace

// Configured mirrors replace the built-in catalogue entirely, and then neither region nor
// namespace is consulted. An empty but present mirror list also takes that path, leaving at most
// the gateway's registry. The result may be empty, which the sequential pull reports as an error.
std::vector<std::string> build_ordered_registry_list(const RegistryListInputs& inputs,
                                                     const std::optional<std::string>& gateway_registry) {
  const std::string gateway_shown = gateway_registry.value_or("");
  std::vector<std::string> tiers;
  if (inputs.mirrors) {
    for (const auto& mirror : *inputs.mirrors) push_trimmed(tiers, mirror);
    if (gateway_registry) push_trimmed(tiers, *gateway_registry);
    VLOG_INFO(kImageManagerLogTarget,
              "[ImageManager] build_ordered_registry_list: custom catalogue (offline_mode=false custom_domain={}) "
              "gateway='{}' → {} entries: {}",
              inputs.custom_domain, gateway_shown, tiers.size(), quoted_list(tiers));
    return tiers;
  }
  // This default holds when no reader is given, the read fails, nothing is stored or the stored
  // text is blank, so a broken store cannot prevent a pull.
  std::string region = "us-east1";
  if (inputs.read_region) {
    auto stored = inputs.read_region();
    if (stored && *stored && !text::trim_ascii_space(**stored).empty()) region = **stored;
  }
  const bool is_asia = starts_with(text::to_lower_ascii(region), "asia");
  // Anything other than "prod", apart from white space around it, selects the development hosts.
  const RegistryHostSet& set =
      text::trim_ascii_space(inputs.namespace_setting) == "prod" ? inputs.production : inputs.development;
  const auto catalogue = set.catalogue();
  const std::string marker = set.asia_marker();
  // The two general lookups skip Asian entries, so a host that is a prefix of an Asian one cannot
  // resolve to it; the Asian lookups below must not skip them.
  const auto primary = find_catalogue_registry(catalogue, set.primary, marker, true);
  const auto container = find_catalogue_registry(catalogue, set.container, marker, true);
  const auto asia_primary = find_catalogue_registry(catalogue, set.asia, marker, false);
  const auto asia_container = find_catalogue_registry(catalogue, set.asia_container, marker, false);
  if (is_asia) {
    // Both regions are kept and only their order changes, so the other region still serves as a
    // fallback. Both primary hosts come before both container hosts.
    for (const auto* e : {&asia_primary, &primary, &asia_container, &container}) push_registry_tier(tiers, *e);
  } else {
    for (const auto* e : {&primary, &asia_primary, &container, &asia_container}) push_registry_tier(tiers, *e);
  }
  // The gateway's registry goes last in the list; the flag stays false when it was absent, blank
  // or already present, and only the log uses it.
  const bool added = gateway_registry && push_trimmed(tiers, *gateway_registry);
  VLOG_INFO(kImageManagerLogTarget,
            "[ImageManager] build_ordered_registry_list: region='{}' (is_asia={}) gateway='{}' tier5_added={} → {} "
            "entries: {}",
            region, is_asia, gateway_shown, added, tiers.size(), quoted_list(tiers));
  return tiers;
}

// Gathers the inputs from the endpoint configuration and the app's store, then leaves the ordering
// to the overload above, which works without an app.
std::vector<std::string> build_ordered_registry_list(const AppHandle& app,
                                                     const std::optional<std::string>& gateway_registry) {
  RegistryListInputs inputs;
  inputs.namespace_setting = endpoint_config::namespace_static();
  inputs.mirrors = endpoint_config::registry_mirrors_static();
  inputs.custom_domain = !endpoint_config::is_first_party_endpoint(endpoint_config::base_url_static());
  // Deferred so that the store is read only when no mirrors are configured. The captured reference
  // is valid because the reader is called before this function returns.
  inputs.read_region = [&app]() -> Result<std::optional<std::string>> {
    auto value = utils::store_get(app, "selected_region");
    if (!value) return err(value.error());
    // A stored value that is not a string counts as not set rather than as a failure.
    if (!*value || !(*value)->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>((*value)->get<std::string>());
  };
  return build_ordered_registry_list(inputs, gateway_registry);
}

// "host:5000/" and "app:1" give "host:5000/app:1". A name that already starts with the registry is
// returned unchanged, so applying the function twice does not double the prefix.
std::string full_image_name(std::string_view registry, std::string_view image) {
  if (registry.empty() || registry == DEFAULT_PUBLIC_REGISTRY) return std::string(image);
  const std::string_view trimmed = trim_trailing_slashes(registry);
  if (trimmed.empty() || starts_with(image, trimmed)) return std::string(image);
  return fmt::format("{}/{}", trimmed, image);
}

// ---- Pull failure classes ----

bool is_disk_full_error(std::string_view text) {
  const std::string lowered = text::to_lower_ascii(text);
  return contains(lowered, "no space left") || contains(lowered, "read-only file system");
}

// The order of the checks decides when a text fits several classes: "dial tcp: i/o timeout" is a
// timeout and not a network failure, because the timeout words come first. The search words must
// be lower case, since the text is lowered beforehand.
const char* classify_pull_error(std::string_view text) {
  const std::string lowered = text::to_lower_ascii(text);
  const auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(lowered, w); });
  };
  if (is_disk_full_error(lowered)) return "disk_full";
  // "no basic auth credentials" is how the engine reports a registry's 401 when it had no credentials to send.
  if (any({"unauthorized", "authentication", "401", "no basic auth credentials"})) return "auth";
  if (any({"timeout", "deadline"})) return "timeout";
  if (any({"connection", "network", "tls", "dns", "unreachable", "no such host", "dial tcp", "name resolution",
           "server misbehaving"}))
    return "network";
  return "other";
}

// ---- The sequential pull ----

void update_layer_table(LayerTable& table, const docker::CreateImageInfo& info) {
  // Messages without an id cannot be assigned to a table entry. One with an id creates its entry
  // even without a status, so it counts towards the layer count from then on.
  if (!info.id) return;
  LayerProgress& layer = table[*info.id];
  if (!info.status) return;
  const std::string& status = *info.status;
  const auto& detail = info.progress_detail;
  if (contains(status, "Downloading")) {
    if (detail) {
      // A missing or zero total keeps the size learned earlier, so one incomplete message does not
      // take the layer out of the sums.
      if (detail->total && *detail->total > 0) layer.download_total = *detail->total;
      if (detail->current) layer.download_current = *detail->current;
    }
  } else if (status == "Download complete" || status == "Verifying Checksum") {
    layer.download_done = true;
    // The last progress message may stop short of the total, so the finished download is rounded
    // up to it; with no total seen, both stay zero.
    layer.download_current = layer.download_total;
  } else if (contains(status, "Extracting")) {
    if (detail) {
      if (detail->total && *detail->total > 0) layer.extract_total = *detail->total;
      if (detail->current) layer.extract_current = *detail->current;
    }
  } else if (status == "Pull complete") {
    layer.download_done = true;
    layer.layer_complete = true;
    layer.download_current = layer.download_total;
    // Fills up the extraction as well, for the same reason; without this the overall percentage
    // could stay below its full value.
    layer.extract_current = layer.extract_total;
  } else if (status == "Already exists") {
    // No sizes are set: a layer already on disk adds nothing to download or extraction and only
    // raises the completed count.
    layer.download_done = true;
    layer.layer_complete = true;
  }
}

// Downloading makes up 60 points of the percentage and extracting 40. One layer with 50 of 100
// bytes fetched and nothing extracted gives 60 * 0.5 + 40 * 0 = 30. The result can fall between
// calls as new layers enlarge the totals, so the caller keeps the highest value shown.
PullProgress compute_pull_progress(const LayerTable& table, std::optional<std::uint64_t> expected_size_bytes) {
  // Bytes summed over the layers: d of t downloaded, y of x extracted.
  double d = 0, t = 0, x = 0, y = 0;
  bool any_extract = false, all_downloaded = true;
  std::uint32_t complete = 0;
  for (const auto& [id, l] : table) {
    d += static_cast<double>(l.download_current);
    t += static_cast<double>(l.download_total);
    if (l.extract_total > 0) {
      x += static_cast<double>(l.extract_total);
      y += static_cast<double>(l.extract_current);
      any_extract = true;
    } else if (!l.layer_complete) {
      // A layer not yet extracting counts with its download size as expected work. If one layer
      // has extracted 100 of 100 and another of 300 has not begun, the share is 40 * 100 / 400 =
      // 10 instead of a premature 40.
      x += static_cast<double>(l.download_total);
    }
    all_downloaded = all_downloaded && l.download_done;
    complete += l.layer_complete ? 1 : 0;
  }
  // The expected size can only raise the total. It keeps early percentages low while few layers
  // have announced their sizes.
  if (expected_size_bytes && static_cast<double>(*expected_size_bytes) > t) t = static_cast<double>(*expected_size_bytes);
  // The test for zero avoids a division by zero, and the clamp covers layers that report more
  // bytes than their total.
  const double download_share = t > 0 ? 60.0 * std::min(1.0, std::max(0.0, d / t)) : 0.0;
  const double extract_share = x > 0 ? 40.0 * std::min(1.0, std::max(0.0, y / x)) : 0.0;
  PullProgress p;
  p.downloaded_percent = std::min(100.0, download_share + extract_share);
  // Extraction of early layers overlaps the download of others, so the status changes only once
  // every entry is downloaded. For an empty table the download flag is true, but no extraction was
  // seen, so it cannot report Extracting.
  if (any_extract && all_downloaded) p.status = PullStatus::Extracting;
  else if (d > 0 || t > 0) p.status = PullStatus::Downloading;
  else p.status = PullStatus::Preparing;
  if (t > 0) p.total_size_bytes = static_cast<std::uint64_t>(t);
  p.layer_count = static_cast<std::uint32_t>(table.size());
  p.layers_complete = complete;
  return p;
}

std::pair<std::string, std::string> split_image_reference(std::string_view reference) {
  const auto colon = reference.rfind(':');
  if (colon != std::string_view::npos && reference.find('/', colon + 1) == std::string_view::npos)
    return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
  return {std::string(reference), "latest"};
}

namespace {

// Holds references only, so it must not outlive the sequential_pull call that builds it.
struct PullContext {
  const AppHandle& app;
  const std::string& image_kind;
  const SequentialPullOptions& options;
};

// Pulls from one tier and blocks until the stream ends. The table, the highest percentage and the
// watchdog are new for each attempt, so a later tier starts again from zero.
AttemptOutcome run_attempt(const PullContext& ctx, const docker::DockerClient& client, const std::string& full) {
  auto [from_image, tag] = split_image_reference(full);
  VLOG_INFO(kImageManagerLogTarget, "[ImageManager] Image create starting fromImage='{}' tag='{}'", from_image, tag);
  LayerTable table;
  double highest = 0;
  const auto now = Clock::now();
  // Set back so that the first message can already be reported: at once for an emit interval of up
  // to 200 ms, and the log line below with its 120 s against the 60 s interval.
  auto last_emit = set_back(now, std::chrono::milliseconds(200));
  auto last_log = set_back(now, std::chrono::seconds(120));
  // Keeps the shown percentage from falling. A finished layer of 100 bytes gives 60; when a second
  // of 300 bytes appears, the computed 15 is replaced by 60. Event and log share the same maximum.
  const auto raise = [&](PullProgress& p) {
    p.downloaded_percent = std::max(p.downloaded_percent, highest);
    highest = p.downloaded_percent;
  };
  // Must exist for the whole call, since the call's stop token comes from it.
  IdleWatch idle(ctx.options.idle_limit);
  docker::CallOptions call;
  call.stop = idle.token();
  auto streamed = client.create_image(
      {from_image, tag},
      [&](docker::CreateImageInfo&& info) {
        // Comes first so that every message counts as a sign of life, even one that changes no
        // layer.
        idle.touch();
        update_layer_table(table, info);
        // The table takes in every message, but events are limited to one per interval; an update
        // skipped here is contained in the next one sent.
        if (Clock::now() - last_emit >= ctx.options.emit_interval) {
          PullProgress p = compute_pull_progress(table, ctx.options.expected_size_bytes);
          raise(p);
          ipc_emit_summarized(ctx.app, "pull-progress", p, pull_progress_summary(p));
          last_emit = Clock::now();
        }
        if (Clock::now() - last_log >= std::chrono::seconds(60)) {
          PullProgress p = compute_pull_progress(table, ctx.options.expected_size_bytes);
          raise(p);
          const auto disk = ctx.options.available_disk_gb ? ctx.options.available_disk_gb()
                                                          : utils::get_available_disk_space_gb();
          double pulled = 0;
          for (const auto& [id, l] : table) pulled += static_cast<double>(l.download_current);
          const std::string total = p.total_size_bytes
                                        ? fmt::format("{:.1f} MB", static_cast<double>(*p.total_size_bytes) / 1048576.0)
                                        : std::string("unknown");
          const std::string free = disk ? fmt::format("{:.1f} GB", *disk) : std::string("unknown");
          VLOG_INFO(kImageManagerLogTarget,
                    "[ImageManager] Pull progress for {}: {:.1f}% | status={} | layers={}/{} | total_size={} | "
                    "pulled={:.1f} MB | disk_remaining={}",
                    full, p.downloaded_percent, pull_status_display_name(p.status), p.layers_complete,
                    p.layer_count, total, pulled / 1048576.0, free);
          last_log = Clock::now();
          idle.touch();  // the disk query's time is not the engine's silence
        }
        return true;
      },
      call);
  if (streamed) return {true, static_cast<std::uint32_t>(table.size()), {}};
  std::string text = streamed.error();
  // The stalled call's own error would only tell of the stop, so it is replaced. The word
  // "timeout" in the new text lets classify_pull_error sort a stall under that class.
  if (idle.fired())
    text = fmt::format("Pull stream stalled: no progress message for {}s (timeout)",
                       std::chrono::duration_cast<std::chrono::seconds>(ctx.options.idle_limit).count());
  VLOG_WARN(kImageManagerLogTarget, "[ImageManager] Pull stream error: {}", text);
  const bool disk_full = contains(text, "read-only file system") || contains(text, "no space left");
  utils::log_disk_snapshot(disk_full ? "image_pull_disk_full" : "image_pull_other_failure");
  return {false, 0, text};
}

// Gives the image the name it would have had from the canonical registry, whichever tier delivered
// it. A failure is only logged, because the image itself has already been pulled.
void retag(const docker::DockerClient& client, const std::string& tier, const std::string& image,
           const std::string& canonical_registry) {
  const std::string canonical(trim_trailing_slashes(text::trim_ascii_space(canonical_registry)));
  if (canonical.empty() || text::to_lower_ascii(canonical) == DEFAULT_PUBLIC_REGISTRY) return;
  const std::string source = full_image_name(tier, image);
  const std::string target = full_image_name(canonical, image);
  // Nothing to do when the delivering tier is the canonical registry itself.
  if (source == target) return;
  auto [repo, tag] = split_image_reference(target);
  if (auto tagged = client.tag_image(source, {repo, tag}); tagged)
    VLOG_INFO(kImageManagerLogTarget, "[ImageManager] Retagged '{}' as '{}'", source, target);
  else
    VLOG_WARN(kImageManagerLogTarget, "[ImageManager] Retag '{}' → '{}' failed (continuing): {}", source, target,
              tagged.error());
}

}  // namespace

// Returns the registry that delivered the image, in its configured spelling. Tiers are tried
// strictly in order, and every kind of failure, a full disk included, moves on to the next one.
// The call blocks throughout.
Result<std::string> sequential_pull(const AppHandle& app, const std::string& image,
                                    const std::vector<std::string>& tiers, const std::string& image_kind,
                                    const std::string& canonical_registry, const SequentialPullOptions& options) {
  // This check also guarantees that the loop runs at least once, on which the dereference of the
  // first error at the end relies.
  if (tiers.empty()) return err(std::string("No registries configured for pull"));
  auto client = options.connect ? options.connect() : docker_client(*platform::runtime_state(app));
  if (!client) return err("Failed to connect to Docker: " + client.error());
  VLOG_INFO(kImageManagerLogTarget,
            "[ImageManager] Sequential pull starting kind='{}' image='{}' across {} tier(s): {}", image_kind, image,
            tiers.size(), quoted_list(tiers));
  const auto started = Clock::now();
  const PullContext ctx{app, image_kind, options};
  const std::size_t n = tiers.size();
  std::vector<std::string> failures;
  std::optional<std::string> first_error;
  // Counts from 1 so that logs and telemetry show "tier 1/4"; the list is therefore indexed with i
  // - 1.
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string& registry = tiers[i - 1];
    const std::string full = full_image_name(registry, image);
    VLOG_INFO(kImageManagerLogTarget, "[ImageManager] Attempt tier={}/{} kind='{}' registry='{}' full_image='{}'", i, n,
              image_kind, registry, full);
    const auto tier_started = Clock::now();
    const telemetry::Attributes attributes{telemetry::attr("image_kind", image_kind),
                                           telemetry::attr("tier", static_cast<std::int64_t>(i)),
                                           telemetry::attr("registry", registry),
                                           telemetry::attr("n_tiers", static_cast<std::int64_t>(n))};
    AttemptOutcome outcome = run_attempt(ctx, *client, full);
    if (outcome.ok) {
      VLOG_INFO(
          kImageManagerLogTarget,
          "[ImageManager] Tier {}/{} SUCCEEDED registry='{}' kind='{}' tier_elapsed={:.1f}s total_elapsed={:.1f}s", i,
          n, registry, image_kind, tasks::seconds_since(tier_started), tasks::seconds_since(started));
      telemetry::emit_event("image_pull_attempt", attributes, telemetry::EventResult::ok());
      // Done before the final event, so a listener that reacts to Done finds the retagging already
      // attempted.
      retag(*client, registry, image, canonical_registry);
      PullProgress done;
      done.status = PullStatus::Done;
      done.downloaded_percent = 100;
      // Both counts come from the table's size, so the final event shows all layers complete; the
      // total size stays absent.
      done.layer_count = outcome.layers;
      done.layers_complete = outcome.layers;
      ipc_emit(app, "pull-progress", done);
      return registry;
    }
    const std::string& t = outcome.error;
    const char* reason = classify_pull_error(t);
    VLOG_WARN(kImageManagerLogTarget,
              "[ImageManager] Tier {}/{} FAILED registry='{}' kind='{}' reason='{}' remaining={} tier_elapsed={:.1f}s "
              "err='{}'",
              i, n, registry, image_kind, reason, n - i, tasks::seconds_since(tier_started), t);
    const bool vm_busy = services::vm_lifecycle(app)->current_phase() != services::VmPhase::Idle;
    // A failure with tiers left is a warning, since the pull may still succeed. With four tiers,
    // only the fourth can count as an error, and even that stays a warning if the engine
    // disconnected while the VM was in a phase other than Idle.
    const bool warning = (docker::is_engine_disconnect(t) && vm_busy) || i < n;
    telemetry::emit_event("image_pull_attempt", attributes,
                          warning ? telemetry::EventResult::warning(reason) : telemetry::EventResult::error(reason));
    failures.push_back(fmt::format("tier{}={} ({}: {})", i, registry, reason, t));
    // The caller gets the error of the preferred tier; the later ones appear only in the log
    // summary.
    if (!first_error) first_error = t;
  }
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? " | " : "") + failures[i];
  VLOG_WARN(kImageManagerLogTarget,
            "[ImageManager] ALL {} tier(s) FAILED for image='{}' kind='{}' total_elapsed={:.1f}s | {}", n, image,
            image_kind, tasks::seconds_since(started), joined);
  // No progress event with the status Error is sent here; the caller learns of the failure from
  // the result alone.
  return err(*first_error);
}

// These names are the payload's wire values. The return after the switch covers a value outside
// the enumeration.
std::string_view pull_status_name(PullStatus status) {
  switch (status) {
    case PullStatus::Preparing: return "preparing";
    case PullStatus::Downloading: return "downloading";
    case PullStatus::Extracting: return "extracting";
    case PullStatus::Done: return "done";
    case PullStatus::Error: return "error";
  }
  return "preparing";
}

std::string_view pull_status_display_name(PullStatus status) {
  switch (status) {
    case PullStatus::Preparing: return "Preparing";
    case PullStatus::Downloading: return "Downloading";
    case PullStatus::Extracting: return "Extracting";
    case PullStatus::Done: return "Done";
    case PullStatus::Error: return "Error";
  }
  return "Preparing";
}

void to_json(nlohmann::ordered_json& j, PullStatus status) { j = std::string(pull_status_name(status)); }

// The ordered JSON type keeps the insertion order, so the assignments here fix the key order on
// the wire. Absent optionals and a non-finite percent become null, so every key is present in each
// payload.
void to_json(nlohmann::ordered_json& j, const PullProgress& p) {
  j = nlohmann::ordered_json::object();
  j["status"] = std::string(pull_status_name(p.status));
  j["downloaded_percent"] = utils::finite_or_null(p.downloaded_percent);
  j["total_size_bytes"] = utils::value_or_null(p.total_size_bytes);
  j["layer_count"] = p.layer_count;
  j["layers_complete"] = p.layers_complete;
  j["error_detail"] = utils::value_or_null(p.error_detail);
}

// Doubled braces are the format library's escape for a literal brace; completed layers come before
// the count, as in "layers=1/3".
std::string pull_progress_summary(const PullProgress& p) {
  return fmt::format("{{status={} percent={:.1f} layers={}/{}}}", pull_status_display_name(p.status),
                     p.downloaded_percent, p.layers_complete, p.layer_count);
}

}  // namespace varnex::desktop::services
