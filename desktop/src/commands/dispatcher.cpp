#include "desktop/src/commands/dispatcher.h"

#include "common/tasks/tasks.h"

#include <fmt/format.h>


namespace varnex::desktop::commands {

namespace {

void run_and_answer(const CommandRow& row, const CommandCall& call) {
  CallView view{call.name, call.arguments, call.app, call.window, &call.faults};
  call.answer.send(row.call(view));
}

}  // namespace

bool invoke_handler(const CommandTable& table, CommandCall call) {
  auto row = table.find(call.name);
  if (!row) return false;
  if (row->form == Form::Sync) {
    run_and_answer(*row, call);
  } else {
    // Nothing keeps or waits for the task: it answers the call when the handler completes.
    auto& pool = row->waits_on_network ? tasks::network_pool() : tasks::shared_pool();
    pool.post([row, call = std::move(call)] { run_and_answer(*row, call); });
  }
  return true;
}

bool invoke_handler(CommandCall call) { return invoke_handler(command_table(), std::move(call)); }

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace varnex::desktop::commands
