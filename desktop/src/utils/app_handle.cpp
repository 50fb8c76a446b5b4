#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::utils {

bool AppHandle::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
  if (!is_valid_event_name(event) || !webviews_) return false;
  webviews_->deliver(event, payload);
  return true;
}

}  // namespace varnex::desktop::utils
