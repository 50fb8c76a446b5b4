/*
 * Finds a page command by name and turns its handler's result into one reply, ok or error.
 * run_installer_command binds the handler and its inputs into a closure and either posts it to the
 * shared pool or calls it in place. Some handlers start a detached driver and answer null at once,
 * others run the pipeline to its end inside exclusive_run, and the rest act or answer directly.
 * Drivers and exclusive runs share the Stage1Intent, whose running flag lets one of them hold the
 * machine at a time.
 */
#include "installer/src/commands/command_table.h"

#include <fmt/format.h>

#include "common/tasks/tasks.h"
#include "installer/src/base/switches.h"
#include "installer/src/commands/drivers.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/steps/enable_wsl.h"
#include "installer/src/steps/launch_app.h"
#include "installer/src/setup/phases.h"
#include "installer/src/pipeline/pipeline.h"
#include "installer/src/steps/reboot_resume.h"

namespace varnex::installer {
namespace {

using json = nlohmann::ordered_json;

CommandResult none() { return json(nullptr); }

CommandResult answer(const Status& status) {
  if (!status) return err(status.error());
  return none();
}

CommandResult setup_status_command(const CommandContext& c) { return setup_status(c.app->args); }

CommandResult stage1_ui_ready(const CommandContext& c) {
  // With --stage1 --wizard nothing starts here, with --stage1 --resume --wizard the driver starts
  // at once, and an uninstall intent is left alone even when --stage1 is given too.
  const auto& intent = *c.intent;
  // A fresh wizard run waits for the user's stage1_begin; a resumed one goes on at once.
  if (!intent.uninstall && intent.setup_mode() && (!intent.wizard || intent.resume)) start_stage1_once(c.app, c.intent);
  return none();
}

CommandResult stage1_begin(const CommandContext& c) {
  // Wizard and uninstall flags are not looked at here. A repeated call is harmless because
  // start_stage1_once claims the start first.
  if (c.intent->setup_mode()) start_stage1_once(c.app, c.intent);
  return none();
}

// The synchronous runs hold the machine like a driver does, so a second run is refused instead of driving the
// machine twice.
template <typename Run>
CommandResult exclusive_run(const CommandContext& c, Run run) {
  // A refused call returns before end_run, so it cannot release a machine that another run holds.
  if (!c.intent->try_begin_run()) return err(std::string(kRunInProgress));
  const Status result = run();
  c.intent->end_run();
  return answer(result);
}

CommandResult run_stage1(const CommandContext& c) {
  return exclusive_run(c, [&] { return run_stage1_fresh(c.app->emit, false); });
}

CommandResult resume_stage1(const CommandContext& c) {
  return exclusive_run(c, [&] { return run_stage1_resumed(c.app->emit, false); });
}

CommandResult retry_stage1(const CommandContext& c) {
  return exclusive_run(c, [&] {
    // Cleared before the pipeline starts, so setup_status does not keep showing the failure that
    // led to this retry.
    clear_last_error();
    return run_stage1_pipeline(c.app->emit, false, has_flag(c.app->args, "--repair"));
  });
}

CommandResult uninstall_begin(const CommandContext& c) {
  auto delete_app_data = bool_arg(c.args, "deleteAppData", "uninstall_begin");
  // The argument is checked before the mode, so a missing or non-boolean value fails the call even
  // when this is not an uninstall. With a good value outside uninstall mode the call answers null
  // and starts nothing.
  if (!delete_app_data) return err(delete_app_data.error());
  if (c.intent->uninstall) start_uninstall_once(c.app, c.intent, *delete_app_data);
  return none();
}

CommandResult uninstall_retry(const CommandContext& c) {
  auto delete_app_data = bool_arg(c.args, "deleteAppData", "uninstall_retry");
  if (!delete_app_data) return err(delete_app_data.error());
  // A retry while the removal still runs would start a second one on the same machine.
  if (!c.intent->uninstall || c.intent->running.load()) return none();
  // The first removal left started set, and start_uninstall_once gives up when it finds it set.
  // Without this reset a retry would answer null and do nothing.
  c.intent->started.store(false);
  start_uninstall_once(c.app, c.intent, *delete_app_data);
  return none();
}

CommandResult get_diag_log(const CommandContext&) { return json(diag_log_snapshot()); }

// Answers whether the computer must restart before setup can go on.
CommandResult install_wsl_command(const CommandContext& c) {
  auto restart = install_wsl(c.app->emit, RunningInstaller{installer_exe_path(), c.app->args});
  if (!restart) return err(restart.error());
  return json(*restart);
}
CommandResult run_master_installer(const CommandContext& c) {
  return exclusive_run(c, [&] { return run_master_installer_body(c.app->emit); });
}
CommandResult reboot_now_command(const CommandContext&) { return answer(reboot_now()); }
CommandResult launch_app(const CommandContext&) { return answer(launch_app_body()); }

// The thirteen commands, in the order they are matched.
constexpr CommandRow kCommands[] = {
    {"setup_status", setup_status_command},
    {"stage1_ui_ready", stage1_ui_ready},
    {"stage1_begin", stage1_begin},
    {"run_stage1", run_stage1, true},
    {"resume_stage1", resume_stage1, true},
    {"retry_stage1", retry_stage1, true},
    {"install_wsl", install_wsl_command, true},
    {"run_master_installer", run_master_installer, true},
    {"reboot_now", reboot_now_command},
    {"launch_app", launch_app},
    {"uninstall_begin", uninstall_begin},
    {"uninstall_retry", uninstall_retry},
    {"get_diag_log", get_diag_log},
};

// Describes a value for the "invalid type" error of bool_arg. Text goes through dump(), which
// keeps the quotes, so yes is shown as string "yes".
std::string json_kind(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_number_integer() || v.is_number_unsigned()) return fmt::format("integer `{}`", v.dump());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return v.dump();
}

}  // namespace

// The span and the row pointers from the lookup refer to a table with static storage, so they stay
// valid for the whole process.
std::span<const CommandRow> installer_commands() { return kCommands; }

const CommandRow* find_installer_command(std::string_view name) {
  // The match is exact, including case; an unknown name gives null, which the caller has to check.
  for (const auto& row : kCommands)
    if (row.name == name) return &row;
  return nullptr;
}

Result<bool> bool_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
  const std::string k(key);
  if (!args.is_object() || !args.contains(k))
    return err(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                           command, key));
  // The key is known to be present by now, so at() cannot throw.
  const auto& v = args.at(k);
  if (!v.is_boolean())
    return err(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a boolean", key, command,
                           json_kind(v)));
  return v.get<bool>();
}

void run_installer_command(const CommandRow& row, std::shared_ptr<const InstallerApp> app,
                           std::shared_ptr<Stage1Intent> intent, nlohmann::json args, framework::Reply reply) {
  // The closure owns the arguments and shares ownership of app and intent, because a worker may
  // run it after this function has returned. The row itself is not captured, just its handler.
  auto run = [handler = row.handler, app, intent, args = std::move(args), reply] {
    // The context holds references into the closure's captures, so a handler must not keep it, or
    // anything that refers to it, beyond its own call.
    const CommandContext context{app, intent, args};
    auto result = handler(context);
    if (result) reply.ok(*result);
    else reply.error(result.error());
  };
  // A long command keeps the window responsive: it runs on a worker while the page's call stays pending.
  if (row.long_running) tasks::shared_pool().post(std::move(run));
  else run();
}

}  // namespace varnex::installer
