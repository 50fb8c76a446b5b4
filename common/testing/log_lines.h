// Looking for a line in a test's captured log.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/log/log.h"

namespace varnex::testing_support {

// Whether one captured message holds every part.
inline bool logged(const log::MemorySink& sink, std::initializer_list<std::string_view> parts) {
  for (const auto& message : sink.messages()) {
    bool all = true;
    for (auto part : parts) all = all && message.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace varnex::testing_support
