// SSH forwarding and project creation against the real thing: the wsl.exe stand-in with `varnex-vm`, dockerd and
// Debian's docker-compose in it, the busybox test images in a local registry, a real ssh-agent behind the OS agent
// pipe and the hosted-service stand-in as service and gateway. Slow: labelled `runtime`. Needs root, docker.io,
// docker-compose, docker-registry, busybox-static, openssh-client and node.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/docker/docker_client.h"
#include "common/http/http_client.h"
#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "common/testing/service_process.h"
#include "common/testing/ssh_tools.h"
#include "desktop/src/commands/project_creation.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/services/inspect_loop.h"
#include "desktop/src/services/project_gate.h"
#include "desktop/src/ssh/ssh_agent_bridge.h"
#include "desktop/src/ssh/ssh_keystore.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/local_runtime/mount_update.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"
#include "desktop/src/local_runtime/workspace_mount.h"
#include "common/app_folders/paths.h"
#include "desktop/src/ssh/ssh_settings_records.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/otlp.h"

namespace varnex::desktop::local_runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kForwardingToken = "ct-forwarding-5d2a91-secret";

class SshForwardingRuntimeTest : public windows::testing::EngineRuntimeFixture {
 protected:
  void SetUp() override {
    EngineRuntimeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"/usr/bin/ssh-agent", "/usr/bin/ssh-add", "/usr/bin/ssh-keygen"})
      ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is missing: apt-get install openssh-client";
    fs::create_directories(base_ / "ssh-home" / ".ssh");
    set("VARNEX_SSH_HOME", (base_ / "ssh-home").string());
    set("VARNEX_SSH_CONFIG_PATH", (base_ / "ssh-home" / ".ssh" / "config").string());
    // A short folder of its own: a Unix socket's path must fit in 108 bytes.
    pipes_.emplace();
    set("VARNEX_PIPE_DIR", pipes_->path().string());
    utils::reset_stores_for_testing();
    services::reset_image_service_app_handle_for_tests();
    services::init_app_handle(rec_.app);
    service_ = std::make_unique<testing_support::ServiceProcess>();
  }
  void TearDown() override {
    if (service_) {
      EXPECT_TRUE(services::stop_inspect_loop(runtime()));
      ssh::stop_agent_bridge(*ssh::ssh_agent(rec_.app));
      services::reset_image_service_app_handle_for_tests();
      utils::reset_stores_for_testing();
    }
    agent_.reset();
    service_.reset();
    pipes_.reset();
    EngineRuntimeFixture::TearDown();
  }

  std::string gateway() const { return service_->url("/gateway/us-east1"); }

  void write_env() {
    const utils::EnvEntries entries = {{"GATEWAY_URL", gateway()},
                                {"CONNECTION_TOKEN", kForwardingToken},
                                {"MACHINE_ID", "machine-ssh-test"},
                                {"ORCHESTRATOR_IMAGE", registry_ + "/varnex/orchestrator:test"},
                                {"IMAGE_REGISTRY", registry_},
                                {"VARNEX_LOCAL_RUNTIME_IMAGE", "varnex/sandbox:test"},
                                // What an earlier run may have left: always replaced by the wiring.
                                {"SSH_AGENT_ENDPOINT", "10.9.9.9:1"}};
    ASSERT_TRUE(utils::write_env_file(app_folders::path_join(app_folders::app_data_dir(), ".env"), entries).ok());
  }

  std::string project_folder(const std::string& leaf) {
    fs::create_directories(base_ / "drive-c" / "Users" / "ana" / leaf);
    return "C:\\Users\\ana\\" + leaf;
  }

  void run_mount_update(const std::string& folder) {
    rec_.webview->clear();
    auto permit = services::OPEN_PROJECT_SEMAPHORE.try_acquire();
    ASSERT_TRUE(permit.has_value());
    mount_update_task(rec_.app, platform::kPlatformName, folder, local_runtime::make_wsl_platform(rec_.runtime),
                      std::move(*permit));
    ASSERT_EQ(rec_.webview->count("update-mount-done"), 1u)
        << "errors: " << rec_.webview->last_payload("update-mount-error").value_or(json()).dump();
  }

  // What `script` prints inside the running container `name` (sh -c).
  std::string exec_sh(const std::string& name, const std::string& script) {
    return exec_in_container(name, {"sh", "-c", script});
  }

  // The identities answer of the agent behind SSH_AGENT_ENDPOINT, asked from inside the orchestrator container.
  // The test image holds no ssh-add, so the request (length 1, type 11) goes through busybox nc and the answer
  // comes back as hex.
  std::string identities_answer_from_orchestrator() {
    const std::string hex = exec_sh(
        "orchestrator",
        "(printf '\\000\\000\\000\\001\\013'; sleep 2) | timeout 6 nc \"${SSH_AGENT_ENDPOINT%:*}\" "
        "\"${SSH_AGENT_ENDPOINT##*:}\" | xxd -p");
    std::string bytes;
    std::string digits;
    for (char ch : hex)
      if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
      bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return bytes;
  }

  bool vm_path_exists(const std::string& path) {
    return platform::WslPlatform(rec_.runtime).exec_in_runtime({}, "test", {"-e", path}).ok();
  }

  void expect_token_never_logged() {
    for (const auto& r : cap_.sink().records())
      EXPECT_EQ(r.message.find(kForwardingToken), std::string::npos) << r.target << ": " << r.message;
  }

  std::unique_ptr<testing_support::ServiceProcess> service_;
  std::unique_ptr<testing_support::SshAgentProcess> agent_;
  std::optional<testing_support::TempDir> pipes_;
};

