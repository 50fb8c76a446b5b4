/*
 * Runs the SSH settings commands by name through the dispatcher and checks the exact answers, the
 * log lines and what is left in the settings store, key store and agent bridge. Every test sets up
 * an SshWorld, which points the environment at a temporary folder, before it calls a command; the
 * command's effect is then read through the world's own application handle. The last test also
 * runs on a telemetry fixture and searches what was logged and exported for the passphrases it
 * used.
 */
#include "desktop/src/commands/ssh_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/scoped_env.h"
#include "common/testing/ssh_tools.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/services/project_gate.h"
#include "desktop/src/ssh/ssh_keystore.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/testing/otlp_export_fixture.h"

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::KeySpec;
using testing_support::run_tool;

// Takes the helper's defaults: the window "main" and a wait of 60 seconds, after which the test
// fails and the answer is a failure.
Answer call(const AppHandle& app, const std::string& name, json arguments) {
  return commands::testing::call_command(app, name, std::move(arguments));
}

// An SSH folder of the test's own, an empty key store and settings store, no agent bridge.
class SshWorld {
 public:
  // The members below are initialised before this body runs, so the environment already names the
  // temporary folder when the stores are reset.
  SshWorld() {
    std::filesystem::create_directories(ssh_dir());
    std::filesystem::create_directories(home.path() / "pipes");
    utils::reset_stores_for_testing();
  }
  // The bridge is stopped in the body because members go only afterwards: first the application
  // handle, then the environment variables, and the folder last.
  ~SshWorld() {
    ssh::stop_agent_bridge(*agent());
    utils::reset_stores_for_testing();
  }
  // The application's SSH agent side: its own key store and bridge.
  std::shared_ptr<ssh::SshAgent> agent() const { return ssh::ssh_agent(app); }
  std::filesystem::path ssh_dir() const { return home.path() / ".ssh"; }
  // Replaces the whole config file. The temporary stream closes at the end of the statement, so
  // the text is on disk before a following command reads it.
  void config(const std::string& text) const { std::ofstream(ssh_dir() / "config") << text; }
  // ssh-add run against the bridge's port through a Unix socket, as a container reaches it.
  testing_support::ToolRun list_through_bridge(std::uint16_t port) const {
    auto sock = home.path() / "container-agent.sock";
    // ssh-add reaches an agent through the socket named in SSH_AUTH_SOCK, not through TCP, so
    // socat joins the two. With "fork" it keeps listening after the first connection.
    testing_support::BackgroundTool socat(
        {"socat", "UNIX-LISTEN:" + sock.string() + ",fork", "TCP:127.0.0.1:" + std::to_string(port)});
    // socat creates the socket some time after it starts; ssh-add would fail if it ran earlier.
    EXPECT_TRUE(testing_support::wait_for_path(sock));
    return run_tool({"ssh-add", "-l"}, {{"SSH_AUTH_SOCK", sock.string()}});
  }

  // Must stay the first member: the environment members below call home.path() while they are
  // initialised, and members are initialised in declaration order.
  testing_support::TempDir home;
  testing_support::ScopedEnv ssh_home{"VARNEX_SSH_HOME", home.path().string()};
  testing_support::ScopedEnv config_path{"VARNEX_SSH_CONFIG_PATH", (home.path() / ".ssh" / "config").string()};
  testing_support::ScopedEnv pipes{"VARNEX_PIPE_DIR", (home.path() / "pipes").string()};
  testing_support::ScopedEnv lad{"LOCALAPPDATA", home.path().string()};
  AppHandle app;
};

