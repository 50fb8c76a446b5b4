/*
 * Converts SSH settings between JSON and their structs and moves them in and out of the app's
 * store. Reading goes through two shared record readers, the settings reader calling the host
 * reader for each list element. Writing builds ordered JSON by hand, so a new member has to be
 * added on both sides under the same name. Loading turns failures into default settings, which are
 * disabled, while saving hands them back as a status.
 */
#include "desktop/src/ssh/ssh_settings_records.h"

#include "common/json/strict_json.h"
#include "common/log/log.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::ssh {
namespace {

using utils::AppHandle;

const json::RecordReader<SshHostSpec>& host_reader() {
  // The order of this list is also the array form's order: ["a","h"] fills name and hostname and
  // leaves the rest at their defaults. Inserting a member in the middle would shift the meaning of
  // the positions after it.
  static const auto r = json::record<SshHostSpec>(
      "SshHostSpec", json::required("name", &SshHostSpec::name), json::required("hostname", &SshHostSpec::hostname),
      json::defaulted("user", &SshHostSpec::user), json::defaulted("port", &SshHostSpec::port),
      json::defaulted("proxyJump", &SshHostSpec::proxy_jump),
      json::defaulted("proxyCommand", &SshHostSpec::proxy_command),
      json::defaulted("forwardAgent", &SshHostSpec::forward_agent),
      json::defaulted("serverAliveInterval", &SshHostSpec::server_alive_interval),
      json::defaulted("serverAliveCountMax", &SshHostSpec::server_alive_count_max),
      json::defaulted("implicit", &SshHostSpec::implicit));
  return r;
}

const json::RecordReader<SshSettings>& settings_reader() {
  // One host that cannot be read fails the whole settings value, since the sequence reader's error
  // becomes this member's error.
  static const auto r = json::record<SshSettings>(
      "SshSettings", json::defaulted("enabled", &SshSettings::enabled),
      json::defaulted<SshSettings, std::vector<SshHostSpec>>(
          "allowedHosts", &SshSettings::allowed_hosts,
          [](const json::Json& v) { return json::read_sequence<SshHostSpec>(v, &read_ssh_host_spec); }),
      json::defaulted("slurmSshHosts", &SshSettings::slurm_ssh_hosts));
  return r;
}

}  // namespace

Result<SshHostSpec> read_ssh_host_spec(const nlohmann::json& value) { return host_reader().read(value); }
Result<SshSettings> read_ssh_settings(const nlohmann::json& value) { return settings_reader().read(value); }

nlohmann::ordered_json ssh_host_spec_json(const SshHostSpec& h) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = h.name;
  o["hostname"] = h.hostname;
  // An omitted text reads back as empty, so leaving it out loses nothing. The name and hostname
  // are written even when empty because the reader requires them.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  put("user", h.user);
  put("port", h.port);
  put("proxyJump", h.proxy_jump);
  put("proxyCommand", h.proxy_command);
  put("forwardAgent", h.forward_agent);
  put("serverAliveInterval", h.server_alive_interval);
  put("serverAliveCountMax", h.server_alive_count_max);
  if (h.implicit) o["implicit"] = true;
  return o;
}

nlohmann::ordered_json ssh_settings_json(const SshSettings& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["enabled"] = s.enabled;
  o["allowedHosts"] = nlohmann::ordered_json::array();
  for (const auto& h : s.allowed_hosts) o["allowedHosts"].push_back(ssh_host_spec_json(h));
  o["slurmSshHosts"] = s.slurm_ssh_hosts;
  return o;
}

std::string ssh_settings_compact(const SshSettings& s) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  return ssh_settings_json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string allowed_hosts_file_text(const SshSettings& s) {
  try {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& h : s.allowed_hosts) a.push_back(ssh_host_spec_json(h));
    // This dump keeps the strict handler, so invalid UTF-8 in one host throws and the catch below
    // yields an empty list for all of them.
    return a.dump(2);
  } catch (const std::exception&) {
    return "[]";
  }
}

SshSettings load_ssh_settings(const AppHandle& app) {
  auto stored = utils::store_get(app, kSshSettingsStoreKey);
  if (!stored) {
    VLOG_WARN(kSshRuntimeLogTarget, "[SshRuntime] cannot read ssh_settings: {}", stored.error());
    return {};
  }
  // Success without a value means the key is absent, which is an ordinary state and is not logged.
  if (!stored.value()) return {};
  auto parsed = read_ssh_settings(*stored.value());
  if (!parsed) {
    VLOG_WARN(kSshRuntimeLogTarget, "[SshRuntime] ssh_settings in store.json is malformed ({}); treating as disabled",
              parsed.error());
    return {};
  }
  return std::move(parsed).value();
}

Status save_ssh_settings(const AppHandle& app, const SshSettings& settings) {
  nlohmann::json value;
  // Going through the compact text also replaces invalid UTF-8 before the value reaches the store.
  // On an exception the store is left untouched.
  try {
    // A plain JSON object keeps its members in ascending name order, as the store holds them.
    value = nlohmann::json::parse(ssh_settings_compact(settings));
  } catch (const std::exception& e) {
    return err(e.what());
  }
  return utils::store_set(app, kSshSettingsStoreKey, std::move(value));
}

}  // namespace varnex::desktop::ssh
