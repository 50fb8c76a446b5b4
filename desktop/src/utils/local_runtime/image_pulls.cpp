#include "desktop/src/utils/local_runtime/image_pulls.h"

#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/docker/docker_client.h"
#include "common/log/log.h"
#include "desktop/src/services/container_manager.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/utils/event_emitter.h"

namespace varnex::desktop::utils::local_runtime {
namespace {

constexpr const char* T = kImageManagerLogTarget;

struct Slot {
  std::mutex mutex;
  std::optional<AppHandle> app;
};

Slot& slot() {
  static Slot s;
  return s;
}

// Per-layer state of one pull, from the engine's progress messages.
class LayerTracker {
 public:
  // True when the message changed what the web interface is shown.
  bool update(const docker::CreateImageInfo& info) {
    if (!info.id || !info.status) return false;
    const std::string& status = *info.status;
    if (status == "Pulling fs layer" || status == "Waiting") return set(*info.id, false);
    if (status == "Pull complete" || status == "Already exists") return set(*info.id, true);
    return false;
  }
  PullProgress progress() const {
    PullProgress p;
    p.status = PullStatus::Downloading;
    p.layer_count = static_cast<std::uint32_t>(layers_.size());
    for (const auto& [id, done] : layers_) p.layers_complete += done ? 1 : 0;
    p.downloaded_percent = p.layer_count ? 100.0 * p.layers_complete / p.layer_count : 0.0;
    return p;
  }

 private:
  bool set(const std::string& id, bool done) {
    auto [it, inserted] = layers_.emplace(id, done);
    if (inserted) return true;
    if (it->second == done) return false;
    it->second = done;
    return true;
  }
  std::map<std::string, bool> layers_;
};

void emit_progress(const AppHandle& app, const PullProgress& p) {
  ipc_emit_summarized(app, "pull-progress", p, pull_progress_summary(p));
}

}  // namespace

void init_app_handle(const AppHandle& app) {
  std::lock_guard lock(slot().mutex);
  if (slot().app) {
    VLOG_WARN(T, "[ImageManager] init_app_handle called more than once — ignoring duplicate");
    return;
  }
  slot().app = app;
}

std::optional<AppHandle> image_service_app_handle() {
  std::lock_guard lock(slot().mutex);
  return slot().app;
}

void reset_image_service_app_handle_for_tests() {
  std::lock_guard lock(slot().mutex);
  slot().app.reset();
}

std::pair<std::string, std::string> split_repository_tag(const std::string& reference) {
  if (reference.find('@') != std::string::npos) return {reference, ""};
  const auto slash = reference.rfind('/');
  const auto colon = reference.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash))
    return {reference.substr(0, colon), reference.substr(colon + 1)};
  return {reference, "latest"};
}

Status pull_image(const AppHandle& app, const std::string& image, const std::string& registry,
                  const std::string& trigger) {
  const std::string reference = services::runtime_image_tag(image, registry);
  auto client = services::docker_client(*platform::runtime_state(app));
  if (!client) return err(client.error());
  if (client->inspect_image(reference)) {
    VLOG_INFO(T, "[ImageManager] Image present: {} (trigger={}) — nothing to pull", reference, trigger);
    return {};
  }
  VLOG_INFO(T, "[ImageManager] Pulling {} (trigger={})", reference, trigger);
  emit_progress(app, PullProgress{});
  LayerTracker layers;
  auto [repository, tag] = split_repository_tag(reference);
  auto pulled = client->create_image({repository, tag}, [&](docker::CreateImageInfo&& info) {
    if (layers.update(info)) emit_progress(app, layers.progress());
    return true;
  });
  PullProgress last = layers.progress();
  if (!pulled) {
    last.status = PullStatus::Error;
    last.error_detail = pulled.error();
    emit_progress(app, last);
    return err(pulled.error());
  }
  last.status = PullStatus::Done;
  last.downloaded_percent = 100.0;
  last.layers_complete = last.layer_count;
  emit_progress(app, last);
  return {};
}

}  // namespace varnex::desktop::utils::local_runtime
