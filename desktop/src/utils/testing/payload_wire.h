// The wire form of an event payload as the web interface receives it: the payload's own to_json, found beside
// its type, dumped in key order.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace varnex::desktop::utils::testing {

template <typename P>
std::string wire_form(const P& payload) {
  nlohmann::ordered_json j;
  to_json(j, payload);
  return j.dump();
}

// The same, made only when a table's row is checked, so that one row's payload type does not decide the
// table's.
template <typename P>
std::function<std::string()> deferred_wire_form(P payload) {
  return [payload] { return wire_form(payload); };
}

}  // namespace varnex::desktop::utils::testing
