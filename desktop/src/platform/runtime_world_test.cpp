// The runtime world of the tests stops what it started on every path, also when its test process is killed
// (as a test runner kills a test at its time limit) and no TearDown runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/eventually.h"
#include "desktop/src/platform/testing/runtime_world.h"

namespace varnex::desktop::platform {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::RuntimeWorld;

constexpr const char* kHelperVariable = "VARNEX_KILLED_WORLD_REPORT";

// Run only as the process the test below kills: makes a world with a running distribution and a registry,
// reports them, then waits to be killed.
TEST(KilledWorldHelper, DISABLED_StartsAWorldAndWaitsToBeKilled) {
  const char* report = std::getenv(kHelperVariable);
  if (!report) GTEST_SKIP() << "only run by RuntimeWorldReaperTest";
  RuntimeWorld world;
  world.create("platform");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(world.import());
  auto started = wsl::run_wsl({"-d", wsl::kDistroName, "--", "true"});
  ASSERT_TRUE(started.ok() && started->exit_code() == 0);
  RuntimeWorld::RegistryLayout layout;
  layout.push = false;
  const std::string registry = world.start_registry(world.base() / "registry-a", world.base(), layout);
  ASSERT_FALSE(registry.empty());
  {
    std::ofstream out(std::string(report) + ".tmp");
    out << world.state_dir().string() << "\n" << read_text(world.base() / "registry-a" / "registry.pid");
  }
  std::filesystem::rename(std::string(report) + ".tmp", report);
  // Killed long before this.
  (void)testing_support::eventually([] { return false; }, 120s, 100ms);
}

TEST(RuntimeWorldReaperTest, AKilledTestLeavesNeitherItsDistributionNorItsRegistryRunning) {
  if (auto why = RuntimeWorld::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (::access("/usr/bin/docker-registry", X_OK) != 0) GTEST_SKIP() << "docker-registry is not installed";
  const auto report = RuntimeWorld::kBinary / "test-state" / "platform" / fmt::format("killed-world.{}", ::getpid());
  std::filesystem::create_directories(report.parent_path());
  std::filesystem::remove(report);
  // Everything the child needs is made before the fork: it only execs.
  std::vector<std::string> env = {std::string(kHelperVariable) + "=" + report.string()};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"test", "--gtest_also_run_disabled_tests",
                        "--gtest_filter=KilledWorldHelper.DISABLED_StartsAWorldAndWaitsToBeKilled", nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve("/proc/self/exe", const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  const bool reported =
      testing_support::eventually([&] { return std::filesystem::exists(report); }, 180s, 100ms);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(reported) << "the helper did not start its world";
  std::ifstream in(report);
  std::string state_dir;
  long registry_pid = 0;
  in >> state_dir >> registry_pid;
  std::filesystem::remove(report);
  ASSERT_GT(registry_pid, 0);

  app_folders::testing::ScopedEnv path("PATH", RuntimeWorld::standin_bin().string() + ":" + std::getenv("PATH"));
  app_folders::testing::ScopedEnv state("VARNEX_WSL_STATE", state_dir);
  EXPECT_TRUE(testing_support::eventually([&] { return ::kill(static_cast<pid_t>(registry_pid), 0) != 0; }, 60s,
                                          100ms))
      << "the registry outlived its killed test";
  EXPECT_TRUE(testing_support::eventually([] { return !wsl::distro_exists(); }, 60s, 100ms))
      << "the distribution outlived its killed test";
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(state_dir).parent_path(), ec);
}

}  // namespace
}  // namespace varnex::desktop::platform