// Forwarding on with a key in the user's agent: the orchestrator reaches the agent through the bridge and reads the
// allowed hosts, whose hostile names ran nothing in the distribution; the gateway holds the names. Then forwarding
// off: the variables are empty, the SSH folder is gone, the gateway's row is cleared, and compose still comes up.
TEST_F(SshForwardingRuntimeTest, TheOrchestratorReachesTheUsersAgentWhileForwardingIsOn) {
  write_env();
  agent_ = std::make_unique<testing_support::SshAgentProcess>(pipes_->path() / "openssh-ssh-agent");
  const fs::path key = base_ / "agent-keys" / "id_ed25519";
  fs::create_directories(key.parent_path());
  testing_support::make_key(key, {"ed25519", 0, "", "", "forwarded@varnex-test"});
  auto added = agent_->add({key.string()});
  ASSERT_EQ(added.exit_code, 0) << added.output;

  ssh::SshSettings on;
  on.enabled = true;
  on.allowed_hosts = {{"lab", "lab.example.org", "ana", "2222"},
                      {"x'; touch /root/pwned-quote; echo '", "h1"},
                      {"$(touch /root/pwned-subst)", "h2"}};
  on.slurm_ssh_hosts = {"lab"};
  ASSERT_TRUE(ssh::save_ssh_settings(rec_.app, on).ok());
  const std::string folder = project_folder("forwarded");
  run_mount_update(folder);

  const auto bridge = ssh::agent_bridge_status(*ssh::ssh_agent(rec_.app));
  ASSERT_TRUE(bridge.running);
  const std::string endpoint = exec_sh("orchestrator", "printf '%s' \"$SSH_AGENT_ENDPOINT\"");
  EXPECT_EQ(endpoint, fmt::format("127.0.0.1:{}", *bridge.port));
  EXPECT_EQ(exec_sh("orchestrator", "printf '%s|%s' \"$SSH_ALLOWED_HOSTS_PATH\" \"$VARNEX_SSH_DIR\""),
            "/root/varnex-ssh/allowed_hosts.json|/root/varnex-ssh");

  // The answer lists one identity, the key in the user's agent, with its comment.
  const std::string answer = identities_answer_from_orchestrator();
  ASSERT_GE(answer.size(), 9u) << "no agent answer from inside the container";
  EXPECT_EQ(static_cast<unsigned char>(answer[4]), 12) << "not an identities answer";
  EXPECT_EQ(answer.substr(5, 4), std::string("\0\0\0\1", 4)) << "not exactly one identity";
  EXPECT_NE(answer.find("forwarded@varnex-test"), std::string::npos);

  // The allowed hosts as written, read where the variable points, inside the container.
  EXPECT_EQ(exec_sh("orchestrator", "cat \"$SSH_ALLOWED_HOSTS_PATH\""), ssh::allowed_hosts_file_text(on));
  EXPECT_EQ(exec_sh("orchestrator", "stat -c '%a' /root/varnex-ssh /root/varnex-ssh/allowed_hosts.json"), "700\n600\n");
  for (const char* planted : {"/root/pwned-quote", "/root/pwned-subst"}) EXPECT_FALSE(vm_path_exists(planted)) << planted;
  EXPECT_TRUE(cap_.sink().contains("[SshRuntime] SSH forwarding enabled: endpoint=" + endpoint +
                                   " hosts=3 slurm_heads=[\"lab\"] dir=/root/varnex-ssh agent=Os identities=1 "
                                   "os_agent(reachable=true keys=1) key_files=0 status=ok"));

  // The gateway holds the host names, sent with the runtime's token.
  ASSERT_TRUE(testing_support::eventually([&] { return service_->get("sync-host")["rows"].size() == 1; }, 20s));
  const auto row = service_->get("sync-host")["rows"][0];
  EXPECT_EQ(row["hostNames"], json({"lab", "x'; touch /root/pwned-quote; echo '", "$(touch /root/pwned-subst)"}));
  EXPECT_EQ(row["slurmSshHostNames"], json({"lab"}));
  EXPECT_EQ(row["token"], kForwardingToken);
  EXPECT_EQ(service_->get("sync-host")["calls"][0]["method"], "POST");

  // Forwarding off.
  ASSERT_TRUE(ssh::save_ssh_settings(rec_.app, ssh::SshSettings{}).ok());
  run_mount_update(folder);
  EXPECT_EQ(exec_sh("orchestrator", "printf '[%s|%s|%s]' \"$SSH_AGENT_ENDPOINT\" \"$SSH_ALLOWED_HOSTS_PATH\" "
                                    "\"$VARNEX_SSH_DIR\""),
            "[||]");
  EXPECT_EQ(exec_sh("orchestrator", "test -e /root/varnex-ssh && echo present || echo absent"), "absent\n");
  EXPECT_FALSE(vm_path_exists("/root/varnex-ssh"));
  EXPECT_FALSE(ssh::agent_bridge_status(*ssh::ssh_agent(rec_.app)).running);
  EXPECT_TRUE(cap_.sink().contains("[SshRuntime] SSH forwarding disabled (enabled=false hosts=0)"));
  ASSERT_TRUE(testing_support::eventually([&] { return service_->get("sync-host")["rows"].empty(); }, 20s));
  const auto calls = service_->get("sync-host")["calls"];
  EXPECT_EQ(calls.back()["method"], "DELETE");
  EXPECT_EQ(calls.back()["authorization"], std::string("Bearer ") + kForwardingToken);
  expect_token_never_logged();
}

