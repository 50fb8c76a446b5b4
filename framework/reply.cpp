#include "framework/reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace varnex::framework {

struct Reply::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};
  ~State() {
    if (!answered.exchange(true) && deliver) deliver(false, fmt::format("Command {} returned no answer", command));
  }
};

Reply::Reply(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

bool Reply::ok(const nlohmann::ordered_json& value) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->deliver)
    state_->deliver(true, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return true;
}

bool Reply::ok_json_text(std::string text) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->deliver) state_->deliver(true, std::move(text));
  return true;
}

bool Reply::error(std::string text) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->deliver) state_->deliver(false, std::move(text));
  return true;
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_' || c == '.';
  });
}

}  // namespace varnex::framework