TEST(SshSettingsCommands, ParseManualHostAnswersTheRecordOrTheMessage) {
  SshWorld w;
  // The outer spaces are dropped, "ana" before the @ becomes the user, and the brackets keep the
  // address's own colons apart from the one before port 2222. The name repeats the host, and the
  // port stays text.
  auto ok = call(w.app, "ssh_parse_manual_host", json{{"input", " ana@[fe80::1]:2222 "}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value.dump(), R"({"name":"fe80::1","hostname":"fe80::1","user":"ana","port":"2222"})");
  // What follows the colon is taken as the port and quoted back in the message as typed.
  auto bad = call(w.app, "ssh_parse_manual_host", json{{"input", "h:$(reboot)"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, json("Invalid port '$(reboot)'"));
}

TEST(SshSettingsCommands, GetSettingsBeforeAnySave) {
  SshWorld w;
  auto view = call(w.app, "ssh_get_settings", json::object());
  ASSERT_TRUE(view.ok) << view.value.dump();
  EXPECT_EQ(view.value["settings"].dump(), R"({"enabled":false,"allowedHosts":[],"slurmSshHosts":[]})");
  // No config file was written in this test, yet the path is answered: it tells where the file is
  // expected, not that it exists.
  EXPECT_EQ(view.value["pool"].dump(),
            R"({"configHosts":[],"configPath":)" + json((w.ssh_dir() / "config").string()).dump() + "}");
  EXPECT_EQ(view.value["agent"]["error"], "no_keys_found");
  EXPECT_EQ(view.value["agent"]["socket"], R"(\\.\pipe\openssh-ssh-agent)");
  EXPECT_EQ(view.value["bridge"].dump(), R"({"running":false,"port":null,"boundAddresses":[]})");
  EXPECT_EQ(view.value["projectOpen"], false);
  EXPECT_EQ(view.value["platform"], "Windows/WSL2");
  std::vector<std::string> keys;
  for (auto it = view.value.begin(); it != view.value.end(); ++it) keys.push_back(it.key());
  // These names are not in alphabetical order, which a plain nlohmann::json object would give, so
  // the comparison also proves that the answer keeps record order.
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "pool", "agent", "bridge", "projectOpen", "platform"}));
}

