/*
 * Defines the commands through which the interface starts an update check, accepts a prompt, reads
 * or publishes the update status, and writes its own check messages to the log. The status
 * commands share the application's AutoUpdaterState, passed in as an argument, and keep nothing
 * here. A log message is first turned into one bounded line, then written at the level its text
 * names.
 */
#include "desktop/src/commands/update.h"

#include "desktop/src/services/auto_updater/status.h"
#include "desktop/src/services/auto_updater/update_check.h"

#include <fmt/format.h>

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
namespace au = services::auto_updater;

// The message as one line: control characters escaped (\n, \r, \t, others as \u{hex}), cut at a character
// boundary at kMaxUpdateLogMessage bytes. Backslashes stay as they are, so the JSON of the interface's
// telemetry lines reads back unchanged.
std::string one_line(const std::string& message) {
  std::string out;
  // Stays at the message size when everything fits; a smaller value later means that the text was
  // cut.
  std::size_t cut_at = message.size();
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (out.size() >= kMaxUpdateLogMessage) {
      cut_at = i;
      break;
    }
    // Where char is signed, bytes of non-ASCII characters would be negative and pass for control
    // characters.
    const unsigned char c = static_cast<unsigned char>(message[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  if (cut_at < message.size()) {
    // Cut inside a character: its first bytes go too, so the line stays valid text.
    if ((static_cast<unsigned char>(message[cut_at]) & 0xC0) == 0x80) {
      // Bytes of the form 10xxxxxx continue a character. For a three-byte character cut before its
      // last byte, this loop removes the second byte and the step after it the first, so cut_at
      // moves back by two.
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) {
        out.pop_back();
        --cut_at;
      }
      if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) {
        out.pop_back();
        --cut_at;
      }
    }
    // Counts input bytes, including those just taken back: a cut at byte 4000 of 5000 reports
    // 1000. The note itself comes on top of the limit.
    out += fmt::format("…(truncated {} bytes)", message.size() - cut_at);
  }
  return out;
}

// The match is exact, so "WARN" or an unknown word is logged as Info and the message is not lost.
log::Level update_log_level(const std::string& level) {
  if (level == "warn") return log::Level::Warn;
  if (level == "error") return log::Level::Error;
  if (level == "debug") return log::Level::Debug;
  return log::Level::Info;
}

}  // namespace

// The message is passed as a value, not as the format, so braces in its JSON are not taken for
// placeholders.
void log_update_check(const std::string& level, const std::string& message) {
  VLOG_AT(update_log_level(level), kUpdateCommandsLogTarget, "[update-check] {}", one_line(message));
}

std::vector<CommandRow> update_rows() {
  const std::string module(kUpdateCommandsLogTarget);
  std::vector<CommandRow> rows;
  // The same check as the background loop's, once, without retries; its outcome is only logged.
  rows.push_back(command({"check_for_update_now", Form::Async, module, Entry::Neither}, args(arg::app()), logs(),
                         [](AppHandle app) -> Status {
                           au::check_for_update_now(app);
                           return {};
                         }));
  rows.push_back(command({"accept_prompt_update", Form::Async, module, Entry::Neither},
                         args(arg::state<au::AutoUpdaterState>("state")), logs(),
                         [](std::shared_ptr<au::AutoUpdaterState> state) -> Status {
                           // Only sets the flag on the shared state; no installation is started
                           // from this handler.
                           state->set_prompt_accepted(true);
                           VLOG_INFO(au::kLogTarget, "[auto-updater] User accepted prompt update");
                           return {};
                         }));
  rows.push_back(command({"get_update_status", Form::Async, module, Entry::Neither},
                         args(arg::state<au::AutoUpdaterState>("state")), logs(),
                         [](std::shared_ptr<au::AutoUpdaterState> state) -> Result<nlohmann::ordered_json> {
                           auto status = state->last_status();
                           // Before a status exists the answer is a successful null, so the caller
                           // must expect it.
                           if (!status) return nlohmann::ordered_json(nullptr);
                           nlohmann::ordered_json j;
                           to_json(j, *status);
                           return j;
                         }));
  rows.push_back(command({"set_update_status", Form::Async, module, Entry::Neither},
                         args(arg::record<services::auto_updater::UpdateStatusSnapshot>("status", au::read_update_status_argument),
                              arg::app(), arg::state<au::AutoUpdaterState>("state")),
                         logs(),
                         [](services::auto_updater::UpdateStatusSnapshot status, AppHandle app,
                            std::shared_ptr<au::AutoUpdaterState> state) -> Status {
                           // Passes the interface's decoded status to the shared state, along with
                           // the application handle.
                           state->publish(app, status);
                           return {};
                         }));
  rows.push_back(command({"log_update_check", Form::Sync, module, Entry::Neither},
                         args(arg::text("level"), arg::text("message")), logs(),
                         [](std::string level, std::string message) -> Status {
                           // Calls the function above, which shares the command's name. An unknown
                           // level still succeeds.
                           log_update_check(level, message);
                           return {};
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands
