#include "desktop/src/commands/ssh_settings.h"

#include "common/log/log.h"
#include "common/ssh/secret_bytes.h"
#include "common/text/decode.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/services/project_gate.h"
#include "desktop/src/ssh/ssh_keystore.h"
#include "desktop/src/ssh/ssh_sync_host.h"
#include "desktop/src/local_runtime/mount_update_exclusive.h"
#include "desktop/src/ssh/ssh_config.h"

namespace varnex::desktop::commands {
namespace {

std::string list_notation(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += nlohmann::json(names[i]).dump();
  }
  return out + "]";
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SshConfigPool& p) {
  j = nlohmann::ordered_json::object();
  j["configHosts"] = nlohmann::ordered_json::array();
  for (const auto& h : p.config_hosts) j["configHosts"].push_back(utils::ssh_host_spec_json(h));
  j["configPath"] = p.config_path ? nlohmann::ordered_json(*p.config_path) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const SshSettingsView& v) {
  j = nlohmann::ordered_json::object();
  j["settings"] = utils::ssh_settings_json(v.settings);
  j["pool"] = v.pool;
  j["agent"] = v.agent;
  j["bridge"] = v.bridge;
  j["projectOpen"] = v.project_open;
  j["platform"] = v.platform;
}

void to_json(nlohmann::ordered_json& j, const SshSaveResult& r) {
  j = nlohmann::ordered_json::object();
  j["settings"] = utils::ssh_settings_json(r.settings);
  j["applied"] = r.applied;
}

std::optional<std::string> open_project_folder(const AppHandle& app) {
  auto info = app.state().try_get<utils::local_runtime::CurrentProjectInfo>();
  if (!info) return std::nullopt;
  return info->get().project_path;
}

SshSettingsView ssh_get_settings(const AppHandle& app) {
  SshSettingsView v;
  v.settings = utils::load_ssh_settings(app);
  v.pool.config_hosts = utils::read_config_hosts();
  v.pool.config_path = utils::ssh_config_path();
  if (v.pool.config_path) v.pool.config_path = text::decode_utf8_lossy(*v.pool.config_path);
  const auto agent = services::ssh_agent(app);
  v.agent = services::agent_status(*agent);
  v.bridge = services::agent_bridge_status(*agent);
  v.project_open = open_project_folder(app).has_value();
  auto shared = app.state().try_get<platform::SharedPlatform>();
  v.platform = shared && shared->platform ? shared->platform->name() : "Windows/WSL2";
  return v;
}

Result<SshSaveResult> ssh_save_settings(const AppHandle& app, utils::SshSettings submitted, bool apply) {
  auto pool = utils::read_config_hosts();
  auto normalized = utils::normalize_ssh_settings(std::move(submitted), pool);
  if (!normalized) return err(normalized.error());
  SshSaveResult result{std::move(normalized).value(), false};
  const auto& s = result.settings;
  if (auto stored = utils::save_ssh_settings(app, s); !stored) return err(stored.error());

  std::vector<std::string> names;
  for (const auto& h : s.allowed_hosts) names.push_back(h.name);
  VLOG_INFO(kSshSettingsLogTarget, "[ssh_settings] saved: enabled={} hosts={} slurm={}", s.enabled,
            list_notation(names), list_notation(s.slurm_ssh_hosts));
  // The gateway learns of the change on its own; the save neither waits for it nor depends on it.
  services::sync_ssh_hosts_from_env(s);

  const auto agent = services::ssh_agent(app);
  if (s.enabled && !s.allowed_hosts.empty()) {
    if (auto port = services::start_agent_bridge(*agent, {}); !port)
      VLOG_WARN(kSshSettingsLogTarget, "[ssh_settings] bridge start failed: {}", port.error());
    services::notify_locked_keys(app, services::discover_key_files(agent->keys()));
  } else {
    services::stop_agent_bridge(*agent);
    services::clear_key_store(agent->keys());
  }

  if (apply) {
    if (auto folder = open_project_folder(app)) {
      VLOG_INFO(kSshSettingsLogTarget, "[ssh_settings] applying: restarting orchestrator for project {}", *folder);
      utils::local_runtime::restart_runtime_for_project(app, *folder);
      result.applied = true;
    } else {
      VLOG_INFO(kSshSettingsLogTarget, "[ssh_settings] no project open; settings take effect on next project open");
    }
  }
  return result;
}

std::vector<CommandRow> ssh_settings_rows() {
  std::vector<CommandRow> rows;
  rows.push_back(command({"ssh_get_settings", Form::Async, kSshSettingsLogTarget}, args(arg::app()), logs(),
                         [](AppHandle app) -> Result<SshSettingsView> { return ssh_get_settings(app); }));
  rows.push_back(command({"ssh_save_settings", Form::Async, kSshSettingsLogTarget},
                         args(arg::record<utils::SshSettings>("settings", &utils::read_ssh_settings),
                              arg::boolean("apply"), arg::app()),
                         logs(derived<0>("enabled", [](const utils::SshSettings& s) { return s.enabled; }),
                              derived<0>("hosts", [](const utils::SshSettings& s) { return s.allowed_hosts.size(); }),
                              derived<0>("slurm", [](const utils::SshSettings& s) { return s.slurm_ssh_hosts; }),
                              show<1>("apply")),
                         [](utils::SshSettings settings, bool apply, AppHandle app) -> Result<SshSaveResult> {
                           return ssh_save_settings(app, std::move(settings), apply);
                         }));
  rows.push_back(command({"ssh_parse_manual_host", Form::Async, kSshSettingsLogTarget, Entry::Neither},
                         args(arg::text("input")), logs(), [](std::string input) -> Result<nlohmann::ordered_json> {
                           auto h = utils::parse_manual_host(input);
                           if (!h) return err(h.error());
                           return utils::ssh_host_spec_json(h.value());
                         }));
  // The passphrase decodes to a Secret, which the entry record can show only as a length; it is logged not at
  // all, and moves into wiped memory before the key store sees it.
  rows.push_back(command({"ssh_unlock_key", Form::Async, kSshSettingsLogTarget},
                         args(arg::path("path"), arg::secret_text("passphrase"), arg::app()), logs(show<0>("path")),
                         [](std::string path, Secret<std::string> passphrase,
                            AppHandle app) -> Result<services::SshKeyInfo> {
                           return services::unlock_key(services::ssh_agent(app)->keys(), path,
                                                       ssh::SecretText(std::move(passphrase.expose())));
                         }));
  rows.push_back(command({"ssh_list_keys", Form::Async, kSshSettingsLogTarget, Entry::Neither}, args(arg::app()),
                         logs(), [](AppHandle app) -> Result<std::vector<services::SshKeyInfo>> {
                           return services::discover_key_files(services::ssh_agent(app)->keys());
                         }));
  rows.push_back(command({"ssh_probe_agent", Form::Async, kSshSettingsLogTarget, Entry::Neither}, args(arg::app()),
                         logs(), [](AppHandle app) -> Result<services::SshAgentStatus> {
                           return services::agent_status(*services::ssh_agent(app));
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands
