// Test stand-in for the window framework's web views: records every delivered event in order, so tests can
// read what the web interface would have received.
#pragma once

#include "desktop/src/utils/app_handle.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop::utils::testing {

class RecordingWebView : public WebViewSink {
 public:
  struct Delivery {
    std::string event;
    nlohmann::json payload;
    std::string text;  // the payload as delivered, in its field order
  };

  void deliver(const std::string& event, const nlohmann::ordered_json& payload) override;

  std::vector<Delivery> deliveries() const;
  std::vector<nlohmann::json> payloads_of(std::string_view event) const;  // in delivery order
  std::optional<nlohmann::json> last_payload(std::string_view event) const;
  std::size_t count(std::string_view event) const;
  void clear();

  // For events sent by background tasks: true once `event` has been delivered at least `times` times,
  // false when the time-out passes first.
  bool wait_for(std::string_view event, std::chrono::milliseconds timeout, std::size_t times = 1) const;

 private:
  std::size_t count_locked(std::string_view event) const;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
};

// An application handle whose only web view is a recorder.
struct RecordingApp {
  std::shared_ptr<RecordingWebView> webview = std::make_shared<RecordingWebView>();
  AppHandle app{webview};
};

}  // namespace varnex::desktop::utils::testing
