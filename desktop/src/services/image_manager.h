// The image manager's pull over registry tiers: which registries are tried and in what order, the names the
// engine is asked for, the classes of pull failures, and the sequential pull with its progress events and the
// retag to the canonical name. The workspace image's background pull and the orchestrator pull share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/docker/docker_client.h"
#include "common/result.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/utils/event_emitter.h"

namespace varnex::desktop::services {

// Payloads of the events this unit sends, in their wire form (JSON field order and types).

enum class PullStatus { Preparing, Downloading, Extracting, Done, Error };
std::string_view pull_status_name(PullStatus status);          // "preparing", ... (the wire form)
std::string_view pull_status_display_name(PullStatus status);  // "Preparing", ... (log summaries only)

struct PullProgress {
  PullStatus status = PullStatus::Preparing;
  double downloaded_percent = 0;  // sent as null when not finite
  std::optional<std::uint64_t> total_size_bytes;
  std::uint32_t layer_count = 0;
  std::uint32_t layers_complete = 0;
  std::optional<std::string> error_detail;
};

void to_json(nlohmann::ordered_json& j, PullStatus status);
void to_json(nlohmann::ordered_json& j, const PullProgress& p);
// Log summary of the event sent through ipc_emit_summarized.
std::string pull_progress_summary(const PullProgress& p);               // {status=Downloading percent=42.0 layers=1/3}

inline constexpr const char* kImageManagerLogTarget = "varnex_desktop_lib::services::image_manager";

// The engine's name for Docker Hub: never a tier, never put in front of an image.
inline constexpr std::string_view DEFAULT_PUBLIC_REGISTRY = "docker.io";

// ---- Registry tiers and image names ----

// The four hosts of one deployment's registries (the build's settings).
struct RegistryHostSet {
  std::string primary;
  std::string asia;
  std::string container;       // served under "/library"
  std::string asia_container;  // served under "/library"

  // Container host + "/library", primary, Asia, Asia container host + "/library".
  std::vector<std::string> catalogue() const;
  // "asia-" when the Asia host begins with it, else "-asia-".
  std::string asia_marker() const;
};
const RegistryHostSet& production_registry_hosts();
const RegistryHostSet& development_registry_hosts();

// Everything the tier order depends on, read once per list.
struct RegistryListInputs {
  std::string namespace_setting;                        // "prod" selects the production hosts
  std::optional<std::vector<std::string>> mirrors;      // present: replaces the built-in tiers
  bool custom_domain = false;                           // base address off the service's own domain (log only)
  std::function<Result<std::optional<std::string>>()> read_region;  // the stored `selected_region`, when text
  RegistryHostSet production = production_registry_hosts();
  RegistryHostSet development = development_registry_hosts();
};

// The first catalogue entry beginning with `host` (ASCII case ignored), as stored; entries holding `asia_marker`
// are passed over when `skip_asia` is set.
std::optional<std::string> find_catalogue_registry(const std::vector<std::string>& catalogue, std::string_view host,
                                                   std::string_view asia_marker, bool skip_asia);
// Appends `entry` unchanged unless it is missing, empty, Docker Hub or a duplicate by key.
void push_registry_tier(std::vector<std::string>& tiers, const std::optional<std::string>& entry);

std::vector<std::string> build_ordered_registry_list(const RegistryListInputs& inputs,
                                                     const std::optional<std::string>& gateway_registry);
// The same, with the process's endpoint settings and the settings store of `app`.
std::vector<std::string> build_ordered_registry_list(const utils::AppHandle& app,
                                                     const std::optional<std::string>& gateway_registry);

std::string full_image_name(std::string_view registry, std::string_view image);

// ---- Pull failure classes ----

bool is_disk_full_error(std::string_view text);
// "disk_full", "auth", "timeout", "network" or "other".
const char* classify_pull_error(std::string_view text);

// ---- The sequential pull ----

struct LayerProgress {
  std::int64_t download_current = 0;
  std::int64_t download_total = 0;
  std::int64_t extract_current = 0;
  std::int64_t extract_total = 0;
  bool download_done = false;
  bool layer_complete = false;
};
using LayerTable = std::unordered_map<std::string, LayerProgress>;

// One engine progress message applied to the table.
void update_layer_table(LayerTable& table, const docker::CreateImageInfo& info);
PullProgress compute_pull_progress(const LayerTable& table, std::optional<std::uint64_t> expected_size_bytes);
// "team/image:1.2" -> ("team/image", "1.2"); no tag (or a registry port) gives "latest".
std::pair<std::string, std::string> split_image_reference(std::string_view reference);

// A create stream that delivers nothing for this long is ended and the tier counts as failed.
inline constexpr std::chrono::seconds kPullStreamIdleLimit{120};

struct SequentialPullOptions {
  std::optional<std::uint64_t> expected_size_bytes;
  std::chrono::milliseconds idle_limit = kPullStreamIdleLimit;
  // At most one `pull-progress` per interval during an attempt.
  std::chrono::milliseconds emit_interval{100};
  // The engine connection; by default the one of the application's runtime.
  std::function<Result<docker::DockerClient>()> connect;
  // Free space for the periodic progress line; by default the disk check's figure.
  std::function<std::optional<double>()> available_disk_gb;
};

// Tries `tiers` one after the other until one serves `image`; the serving tier, or the first tier's error.
Result<std::string> sequential_pull(const utils::AppHandle& app, const std::string& image,
                                    const std::vector<std::string>& tiers, const std::string& image_kind,
                                    const std::string& canonical_registry, const SequentialPullOptions& options = {});

}  // namespace varnex::desktop::services
