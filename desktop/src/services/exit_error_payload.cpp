/*
 * Writes an exit error as JSON, with null for an absent code, in fixed order.
 */
#include "desktop/src/services/exit_error_payload.h"

namespace varnex::desktop::services {

void to_json(nlohmann::ordered_json& j, const ExitErrorPayload& p) {
  j = nlohmann::ordered_json::object();
  j["exit_code"] = utils::value_or_null(p.exit_code);
  j["error_message"] = p.error_message;
}

}  // namespace varnex::desktop::services