// A gateway that refuses the sync changes nothing for the compose start: the failure is only logged.
TEST_F(SshForwardingRuntimeTest, AFailingHostSyncIsOnlyLogged) {
  write_env();
  service_->script({{"method", "POST"}, {"path", "/gateway/us-east1/install/sync-host"}, {"status", 401},
                    {"json", {{"detail", "Not authenticated"}}}});
  ssh::SshSettings on;
  on.enabled = true;
  on.allowed_hosts = {{"lab", "lab.example.org"}};
  ASSERT_TRUE(ssh::save_ssh_settings(rec_.app, on).ok());
  run_mount_update(project_folder("refused"));
  EXPECT_EQ(rec_.webview->count("update-mount-error"), 0u);
  EXPECT_FALSE(exec_sh("orchestrator", "printf '%s' \"$SSH_AGENT_ENDPOINT\"").empty());
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        return cap_.sink().contains(
            "[SshSyncHost] sync did not complete: gateway returned 401 Unauthorized (non-retryable)");
      },
      20s));
}

// Creating a project registers it with the service and re-creates the containers on its folder.
TEST_F(SshForwardingRuntimeTest, ACreatedProjectIsRegisteredAndMounted) {
  write_env();
  rec_.app.state().manage(std::make_shared<platform::SharedPlatform>(
      platform::SharedPlatform{local_runtime::make_wsl_platform(rec_.runtime)}));
  auto users = std::make_shared<commands::UserInfoState>();
  rec_.app.state().manage(users);
  auto signed_in = http::send({"POST", service_->url("/auth/desktop/session"), {{"Content-Type", "application/json"}},
                               R"({"email":"ana@example.com"})"});
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  ASSERT_TRUE(commands::store_user_info(rec_.app, *users,
                                        commands::UserInfo{json::parse(signed_in.body)["token"], "ana@example.com",
                                                           "u-1", {}, {}, {}})
                  .ok());
  const std::string folder = project_folder("created");
  std::ofstream(base_ / "drive-c" / "Users" / "ana" / "created" / "notes.txt") << "made before the project\n";

  auto created = commands::create_project_with_details(rec_.app, folder, "Created", "from the runtime test",
                                                       {service_->url(), 10s});
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(*created, "Project 'Created' created successfully at: " + folder);
  const auto projects = service_->get("desktop-web")["projects"];
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["local_path"], folder);
  EXPECT_EQ(exec_sh("varnex_sandbox_workspace", "cat /workspace/notes.txt"), "made before the project\n");
  EXPECT_EQ(exec_sh("orchestrator", "cat /workspace/notes.txt"), "made before the project\n");
  EXPECT_TRUE(services::OPEN_PROJECT_SEMAPHORE.available());
  telemetry::shutdown_otlp_logs();
  telemetry::shutdown_otlp_metrics();
  telemetry::shutdown_otlp_traces();
}

}  // namespace
}  // namespace varnex::desktop::local_runtime
