#include "desktop/src/ssh/ssh_runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/log/log.h"
#include "common/testing/scoped_env.h"
#include "common/testing/ssh_tools.h"
#include "desktop/src/ssh/testing/ssh_settings_cases.h"
#include "desktop/src/platform/testing/quiet_platform.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/ssh/ssh_agent_bridge.h"
#include "desktop/src/ssh/ssh_keystore.h"
#include "desktop/src/ssh/ssh_settings_records.h"
#include "desktop/src/utils/store.h"
#include "desktop/src/utils/testing/recording_webview.h"

namespace varnex::desktop::ssh {
namespace {

using utils::AppHandle;
using testing::ssh_settings_for;

using platform::HostCandidate;
using wsl::PlatformError;
using wsl::PlatformResult;
using wsl::PlatformStatus;

// The distribution side, scripted: the candidates it offers, how each probe ends, whether the file can be
// written; every call it gets is recorded.
class ScriptedVm : public platform::testing::QuietPlatform {
 public:
  std::vector<HostCandidate> candidates;
  std::map<std::string, PlatformResult<bool>> probes;  // by host; a host not named is unreachable
  std::optional<PlatformError> write_error;

  mutable std::mutex mutex;
  mutable std::vector<std::string> calls;  // "probe HOST:PORT", "write DIR", "remove PATH"
  mutable std::string written;

  std::vector<HostCandidate> host_address_from_vm() const override { return candidates; }
  PlatformResult<bool> probe_tcp_from_vm(const std::string& host, std::uint16_t port) const override {
    record(fmt::format("probe {}:{}", host, port));
    auto it = probes.find(host);
    return it == probes.end() ? PlatformResult<bool>(false) : it->second;
  }
  PlatformStatus write_allowed_hosts(const std::string& folder, std::string_view content) const override {
    record("write " + folder);
    if (write_error) return *write_error;
    std::lock_guard lock(mutex);
    written = std::string(content);
    return {};
  }
  PlatformStatus remove_vm_path(const std::string& path) const override {
    record("remove " + path);
    return {};
  }
  std::vector<std::string> recorded() const {
    std::lock_guard lock(mutex);
    return calls;
  }

 private:
  void record(std::string call) const {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

const HostCandidate kNat{"10.255.255.1", "10.255.255.1", "wsl-nat-gateway"};  // not an address of this machine
const HostCandidate kLoopback{"127.0.0.1", std::nullopt, "wsl-mirrored-loopback"};

// A data folder, SSH folder and agent pipe folder of the test's own; no .env (so the host sync only logs that it
// skips), no bridge and an empty key store before and after; the application handle stored as start-up does.
class PrepareSshForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.path() / ".ssh");
    std::filesystem::create_directories(home_.path() / "pipes");
    utils::reset_stores_for_testing();
    services::reset_image_service_app_handle_for_tests();
    services::init_app_handle(rec_.app);
  }
  void TearDown() override {
    stop_agent_bridge(*agent_);
    services::reset_image_service_app_handle_for_tests();
    utils::reset_stores_for_testing();
  }
  void store(const SshSettings& s) { ASSERT_TRUE(save_ssh_settings(rec_.app, s).ok()); }
  std::filesystem::path key(const std::string& name) const { return home_.path() / ".ssh" / name; }

  // The caller's map, with values the runtime environment file may carry for the three variables.
  static utils::EnvMap compose_env() {
    return {{"WORKSPACE_HOST_PATH", "/mnt/c/Work/Demo"},
            {"SSH_AGENT_ENDPOINT", "10.0.0.9:1"},
            {"SSH_ALLOWED_HOSTS_PATH", "/stale"},
            {"VARNEX_SSH_DIR", "/stale"}};
  }
  static void expect_off(const utils::EnvMap& env) {
    EXPECT_EQ(env.at("SSH_AGENT_ENDPOINT"), "");
    EXPECT_EQ(env.at("SSH_ALLOWED_HOSTS_PATH"), "");
    EXPECT_EQ(env.at("VARNEX_SSH_DIR"), "");
    EXPECT_EQ(env.at("WORKSPACE_HOST_PATH"), "/mnt/c/Work/Demo");
    EXPECT_EQ(env.size(), 4u);
  }

