/*
 * Adapts the framework's single-use reply to Answer values: sending turns an answer into reply
 * text, and the callback constructor turns that text back into an Answer.
 */
#include "desktop/src/commands/command_call.h"

namespace varnex::desktop::commands {

AnswerChannel::AnswerChannel(std::string command, Deliver deliver)
    : reply_(std::move(command), [deliver = std::move(deliver)](bool ok, std::string payload) {
        if (!deliver) return;
        // With exceptions off, malformed text becomes a discarded JSON value instead of a throw.
        if (ok) deliver(Answer::success(nlohmann::ordered_json::parse(payload, nullptr, false)));
        else deliver(Answer::failure(std::move(payload)));
      }) {}

bool AnswerChannel::send(Answer&& answer) const {
  // Only a written success is moved from; other answers take the copying overload.
  if (answer.ok && answer.json_text) return reply_.ok_json_text(std::move(*answer.json_text));
  return send(static_cast<const Answer&>(answer));
}

bool AnswerChannel::send(const Answer& answer) const {
  if (answer.ok && answer.json_text) return reply_.ok_json_text(*answer.json_text);
  if (answer.ok) return reply_.ok(answer.value);
  // An error reaches the page as its text; a handler's error is always one.
  return reply_.error(answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump());
}

}  // namespace varnex::desktop::commands
