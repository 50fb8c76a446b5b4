// The SSH settings as they are stored and passed around: which hosts the runtime's tools may reach through the
// user's SSH agent and which of them are Slurm head nodes, with their one JSON form, and the store key's
// reader and writer.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::ssh {

inline constexpr const char* kSshRuntimeLogTarget = "varnex_desktop_lib::services::ssh_runtime";
inline constexpr const char* kSshSettingsStoreKey = "ssh_settings";

// One SSH host; every value but `implicit` is text exactly as written (empty = not set).
struct SshHostSpec {
  std::string name;
  std::string hostname;
  std::string user;
  std::string port;
  std::string proxy_jump;
  std::string proxy_command;
  std::string forward_agent;
  std::string server_alive_interval;
  std::string server_alive_count_max;
  bool implicit = false;  // added because a chosen host's ProxyJump names it
  bool operator==(const SshHostSpec&) const = default;
};

struct SshSettings {
  bool enabled = false;
  std::vector<SshHostSpec> allowed_hosts;
  std::vector<std::string> slurm_ssh_hosts;
  bool operator==(const SshSettings&) const = default;
};

// Reading from a parsed JSON value: object form by exact camelCase names (unknown members skipped) or array
// form by position; strict types; the first error's text ("missing field `hostname`", "invalid type: ...").
Result<SshHostSpec> read_ssh_host_spec(const nlohmann::json& value);
Result<SshSettings> read_ssh_settings(const nlohmann::json& value);

// Object form in record order, empty texts and a false `implicit` left out.
nlohmann::ordered_json ssh_host_spec_json(const SshHostSpec& host);
nlohmann::ordered_json ssh_settings_json(const SshSettings& settings);
// Compact text for command results.
std::string ssh_settings_compact(const SshSettings& settings);
// The allowed-hosts file: `allowedHosts` alone, pretty-printed with two-space indentation.
std::string allowed_hosts_file_text(const SshSettings& settings);

// The stored settings; the defaults when the store cannot be read, the key is absent or the value is
// malformed (the first and last with a warning). Never fails.
SshSettings load_ssh_settings(const utils::AppHandle& app);
// Stores the settings under `ssh_settings` and saves the store file; the store's error text on failure.
Status save_ssh_settings(const utils::AppHandle& app, const SshSettings& settings);

}  // namespace varnex::desktop::ssh
