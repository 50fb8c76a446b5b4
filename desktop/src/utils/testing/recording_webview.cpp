#include "desktop/src/utils/testing/recording_webview.h"

#include <algorithm>

namespace varnex::desktop::utils::testing {

void RecordingWebView::deliver(const std::string& event, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mutex_);
    deliveries_.push_back({event, nlohmann::json(payload), payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
  }
  changed_.notify_all();
}

std::vector<RecordingWebView::Delivery> RecordingWebView::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::vector<nlohmann::json> RecordingWebView::payloads_of(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& d : deliveries_)
    if (d.event == event) out.push_back(d.payload);
  return out;
}

std::optional<nlohmann::json> RecordingWebView::last_payload(std::string_view event) const {
  std::lock_guard lock(mutex_);
  for (auto it = deliveries_.rbegin(); it != deliveries_.rend(); ++it)
    if (it->event == event) return it->payload;
  return std::nullopt;
}

std::size_t RecordingWebView::count(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return count_locked(event);
}

std::size_t RecordingWebView::count_locked(std::string_view event) const {
  return static_cast<std::size_t>(
      std::count_if(deliveries_.begin(), deliveries_.end(), [&](const Delivery& d) { return d.event == event; }));
}

void RecordingWebView::clear() {
  std::lock_guard lock(mutex_);
  deliveries_.clear();
}

bool RecordingWebView::wait_for(std::string_view event, std::chrono::milliseconds timeout, std::size_t times) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return count_locked(event) >= times; });
}

}  // namespace varnex::desktop::utils::testing