  testing_support::TempDir home_;
  testing_support::ScopedEnv ssh_home_{"VARNEX_SSH_HOME", home_.path().string()};
  testing_support::ScopedEnv config_{"VARNEX_SSH_CONFIG_PATH", (home_.path() / ".ssh" / "config").string()};
  testing_support::ScopedEnv pipes_{"VARNEX_PIPE_DIR", (home_.path() / "pipes").string()};
  testing_support::ScopedEnv lad_{"LOCALAPPDATA", home_.path().string()};
  utils::testing::RecordingApp rec_;
  // The application's SSH agent side: its own key store and bridge.
  std::shared_ptr<SshAgent> agent_ = ssh_agent(rec_.app);
  log::ScopedCapture cap_;
};

TEST(HostCandidates, RenderingAndExtraBridgeAddresses) {
  EXPECT_EQ(host_candidate_text(kNat),
            R"(HostCandidate { vm_side_host: "10.255.255.1", host_bind_ip: Some(10.255.255.1), label: "wsl-nat-gateway" })");
  EXPECT_EQ(host_candidate_text(kLoopback),
            R"(HostCandidate { vm_side_host: "127.0.0.1", host_bind_ip: None, label: "wsl-mirrored-loopback" })");
  const std::vector<HostCandidate> candidates = {
      {"172.20.0.1", "172.20.0.1", "wsl-nat-gateway"}, {"127.0.0.1", "127.0.0.1", "x"}, {"127.9.0.1", "127.9.0.1", "x"},
      {"::1", "::1", "x"},   {"fe80::1", "fe80::1", "x"},  kLoopback,
      {"10.1.1.1", "10.1.1.1", "x"}};
  EXPECT_EQ(extra_bridge_addresses(candidates), (std::vector<std::string>{"172.20.0.1", "fe80::1", "10.1.1.1"}));
}

TEST_F(PrepareSshForwarding, WithoutTheApplicationHandleOnlyTheVariablesAreEmptied) {
  services::reset_image_service_app_handle_for_tests();
  store(ssh_settings_for(true, {"lab"}));
  ASSERT_TRUE(start_agent_bridge(*agent_, {}).ok());
  ScriptedVm vm;
  vm.candidates = {kLoopback};
  vm.probes = {{"127.0.0.1", true}};
  auto env = compose_env();
  prepare_ssh_forwarding(vm, env);
  expect_off(env);
  EXPECT_TRUE(vm.recorded().empty());
  EXPECT_TRUE(agent_bridge_status(*agent_).running);
  EXPECT_TRUE(cap_.sink().contains("[SshRuntime] no AppHandle yet; SSH forwarding disabled for this compose-up"));
  EXPECT_FALSE(cap_.sink().contains("[SshSyncHost]"));
}

// Disabled, or enabled without an allowed host (Slurm heads do not count): the bridge stops, the key store is
// emptied and the SSH folder removed from the distribution.
TEST_F(PrepareSshForwarding, NotWantedSwitchesEverythingOff) {
  struct Case {
    const char* what;
    SshSettings settings;
    const char* line;
  } cases[] = {
      {"disabled with hosts", ssh_settings_for(false, {"lab", "hpc"}),
       "[SshRuntime] SSH forwarding disabled (enabled=false hosts=2)"},
      {"enabled without hosts", ssh_settings_for(true, {}, {"hpc"}),
       "[SshRuntime] SSH forwarding disabled (enabled=true hosts=0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.settings);
    ASSERT_TRUE(start_agent_bridge(*agent_, {}).ok());
    testing_support::make_key(key("id_ed25519"), {"ed25519"});
    ASSERT_EQ(discover_key_files(agent_->keys()).size(), 1u);
    ScriptedVm vm;
    vm.candidates = {kLoopback};
    vm.probes = {{"127.0.0.1", true}};
    auto env = compose_env();
    prepare_ssh_forwarding(vm, env);
    expect_off(env);
    EXPECT_EQ(vm.recorded(), std::vector<std::string>{"remove /root/varnex-ssh"});
    EXPECT_FALSE(agent_bridge_status(*agent_).running);
    EXPECT_TRUE(key_store_entries(agent_->keys()).empty());
    EXPECT_TRUE(cap_.sink().contains(c.line));
    EXPECT_TRUE(cap_.sink().contains("[SshSyncHost] no gateway identity in .env yet; skipping sync"));
    std::filesystem::remove(key("id_ed25519"));
  }
}

TEST_F(PrepareSshForwarding, WiresTheFirstReachableCandidateAndWritesTheAllowedHosts) {
  auto s = ssh_settings_for(true, {"lab", "hpc"}, {"hpc"});
  s.allowed_hosts[1].proxy_jump = "lab";
  store(s);
  ScriptedVm vm;
  vm.candidates = {kNat, kLoopback};
  vm.probes = {{"10.255.255.1", false}, {"127.0.0.1", true}};
  auto env = compose_env();
  prepare_ssh_forwarding(vm, env);

  const auto bridge = agent_bridge_status(*agent_);
  ASSERT_TRUE(bridge.running);
  const std::string port = std::to_string(*bridge.port);
  EXPECT_EQ(env.at("SSH_AGENT_ENDPOINT"), "127.0.0.1:" + port);
  EXPECT_EQ(env.at("SSH_ALLOWED_HOSTS_PATH"), "/root/varnex-ssh/allowed_hosts.json");
  EXPECT_EQ(env.at("VARNEX_SSH_DIR"), "/root/varnex-ssh");
  EXPECT_EQ(env.at("WORKSPACE_HOST_PATH"), "/mnt/c/Work/Demo");
  EXPECT_EQ(vm.recorded(), (std::vector<std::string>{"probe 10.255.255.1:" + port, "probe 127.0.0.1:" + port,
                                                     "write /root/varnex-ssh"}));
  EXPECT_EQ(vm.written, allowed_hosts_file_text(s));
  EXPECT_NE(vm.written.find("\"proxyJump\": \"lab\""), std::string::npos);
  // The gateway's address is not one of this machine's: the bridge says so and the probe decides.
  EXPECT_TRUE(cap_.sink().contains("[SshAgentBridge] could not bind 10.255.255.1:" + port));
  EXPECT_TRUE(cap_.sink().contains("[SshRuntime] bridge port=" + port + "; VM-side host candidates=[" +
                                   host_candidate_text(kNat) + ", " + host_candidate_text(kLoopback) + "]"));
  EXPECT_TRUE(cap_.sink().contains("[SshRuntime] VM cannot reach 10.255.255.1:" + port + " (wsl-nat-gateway); trying next"));
  EXPECT_TRUE(cap_.sink().contains("[SshRuntime] VM can reach bridge at 127.0.0.1:" + port + " (wsl-mirrored-loopback)"));
  EXPECT_TRUE(cap_.sink().contains("[SshRuntime] SSH forwarding enabled: endpoint=127.0.0.1:" + port +
                                   " hosts=2 slurm_heads=[\"hpc\"] dir=/root/varnex-ssh agent=Builtin identities=0 "
                                   "os_agent(reachable=false keys=0) key_files=0 status=no_keys_found"));

  // The gateway's candidate wins when it answers, even where loopback would too; nothing more is probed.
  ScriptedVm nat;
  nat.candidates = {kNat, kLoopback};
  nat.probes = {{"10.255.255.1", true}, {"127.0.0.1", true}};
  env = compose_env();
  prepare_ssh_forwarding(nat, env);
  EXPECT_EQ(env.at("SSH_AGENT_ENDPOINT"), "10.255.255.1:" + port);
  EXPECT_EQ(nat.recorded(), (std::vector<std::string>{"probe 10.255.255.1:" + port, "write /root/varnex-ssh"}));
}

// A wiring that cannot finish leaves forwarding off for this start, keeps the bridge and leaves the SSH folder
// as it was.
TEST_F(PrepareSshForwarding, AFailedWiringLeavesForwardingOffAndTheBridgeRunning) {
  store(ssh_settings_for(true, {"lab"}));
  ScriptedVm unreachable;
  unreachable.candidates = {kNat, kLoopback};
  unreachable.probes = {{"10.255.255.1", PlatformError::vm("wsl.exe failed")}, {"127.0.0.1", false}};
  auto env = compose_env();
  prepare_ssh_forwarding(unreachable, env);
  expect_off(env);
  ASSERT_TRUE(agent_bridge_status(*agent_).running);
  const std::string port = std::to_string(*agent_bridge_status(*agent_).port);
  EXPECT_EQ(unreachable.recorded(),
            (std::vector<std::string>{"probe 10.255.255.1:" + port, "probe 127.0.0.1:" + port}));
  EXPECT_TRUE(cap_.sink().contains("[SshRuntime] probe 10.255.255.1:" + port +
                                   " (wsl-nat-gateway) failed: VM error: wsl.exe failed"));
  EXPECT_TRUE(cap_.sink().contains(
      "[SshRuntime] SSH forwarding requested but could not be wired: no host address reachable from the VM on port " +
      port + " (tried [\"10.255.255.1\", \"127.0.0.1\"]); check the firewall / WSL networking mode"));

  ScriptedVm unwritable;
  unwritable.candidates = {kLoopback};
  unwritable.probes = {{"127.0.0.1", true}};
  unwritable.write_error = PlatformError::command_failed("mkdir: cannot create directory", 1);
  env = compose_env();
  prepare_ssh_forwarding(unwritable, env);
  expect_off(env);
  EXPECT_TRUE(agent_bridge_status(*agent_).running);
  EXPECT_TRUE(cap_.sink().contains("[SshRuntime] SSH forwarding requested but could not be wired: write "
                                   "/root/varnex-ssh/allowed_hosts.json: " +
                                   unwritable.write_error->display()));
}

// Every successful wiring announces the locked keys again, in key-list order, and the log shows why the agent
// cannot sign yet.
TEST_F(PrepareSshForwarding, LockedKeysAreAnnouncedOnEveryWiring) {
  testing_support::make_key(key("id_ecdsa"), {"ecdsa", 0, "pw", "", "second@test"});
  testing_support::make_key(key("id_ed25519"), {"ed25519", 0, "pw", "", "first@test"});
  store(ssh_settings_for(true, {"lab"}));
  ScriptedVm vm;
  vm.candidates = {kLoopback};
  vm.probes = {{"127.0.0.1", true}};
  for (int start = 1; start <= 2; ++start) {
    auto env = compose_env();
    prepare_ssh_forwarding(vm, env);
    EXPECT_FALSE(env.at("SSH_AGENT_ENDPOINT").empty());
    auto sent = rec_.webview->payloads_of("ssh-passphrase-needed");
    ASSERT_EQ(sent.size(), 2u * start);
    // The key list is in path order.
    EXPECT_EQ(sent[2 * start - 2]["path"], key("id_ecdsa").string());
    EXPECT_EQ(sent[2 * start - 1]["path"], key("id_ed25519").string());
  }
  EXPECT_TRUE(cap_.sink().contains("key_files=2 status=keys_locked"));
}

}  // namespace
}  // namespace varnex::desktop::ssh
