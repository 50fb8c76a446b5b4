// The SSH settings screen's commands: read the whole SSH picture, probe the agents, check a typed host, save
// (and apply) the settings, list the keys and unlock a passphrase-protected key, with the records they answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/commands/command_row.h"
#include "desktop/src/ssh/ssh_agent_bridge.h"
#include "desktop/src/ssh/ssh_settings_records.h"

namespace varnex::desktop::commands {

inline constexpr const char* kSshSettingsLogTarget = "varnex_desktop_lib::commands::ssh_settings";

struct SshConfigPool {
  std::vector<ssh::SshHostSpec> config_hosts;
  std::optional<std::string> config_path;
};

struct SshSettingsView {
  ssh::SshSettings settings;
  SshConfigPool pool;
  ssh::SshAgentStatus agent;
  ssh::SshBridgeStatus bridge;
  bool project_open = false;
  std::string platform;
};

struct SshSaveResult {
  ssh::SshSettings settings;
  bool applied = false;
};

// Every member written, in record order, null for an absent value.
void to_json(nlohmann::ordered_json& j, const SshConfigPool& p);
void to_json(nlohmann::ordered_json& j, const SshSettingsView& v);
void to_json(nlohmann::ordered_json& j, const SshSaveResult& r);

// The open project's folder, when CurrentProjectInfo is registered and holds one.
std::optional<std::string> open_project_folder(const utils::AppHandle& app);

SshSettingsView ssh_get_settings(const utils::AppHandle& app);
// Normalises against the config file's hosts, stores, then brings the bridge and key store in line and, when
// asked and a project is open, restarts the project's containers. Fails only before anything changed.
Result<SshSaveResult> ssh_save_settings(const utils::AppHandle& app, ssh::SshSettings settings, bool apply);

std::vector<CommandRow> ssh_settings_rows();

}  // namespace varnex::desktop::commands
