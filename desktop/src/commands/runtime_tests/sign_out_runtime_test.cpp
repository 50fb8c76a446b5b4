// Signing out against the real dockerd in `varnex-vm` (the wsl.exe stand-in): the compose project, stray varnex
// containers (one that ignores its stop signal) and a container of someone else's. Slow: labelled `runtime`.
// Needs root, docker.io, docker-compose, docker-registry and busybox-static.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/src/commands/sign_out.h"
#include "desktop/src/platform/compose_env.h"
#include "desktop/src/platform/platform.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/utils/env_file.h"
#include "desktop/src/utils/store.h"
#include "common/telemetry/otlp.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"

namespace varnex::desktop::commands {
namespace {

using namespace std::chrono_literals;

// Extends the engine fixture with a telemetry shutdown and a sorted list of container names, which
// the test compares before and after the wipe.
class SignOutRuntimeTest : public local_runtime::windows::testing::EngineRuntimeFixture {
 protected:
  // The shutdown calls take no handle and so act on the whole process; they run first, while
  // everything the base fixture owns is still there.
  void TearDown() override {
    telemetry::shutdown_otlp_logs();
    telemetry::shutdown_otlp_metrics();
    telemetry::shutdown_otlp_traces();
    EngineRuntimeFixture::TearDown();
  }

  // Returns the first name of each container, with the leading slash the engine puts there.
  // Sorting makes the result independent of the order of the listing. A failed listing is recorded
  // with EXPECT and gives an empty list, because ASSERT cannot be used in a function that returns
  // a value.
  std::vector<std::string> container_names(const docker::DockerClient& c) {
    docker::ListContainersOptions all;
    // Docker lists only running containers by default. Without this flag a container that was
    // stopped but not removed would be missing from the list, and the check after the wipe would
    // pass wrongly.
    all.all = true;
    auto listed = c.list_containers(all);
    EXPECT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> names;
    if (listed.ok())
      for (const auto& s : *listed)
        if (s.names && !s.names->empty()) names.push_back(s.names->front());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Builds up everything a signed-in user leaves behind (containers, both copies of the variables,
// store keys, the user's record), signs out once, then checks each of them. The container "other"
// and the store key "selected_region" are the controls that must survive.
TEST_F(SignOutRuntimeTest, TheWipeLeavesOnlyForeignContainersAndForgetsTheUsersRuntimeState) {
  auto c = client();
  pull(c);
  // The workload as compose runs it, from the copy inside the distribution.
  const std::string compose = "services:\n  workspace:\n    image: " + image() +
                              "\n    container_name: varnex_compose_workspace\n    network_mode: none\n"
                              R"(    entrypoint: ["/bin/sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"])"
                              "\n";
  // The YAML travels as standard input and is copied from the file that VARNEX_STDIN_FILE names,
  // so its quotes and newlines never pass through shell quoting. Its workload traps TERM and exits
  // 0, so unlike varnex-stubborn it ends by itself when asked to stop.
  auto written = wsl::bash_with_stdin(
      fmt::format("cp \"$VARNEX_STDIN_FILE\" {}", platform::kVmComposeFile), compose);
  ASSERT_TRUE(written.ok() && written->success());
  // The token is a distinctive text because the end of the test searches every captured log line
  // for it.
  const utils::EnvEntries entries = {{"GATEWAY_URL", "http://127.0.0.1:9"}, {"CONNECTION_TOKEN", "tok-wipe-7"}};
  ASSERT_TRUE(utils::write_env_file(utils::env_file_path(), entries).ok());
  auto up = platform::docker_compose_via_wsl({{"CONNECTION_TOKEN", "tok-wipe-7"}},
                                             {"-f", platform::kVmComposeFile, "up", "-d"});
  // The message depends on which step failed: stderr exists only if the command ran, error() only
  // if it could not be run.
  ASSERT_TRUE(up.ok() && up->success()) << (up.ok() ? up->stderr : up.error());
  run(c, "varnex-stray", 0);
  // PID 1 ignores SIGTERM unless it handles it: the engine's own stop time passes, then it kills.
  create_and_start(c, "varnex-stubborn",
                   {{"Image", image()},
                    {"Entrypoint", {"/bin/sh", "-c"}},
                    {"Cmd", {"while :; do sleep 1; done"}},
                    {"HostConfig", {{"NetworkMode", "none"}}}});
  run(c, "other", 0);
  // Proves that all four containers exist before the wipe, so that their absence later is the work
  // of sign_out. The expected order is byte order: '-' sorts before '_', which puts the compose
  // container last.
  ASSERT_EQ(container_names(c), (std::vector<std::string>{"/other", "/varnex-stray", "/varnex-stubborn",
                                                          "/varnex_compose_workspace"}));

  // Each key gets a value first; otherwise finding it empty after the sign-out would prove
  // nothing.
  for (const char* key : commands::kSignOutStoreKeys) ASSERT_TRUE(utils::store_set(rec_.app, key, "v").ok()) << key;
  ASSERT_TRUE(utils::store_set(rec_.app, "selected_region", "eu-west1").ok());
  auto users = std::make_shared<commands::UserInfoState>();
  ASSERT_TRUE(commands::store_user_info(rec_.app, *users, {"tok-user-1", "ana@example.com", "u-1"}).ok());

  auto answer = commands::sign_out(rec_.app, *users);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, nlohmann::ordered_json("User info removed successfully"));

  // Covers stopped containers too, so the varnex ones must be removed and not merely stopped.
  EXPECT_EQ(container_names(c), std::vector<std::string>{"/other"});
  EXPECT_FALSE(users->signed_in_user().has_value());
  EXPECT_FALSE(std::filesystem::exists(utils::env_file_path()));
  // The command's exit status carries the answer: `test -e` fails when the file is absent. The
  // ok() check comes first so that a command that could not be run is not taken for a missing
  // file.
  auto guest = wsl::bash_with_stdin(fmt::format("test -e {}", wsl::kVmEnvFile), "");
  ASSERT_TRUE(guest.ok());
  EXPECT_FALSE(guest->success()) << "the distribution's copy of the variables is still there";
  // value() requires the read itself to succeed, so an empty optional here means the key is gone,
  // not that the store was unreadable.
  for (const char* key : commands::kSignOutStoreKeys)
    EXPECT_EQ(utils::store_get_string(rec_.app, key).value(), std::nullopt) << key;
  EXPECT_EQ(utils::store_get_string(rec_.app, "selected_region").value(), std::optional<std::string>("eu-west1"));

  EXPECT_TRUE(cap_.sink().contains("[ContainerManager] Compose stop completed"));
  EXPECT_TRUE(cap_.sink().contains("[ContainerManager] Post-rm container state: no varnex* containers remain"));
  EXPECT_TRUE(cap_.sink().contains("[delete_user_info] Local-runtime wipe complete"));
  // Looks through all captured messages, not only those of the wipe, for the connection token and
  // the user's token.
  for (const auto& line : cap_.sink().messages()) {
    EXPECT_EQ(line.find("tok-wipe-7"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok-user-1"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace varnex::desktop::commands
