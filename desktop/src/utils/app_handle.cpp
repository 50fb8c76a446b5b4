#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool AppHandle::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
  if (!is_valid_event_name(event) || !webviews_) return false;
  webviews_->deliver(event, payload);
  return true;
}

}  // namespace varnex::desktop