TEST(SshSettingsCommands, SaveNormalisesStoresAndBringsTheBridgeInLine) {
  SshWorld w;
  // Host a names j as its jump host but has no HostName; only j has one, so the completed entry
  // for j can be traced to this file.
  w.config("Host a\n  ProxyJump j\nHost j\n  HostName j.example\n");
  log::ScopedCapture capture;
  json settings = {{"enabled", true},
                   {"allowedHosts", json::array({{{"name", "a"}, {"hostname", "a"}, {"proxyJump", "j"}}})},
                   {"slurmSshHosts", json::array({"a", "a"})}};
  auto saved = call(w.app, "ssh_save_settings", json{{"settings", settings}, {"apply", true}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // One chosen host becomes two: a jumps through j, so j is added from the config file with
  // j.example and marked implicit. The doubled Slurm head shrinks to one. Apply was asked for, but
  // without an open project the answer is false.
  EXPECT_EQ(saved.value.dump(),
            R"({"settings":{"enabled":true,"allowedHosts":[{"name":"a","hostname":"a","proxyJump":"j"},)"
            R"({"name":"j","hostname":"j.example","implicit":true}],"slurmSshHosts":["a"]},"applied":false})");
  // The entry line shows the arguments as they came, with one host and a twice; the "saved" line
  // shows them after normalising.
  EXPECT_TRUE(capture.sink().contains(
      R"(Command [ssh_save_settings] called with params: enabled=true, hosts=1, slurm=["a", "a"], apply=true)"));
  EXPECT_TRUE(capture.sink().contains(R"([ssh_settings] saved: enabled=true hosts=["a", "j"] slurm=["a"])"));
  EXPECT_TRUE(capture.sink().contains("[ssh_settings] no project open; settings take effect on next project open"));
  // The bridge runs although no project is open: saving alone starts it, and apply concerns only
  // the containers.
  EXPECT_TRUE(ssh::agent_bridge_status(*w.agent()).running);
  EXPECT_EQ(ssh::load_ssh_settings(w.app).allowed_hosts.size(), 2u);

  // A Slurm head that is not chosen: refused, the stored settings stay as they were.
  settings["slurmSshHosts"] = json::array({"j"});
  // The chosen list still holds only a. That normalising would add j as a jump host is not enough
  // to make it a Slurm head.
  auto refused = call(w.app, "ssh_save_settings", json{{"settings", settings}, {"apply", false}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, json("Slurm head 'j' is not in the SSH allowlist; select it as an SSH host first"));
  EXPECT_EQ(ssh::load_ssh_settings(w.app).slurm_ssh_hosts, std::vector<std::string>{"a"});

  // A malformed settings argument never reaches the handler.
  auto malformed = call(w.app, "ssh_save_settings", json{{"settings", {{"allowedHosts", json::array({{{"name", "a"}}})}}},
                                                          {"apply", false}});
  EXPECT_FALSE(malformed.ok);
  EXPECT_EQ(malformed.value,
            json("invalid args `settings` for command `ssh_save_settings`: missing field `hostname`"));

  // Enabled without hosts behaves as disabled: the bridge stops, the key store empties.
  KeySpec spec{"ed25519"};
  testing_support::make_key(w.ssh_dir() / "id_ed25519", spec);
  // Fills the store directly, so that the empty store checked further down is the work of the
  // save.
  ssh::discover_key_files(w.agent()->keys());
  ASSERT_FALSE(ssh::key_store_entries(w.agent()->keys()).empty());
  // The two lists are left out altogether, which is accepted and read as no hosts.
  auto off = call(w.app, "ssh_save_settings",
                  json{{"settings", {{"enabled", true}}}, {"apply", true}});
  ASSERT_TRUE(off.ok) << off.value.dump();
  EXPECT_FALSE(ssh::agent_bridge_status(*w.agent()).running);
  EXPECT_TRUE(ssh::key_store_entries(w.agent()->keys()).empty());
}

// Each application holds its own keys and bridge: another application that switches forwarding off empties its
// own key store and stops its own bridge, and a key unlocked here stays unlocked and served.
TEST(SshSettingsCommands, EachApplicationKeepsItsOwnKeysAndBridge) {
  SshWorld w;
  testing_support::make_key(w.ssh_dir() / "id_ed25519", KeySpec{"ed25519", 0, "pw-Zt4", "", "mine@test"});
  const auto key_path = (w.ssh_dir() / "id_ed25519").string();
  ASSERT_TRUE(call(w.app, "ssh_list_keys", json::object()).ok);
  auto unlocked = call(w.app, "ssh_unlock_key", json{{"path", key_path}, {"passphrase", "pw-Zt4"}});
  ASSERT_TRUE(unlocked.ok) << unlocked.value.dump();
  // Started directly and not by a save, so the bridge's state here does not depend on stored
  // settings.
  ASSERT_TRUE(ssh::start_agent_bridge(*w.agent(), {}));

  // A second handle in the same process and environment: it sees the same SSH folder on disk but
  // has its own agent side.
  AppHandle other;
  auto off = call(other, "ssh_save_settings", json{{"settings", {{"enabled", false}}}, {"apply", false}});
  ASSERT_TRUE(off.ok) << off.value.dump();
  EXPECT_FALSE(ssh::agent_bridge_status(*ssh::ssh_agent(other)).running);
  EXPECT_TRUE(ssh::agent_bridge_status(*w.agent()).running);
  const auto here = ssh::key_store_entries(w.agent()->keys());
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].state, ssh::SshKeyState::Ready);
  // The same key file is found on disk, but it is locked here, because the passphrase was given
  // only to the first application.
  auto listed_there = call(other, "ssh_list_keys", json::object());
  ASSERT_TRUE(listed_there.ok);
  ASSERT_EQ(listed_there.value.size(), 1u);
  EXPECT_EQ(listed_there.value[0]["state"], "locked");
}

TEST(SshSettingsCommands, ApplyWithAnOpenProjectReportsApplied) {
  SshWorld w;
  auto info = std::make_shared<services::CurrentProjectInfo>();
  info->set("C:\\Work\\proj", "proj");
  // The command finds an open project through this registered object, so it has to be in place
  // before the save.
  w.app.state().manage(info);
  // No platform is registered here, so the restart itself only logs; the answer reports that it was started.
  auto saved = call(w.app, "ssh_save_settings", json{{"settings", json::object()}, {"apply", true}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value["applied"], true);
  // The project is still open, so only the missing request makes this false; "applied" needs both.
  auto not_asked = call(w.app, "ssh_save_settings", json{{"settings", json::object()}, {"apply", false}});
  EXPECT_EQ(not_asked.value["applied"], false);
}

}  // namespace
}  // namespace varnex::desktop::commands

