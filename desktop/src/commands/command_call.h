// One call of a web page to a named command, as the command bridge delivers it, and the channel that carries
// its single answer back.
#pragma once

#include "desktop/src/utils/app_handle.h"
#include "framework/reply.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace varnex::desktop::commands {

// The body of a call that carried raw bytes instead of a JSON object of named arguments.
struct RawBytes {
  std::string bytes;
};

using Payload = std::variant<nlohmann::json, RawBytes>;

// Named argument -> the reader's text for a key the page gave twice inside it (the bridge notes them; the
// parsed arguments keep only the last value, so the argument's reader cannot see it).
using ArgumentFaults = std::map<std::string, std::string, std::less<>>;

// The window whose web view sent the call.
struct CallingWindow {
  std::string label;
};

// A success value, or an error whose value is the handler's error text as a JSON string. Objects keep their
// members in the order they were built (a record's declared order) on the way to the page.
// A handler's answer already written as JSON text (see framework::Reply::ok_json_text).
struct JsonText {
  std::string text;
};

struct Answer {
  bool ok = true;
  nlohmann::ordered_json value;
  // When set, the success answer as written text; `value` is then unused.
  std::optional<std::string> json_text;

  static Answer success(nlohmann::ordered_json value) { return {true, std::move(value), std::nullopt}; }
  static Answer success(JsonText written) { return {true, nullptr, std::move(written.text)}; }
  static Answer failure(std::string text) { return {false, nlohmann::ordered_json(std::move(text)), std::nullopt}; }
  std::string error_text() const { return !ok && value.is_string() ? value.get<std::string>() : std::string(); }
};

// Takes exactly one answer, from any thread: the framework's single-use reply in the command table's terms. The
// first send delivers; a later send delivers nothing and returns false. Copies share the one reply, and a call
// whose every copy is dropped unanswered is answered with the error "Command {} returned no answer".
class AnswerChannel {
 public:
  explicit AnswerChannel(framework::Reply reply) : reply_(std::move(reply)) {}
  // For a caller with no page behind it (tests, the fuzzer): each answer arrives as the value the page would read
  // back from the reply's text.
  using Deliver = std::function<void(Answer)>;
  AnswerChannel(std::string command, Deliver deliver);
  bool send(const Answer& answer) const;
  // The same, handing a written answer's text on rather than copying it (a file tree can be megabytes).
  bool send(Answer&& answer) const;
  bool answered() const { return reply_.answered(); }

 private:
  framework::Reply reply_;
};

struct CommandCall {
  std::string name;       // compared byte for byte with the table
  Payload arguments;      // a JSON object of named arguments, or raw bytes
  utils::AppHandle app;          // of the source web view
  CallingWindow window;   // of the source web view
  AnswerChannel answer;
  ArgumentFaults faults = {};
};

}  // namespace varnex::desktop::commands
