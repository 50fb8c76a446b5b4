/*
 * Reads and saves the SSH settings and serves the page's key and agent commands. A save normalizes
 * the submitted settings against the hosts of the SSH config, stores them, and only then brings
 * the running parts into line: the gateway's hosts, the agent bridge, the key store and, on
 * request, the runtime of the open project. Once the settings are stored, trouble starting the
 * bridge no longer fails the save. The bridge and the key commands reach their state through the
 * app's SSH agent.
 */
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

using utils::AppHandle;

// Writes names as a log list, for example ["login", "gpu-1"], or [] when there are none. Dumping
// each as JSON escapes quotes and line breaks, so a name cannot split the log line.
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
  // Set before the loop so that an empty pool comes out as [] and not as null.
  j["configHosts"] = nlohmann::ordered_json::array();
  for (const auto& h : p.config_hosts) j["configHosts"].push_back(ssh::ssh_host_spec_json(h));
  // The key is present either way; without a path its value is null.
  j["configPath"] = p.config_path ? nlohmann::ordered_json(*p.config_path) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const SshSettingsView& v) {
  j = nlohmann::ordered_json::object();
  j["settings"] = ssh::ssh_settings_json(v.settings);
  // Goes through the pool's to_json above, so the field names of the pool are decided there.
  j["pool"] = v.pool;
  j["agent"] = v.agent;
  j["bridge"] = v.bridge;
  j["projectOpen"] = v.project_open;
  j["platform"] = v.platform;
}

void to_json(nlohmann::ordered_json& j, const SshSaveResult& r) {
  j = nlohmann::ordered_json::object();
  j["settings"] = ssh::ssh_settings_json(r.settings);
  j["applied"] = r.applied;
}

// No project state at all reads the same as no open project. The settings view and the apply step
// both ask here, so they judge "open" alike.
std::optional<std::string> open_project_folder(const AppHandle& app) {
  auto info = app.state().try_get<services::CurrentProjectInfo>();
  if (!info) return std::nullopt;
  return info->get().project_path;
}

SshSettingsView ssh_get_settings(const AppHandle& app) {
  SshSettingsView v;
  v.settings = ssh::load_ssh_settings(app);
  v.pool.config_hosts = ssh::read_config_hosts();
  v.pool.config_path = ssh::ssh_config_path();
  // The JSON library throws when it dumps text that is not valid UTF-8, so odd bytes in the path
  // are replaced first. The result is meant for showing and may differ from the path on disk.
  if (v.pool.config_path) v.pool.config_path = text::decode_utf8_lossy(*v.pool.config_path);
  const auto agent = ssh::ssh_agent(app);
  v.agent = ssh::agent_status(*agent);
  v.bridge = ssh::agent_bridge_status(*agent);
  v.project_open = open_project_folder(app).has_value();
  auto shared = app.state().try_get<platform::SharedPlatform>();
  // The fixed name is used both when no platform is registered and when the registered holder is
  // empty.
  v.platform = shared && shared->platform ? shared->platform->name() : "Windows/WSL2";
  return v;
}

