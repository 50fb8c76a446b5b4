// The payload of the events that report a program that ended with an error: the image pull's failure, the
// engine's unexpected end, a failed workspace mount update.
#pragma once

#include "desktop/src/utils/event_emitter.h"

#include <cstdint>
#include <optional>
#include <string>

namespace varnex::desktop::services {

// Payloads of the events this unit sends, in their wire form (JSON field order and types).

struct ExitErrorPayload {
  std::optional<std::int32_t> exit_code;
  std::string error_message;
};

void to_json(nlohmann::ordered_json& j, const ExitErrorPayload& p);

}  // namespace varnex::desktop::services
