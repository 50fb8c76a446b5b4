// What a command handler or a background task holds of the running application: the road to every web view
// (events) and the registry of process-wide state objects. The window framework fills both at start-up.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "framework/reply.h"

namespace varnex::desktop::utils {

// Delivers one event to every web view of the program. The framework implements it; tests record.
class WebViewSink {
 public:
  virtual ~WebViewSink() = default;
  // The payload keeps its field order: the web interface sees the fields as the record declares them.
  virtual void deliver(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

// One instance of each registered type for the life of the application, looked up by type.
class StateRegistry {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = items_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) {
      std::fprintf(stderr, "state type registered twice: %s\n", typeid(T).name());
      std::abort();
    }
  }
  // Null when the type was never registered.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // A feature's own state that needs nothing from start-up: made on the first use, so every application (and
  // every test's application) has its own from its first call on.
  template <typename T>
  std::shared_ptr<T> get_or_create() {
    std::lock_guard lock(mutex_);
    auto& item = items_[std::type_index(typeid(T))];
    if (!item) item = std::make_shared<T>();
    return std::static_pointer_cast<T>(item);
  }
  // Looking up a type that was never registered is a programming error.
  template <typename T>
  std::shared_ptr<T> get() const {
    auto v = try_get<T>();
    if (!v) {
      std::fprintf(stderr, "state not managed for type %s\n", typeid(T).name());
      std::abort();
    }
    return v;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

// The framework's rule for event names; `emit` refuses any other name.
using framework::is_valid_event_name;

class AppHandle {
 public:
  AppHandle() : state_(std::make_shared<StateRegistry>()) {}
  explicit AppHandle(std::shared_ptr<WebViewSink> webviews)
      : webviews_(std::move(webviews)), state_(std::make_shared<StateRegistry>()) {}

  // Sends to every web view; false when the name is refused or no web view road exists.
  bool emit(const std::string& event, const nlohmann::ordered_json& payload) const;
  bool emit(const std::string& event, const nlohmann::json& payload) const {
    return emit(event, nlohmann::ordered_json(payload));
  }

  StateRegistry& state() const { return *state_; }
  void set_webviews(std::shared_ptr<WebViewSink> webviews) { webviews_ = std::move(webviews); }

 private:
  std::shared_ptr<WebViewSink> webviews_;
  std::shared_ptr<StateRegistry> state_;
};

}  // namespace varnex::desktop::utils