Result<SshSaveResult> ssh_save_settings(const AppHandle& app, ssh::SshSettings submitted, bool apply) {
  // Read again at each save, so the submitted hosts are judged by the config as it is now and not
  // as the page last saw it.
  auto pool = ssh::read_config_hosts();
  auto normalized = ssh::normalize_ssh_settings(std::move(submitted), pool);
  if (!normalized) return err(normalized.error());
  // Holds the normalized settings, which can differ from what was submitted. The reference below
  // points into it, so storing, syncing and the answer all work from the same values.
  SshSaveResult result{std::move(normalized).value(), false};
  const auto& s = result.settings;
  // Stored before anything running is touched: if this fails, the gateway, the bridge and the keys
  // stay as they were.
  if (auto stored = ssh::save_ssh_settings(app, s); !stored) return err(stored.error());

  std::vector<std::string> names;
  for (const auto& h : s.allowed_hosts) names.push_back(h.name);
  VLOG_INFO(kSshSettingsLogTarget, "[ssh_settings] saved: enabled={} hosts={} slurm={}", s.enabled,
            list_notation(names), list_notation(s.slurm_ssh_hosts));
  // The gateway learns of the change on its own; the save neither waits for it nor depends on it.
  ssh::sync_ssh_hosts_from_env(s);

  const auto agent = ssh::ssh_agent(app);
  // Being enabled is not enough. With enabled=true and no allowed hosts the else branch runs, even
  // if Slurm hosts are listed.
  if (s.enabled && !s.allowed_hosts.empty()) {
    // A failed start is only logged; the settings stay saved, and the notice about locked keys
    // below still goes out.
    if (auto port = ssh::start_agent_bridge(*agent, {}); !port)
      VLOG_WARN(kSshSettingsLogTarget, "[ssh_settings] bridge start failed: {}", port.error());
    ssh::notify_locked_keys(app, ssh::discover_key_files(agent->keys()));
  } else {
    // The bridge is stopped before its keys are cleared. Emptying the store means that switching
    // SSH back on does not bring back keys unlocked earlier.
    ssh::stop_agent_bridge(*agent);
    ssh::clear_key_store(agent->keys());
  }

  if (apply) {
    // An answer with applied=false after apply=true tells the page that no project was open. The
    // settings are stored all the same.
    if (auto folder = open_project_folder(app)) {
      VLOG_INFO(kSshSettingsLogTarget, "[ssh_settings] applying: restarting orchestrator for project {}", *folder);
      local_runtime::restart_runtime_for_project(app, *folder);
      // Says that the restart was requested; the call's outcome is not looked at here.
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
  // The numbers in the log entries are argument positions: 0 is the settings, 1 is apply.
  // Reordering the arguments means changing these and the handler's parameters together. The entry
  // gives hosts as a count, so two allowed hosts show as 2.
  rows.push_back(command({"ssh_save_settings", Form::Async, kSshSettingsLogTarget},
                         args(arg::record<ssh::SshSettings>("settings", &ssh::read_ssh_settings),
                              arg::boolean("apply"), arg::app()),
                         logs(derived<0>("enabled", [](const ssh::SshSettings& s) { return s.enabled; }),
                              derived<0>("hosts", [](const ssh::SshSettings& s) { return s.allowed_hosts.size(); }),
                              derived<0>("slurm", [](const ssh::SshSettings& s) { return s.slurm_ssh_hosts; }),
                              show<1>("apply")),
                         [](ssh::SshSettings settings, bool apply, AppHandle app) -> Result<SshSaveResult> {
                           return ssh_save_settings(app, std::move(settings), apply);
                         }));
  rows.push_back(command({"ssh_parse_manual_host", Form::Async, kSshSettingsLogTarget, Entry::Neither}, args(arg::text("input")), logs(),
                         [](std::string input) -> Result<nlohmann::ordered_json> {
                           // Only parses the text and hands the host back. It is not stored until
                           // the page submits it in a save.
                           auto h = ssh::parse_manual_host(input);
                           if (!h) return err(h.error());
                           return ssh::ssh_host_spec_json(h.value());
                         }));
  // The passphrase decodes to a Secret, which the entry record can show only as a length; it is logged not at
  // all, and moves into wiped memory before the key store sees it.
  rows.push_back(command({"ssh_unlock_key", Form::Async, kSshSettingsLogTarget},
                         args(arg::path("path"), arg::secret_text("passphrase"), arg::app()), logs(show<0>("path")),
                         [](std::string path, Secret<std::string> passphrase,
                            AppHandle app) -> Result<ssh::SshKeyInfo> {
                           return ssh::unlock_key(ssh::ssh_agent(app)->keys(), path,
                                                       varnex::ssh::SecretText(std::move(passphrase.expose())));
                         }));
  rows.push_back(command({"ssh_list_keys", Form::Async, kSshSettingsLogTarget, Entry::Neither}, args(arg::app()), logs(),
                         [](AppHandle app) -> Result<std::vector<ssh::SshKeyInfo>> {
                           return ssh::discover_key_files(ssh::ssh_agent(app)->keys());
                         }));
  rows.push_back(command({"ssh_probe_agent", Form::Async, kSshSettingsLogTarget, Entry::Neither}, args(arg::app()), logs(),
                         [](AppHandle app) -> Result<ssh::SshAgentStatus> {
                           // The same status that the settings view carries, obtained without
                           // loading the settings or reading the SSH config.
                           return ssh::agent_status(*ssh::ssh_agent(app));
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands
