// Looking for a line in a test's captured log.
#pragma once

#include <cstddef>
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

// How many captured messages hold `text`.
inline std::size_t count_logged(const log::MemorySink& sink, std::string_view text) {
  std::size_t n = 0;
  for (const auto& message : sink.messages()) n += message.find(text) != std::string::npos;
  return n;
}

}  // namespace varnex::testing_support
