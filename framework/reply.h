// A page's call answered exactly once: the single-use reply that the command bridge hands with every call, and the
// rule for event names. Neither needs a window, so layers below the window (the program's command table) use them
// too.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace varnex::framework {

// Answers one call exactly once, from any thread; later answers are ignored. A call whose every Reply copy is
// dropped unanswered is answered with an error, so the page's promise never hangs.
class Reply {
 public:
  // ok: `payload` is JSON text; otherwise the error text. Called once; the caller marshals to its thread.
  using Deliver = std::function<void(bool ok, std::string payload)>;
  Reply() = default;
  Reply(std::string command, Deliver deliver);
  // Objects reach the page with their members in the value's own order. Each returns whether this answer was
  // the one delivered (false: the call had its answer already).
  bool ok(const nlohmann::ordered_json& value) const;
  // An answer its maker has written as JSON text already (large answers built while they are read, with no
  // value tree in memory). The text is sent as it is: it must be one well-formed JSON value.
  bool ok_json_text(std::string text) const;
  bool error(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Event names may hold letters, digits and "-", "/", ":", "_", "." only.
bool is_valid_event_name(std::string_view name);

}  // namespace varnex::framework
