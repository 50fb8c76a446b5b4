// The installer's commands as the window's page calls them: one row per command, the one place a command is
// registered. The dispatcher compares a call's name with the rows in order; a long row runs off the window's
// thread while the call stays pending, a short one runs at once.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/reply.h"
#include "installer/src/commands/intent.h"
#include "installer/src/setup/progress.h"

namespace varnex::installer {

struct CommandContext {
  const std::shared_ptr<const InstallerApp>& app;
  const std::shared_ptr<Stage1Intent>& intent;
  const nlohmann::json& args;
};

// The answer (null for none) or the error text the call fails with.
using CommandResult = Result<nlohmann::ordered_json>;
using CommandHandler = CommandResult (*)(const CommandContext&);

struct CommandRow {
  std::string_view name;
  CommandHandler handler;
  bool long_running = false;
};

std::span<const CommandRow> installer_commands();
const CommandRow* find_installer_command(std::string_view name);

// Runs the row and answers the reply: on the calling thread, or for a long row on a worker thread.
void run_installer_command(const CommandRow& row, std::shared_ptr<const InstallerApp> app,
                           std::shared_ptr<Stage1Intent> intent, nlohmann::json args, framework::Reply reply);

// A required boolean argument; the errors are the bridge's argument errors.
Result<bool> bool_arg(const nlohmann::json& args, std::string_view key, std::string_view command);

}  // namespace varnex::installer