namespace varnex::desktop::commands {
namespace {

using namespace ::varnex::telemetry;
using namespace ::varnex::telemetry::otlp_export;

// A passphrase-protected key unlocked through the command is then offered by the agent bridge; the passphrase,
// wrong or right, reaches no log line, no answer and nothing the hosted service received (telemetry included).
TEST_F(OtlpExportTest, UnlockedKeyIsListedByTheBridgeAndThePassphraseReachesNoSink) {
  // Two distinct, unusual texts, so a match in a log line or a request can hardly be a
  // coincidence.
  const std::string wrong = "wrong-Pq7xZ1-passphrase";
  const std::string right = "right-Kd93Lm-passphrase";
  // Telemetry is started before the first command, so that the lines logged by the commands are
  // exported too.
  init_all();
  commands::SshWorld w;
  log::ScopedCapture capture;
  testing_support::KeySpec spec{"ed25519", 0, right, "", "locked@test"};
  testing_support::make_key(w.ssh_dir() / "id_ed25519", spec);
  const auto key_path = (w.ssh_dir() / "id_ed25519").string();

  // Started while the key is still locked; the same running bridge is asked before and after the
  // unlock.
  auto port = ssh::start_agent_bridge(*w.agent(), {});
  ASSERT_TRUE(port) << port.error();
  auto listed = commands::call(w.app, "ssh_list_keys", json::object());
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["state"], "locked");
  // A locked key is known to the store but not offered: ssh-add reports an agent without
  // identities.
  EXPECT_NE(w.list_through_bridge(*port).output.find("no identities"), std::string::npos);

  // The wrong attempt comes first, which also shows that a failure does not keep the right
  // passphrase from working afterwards.
  auto refused = commands::call(w.app, "ssh_unlock_key", json{{"path", key_path}, {"passphrase", wrong}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, json("wrong passphrase"));
  auto unlocked = commands::call(w.app, "ssh_unlock_key", json{{"path", key_path}, {"passphrase", right}});
  ASSERT_TRUE(unlocked.ok) << unlocked.value.dump();
  EXPECT_EQ(unlocked.value["state"], "ready");
  // Same port and no restart, so the bridge picks up the unlocked key while running. ssh-add
  // prints the key's comment, which is the text searched for.
  auto through = w.list_through_bridge(*port);
  EXPECT_NE(through.output.find("locked@test"), std::string::npos) << through.output;
  EXPECT_TRUE(capture.sink().contains("Command [ssh_unlock_key] called with params: path="));

  // The exporters are shut down before the service's records are read, so that nothing is still
  // waiting to be sent.
  shutdown_otlp_logs();
  shutdown_otlp_metrics();
  shutdown_otlp_traces();
  auto logs = service_.get("otlp/logs");
  // Proves that the unlock command's log records did arrive; without this the search below could
  // pass on an empty export.
  EXPECT_FALSE(records_with(logs, "ssh_unlock_key").empty()) << logs.dump();
  for (const auto& secret : {wrong, right}) {
    for (const auto& line : capture.sink().messages()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(refused.value.dump().find(secret), std::string::npos);
    for (const auto& r : service_.get("requests")) {
      // The body is stored as base64, where a passphrase would not be recognisable, so it is
      // decoded for this search; the next check covers the request's other members.
      EXPECT_EQ(base64_decode(r["body"]).find(secret), std::string::npos) << r["path"];
      EXPECT_EQ(r.dump().find(secret), std::string::npos) << r["path"];
    }
  }
}

}  // namespace
}  // namespace varnex::desktop::commands
