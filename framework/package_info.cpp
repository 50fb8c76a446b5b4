#include "framework/package_info.h"

#include <charconv>

namespace varnex::framework {
namespace {

bool read_number(std::string_view text, std::uint32_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool parse_semantic_version(std::string_view text, SemanticVersion& out) {
  SemanticVersion v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return false;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return false;
    text = text.substr(0, dash);
  }
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    if (!read_number(text.substr(0, dot), *parts[i])) return false;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  out = std::move(v);
  return true;
}

}  // namespace varnex::framework
