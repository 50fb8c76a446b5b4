/*
 * Builds the command-table rows through which the page reads and sets the state of the set-up.
 * Each row ties a command name and log target to its arguments, to what the log shows of them and
 * to a small function that calls the real command. The rows only adapt answers: optional texts
 * become a text or null, and errors pass through as they are. The health check row is also
 * wrapped, so that frequent polling does not fill the log.
 */
#include "desktop/src/commands/setup/setup_state_rows.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log/repeat_filter.h"
#include "desktop/src/commands/setup/setup_identifiers.h"
#include "desktop/src/commands/setup/setup_status.h"
#include "desktop/src/commands/setup/validate_setup_health.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;

// A text or null, as the page reads an optional text.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Each call through the row writes only the lines, its entry record included, that the previous call did not.
CommandRow quiet_repeats(CommandRow row) {
  // Created once for the row and shared with its run function, so what the previous call wrote is
  // still known at the next one.
  auto filter = std::make_shared<log::RepeatFilter>();
  row.run = [inner = std::move(row.run), filter](const CommandRow& self, const CallView& call) {
    // Opened before the inner call and alive until it returns, so that it covers all the lines of
    // that call.
    log::RepeatFilter::Scope quiet(*filter);
    return inner(self, call);
  };
  return row;
}

Result<nlohmann::ordered_json> identifier_answer(Result<std::optional<std::string>> read) {
  // A failed read stays an error; only a value that is absent becomes null.
  if (!read) return err(read.error());
  return text_or_null(read.value());
}

}  // namespace

// The health row keeps the `uninstalling` pointer, so a timer passed in must outlive the rows.
std::vector<CommandRow> setup_state_rows(platform::UninstallingTimer* uninstalling) {
  std::vector<CommandRow> rows;
  rows.push_back(command({"get_setup_status", Form::Async, kSetupStatusLogTarget}, args(arg::app()), logs(),
                         [](AppHandle app) { return get_setup_status(app); }));
  // The one row here with an argument besides the application; show<1> puts the status into the
  // entry record.
  rows.push_back(command({"set_setup_status", Form::Async, kSetupStatusLogTarget},
                         args(arg::app(), arg::boolean("status")), logs(show<1>("status")),
                         [](AppHandle app, bool status) { return set_setup_status(app, status); }));
  rows.push_back(command({"get_last_setup_pipeline_error", Form::Async, kSetupStatusLogTarget}, args(arg::app()),
                         logs(), [](AppHandle app) -> Result<nlohmann::ordered_json> {
                           return text_or_null(get_last_setup_pipeline_error(app));
                         }));
  // The set-up screen asks every second; the log keeps what changed, not the same lines again.
  rows.push_back(quiet_repeats(command({"validate_setup_health", Form::Async, kValidateSetupHealthLogTarget},
                                       args(arg::app()), logs(), [uninstalling](AppHandle app) {
                                         return uninstalling ? validate_setup_health(app, *uninstalling)
                                                             : validate_setup_health(app);
                                       })));
  rows.push_back(command({"get_setup_instance_id", Form::Async, kSetupInstanceIdLogTarget}, args(arg::app()), logs(),
                         [](AppHandle app) { return identifier_answer(get_setup_instance_id(app)); }));
  rows.push_back(command({"get_connection_id", Form::Async, kConnectionIdLogTarget}, args(arg::app()), logs(),
                         [](AppHandle app) { return identifier_answer(get_connection_id(app)); }));
  return rows;
}

}  // namespace varnex::desktop::commands::setup
