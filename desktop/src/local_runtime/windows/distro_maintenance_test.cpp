// The distribution maintenance steps against the `wsl.exe` stand-in (no dockerd runs here: a copy of `sleep`
// named dockerd stands in for it where a running one matters).
#include "desktop/src/local_runtime/windows/distro_maintenance.h"

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "desktop/src/platform/testing/runtime_world.h"
#include "common/app_folders/paths_testing.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_text;
using platform::testing::write_text;

// Tests that need a distribution call import() first; ComposeCopyFailures leaves it out on purpose
// to reach the error of a missing one.
class DistroMaintenanceTest : public platform::testing::RuntimeWorldTest {
 protected:
  fs::path config_folder() const { return base_ / "config"; }
  // Has to match the path sync_compose_to_vm builds from the config folder.
  fs::path compose_file() const { return config_folder() / "local-runtime" / "varnex-compose.yml"; }

  // Reads through wsl.exe, so the check sees the file as the distribution does. It uses EXPECT
  // because the ASSERT macros do not compile in a function that returns a value.
  std::string vm_file(const std::string& path) {
    auto o = wsl::run_wsl({"-d", wsl::kDistroName, "--", "cat", path});
    EXPECT_TRUE(o.ok());
    return o.ok() ? o->stdout : std::string();
  }
  // A process named exactly dockerd inside the distribution, as pgrep -x sees it.
  void start_fake_dockerd() {
    // A process takes its name from the executable's file name, hence the copy. setsid and the
    // background start let it outlive the bash that launched it, and the redirected output keeps
    // it from holding the run's pipes open. The short sleep gives it time to appear, and it ends
    // by itself after 60 s.
    auto o = wsl::run_wsl({"-d", wsl::kDistroName, "--", "bash", "-c",
                      "cp /bin/sleep /root/dockerd && (setsid /root/dockerd 60 >/dev/null 2>&1 &) && sleep 0.2"});
    ASSERT_TRUE(o.ok());
    ASSERT_EQ(o->exit_code(), 0) << o->stderr;
  }
};

TEST_F(DistroMaintenanceTest, ComposeCopyRewritesTheGatewayTokenAndLineEnds) {
  import();
  struct Case {
    const char* name;
    std::string host_text;
    std::string in_vm;
    bool rewrite_logged;
  } cases[] = {
      {"token on two lines, Windows line ends",
       "services:\r\n  a:\r\n    extra_hosts: [\"host.docker.internal:host-gateway\"]\r\n"
       "  b:\r\n    extra_hosts: [\"host.docker.internal:host-gateway\"]\r\n",
       "services:\n  a:\n    extra_hosts: [\"host.docker.internal:172.17.0.1\"]\n"
       "  b:\n    extra_hosts: [\"host.docker.internal:172.17.0.1\"]\n",
       true},
      {"no token", "services: {}\n", "services: {}\n", false},
      {"empty file", "", "", false},
  };
  for (const auto& c : cases) {
    // A capture for each case, so the "Rewrote compose" line of the first cannot be found in those
    // that expect none.
    log::ScopedCapture cap;
    write_text(compose_file(), c.host_text);
    auto synced = sync_compose_to_vm(config_folder());
    ASSERT_TRUE(synced.ok()) << c.name << ": " << synced.error().display();
    // The first case covers both changes at once: two tokens replaced, and each "\r\n" turned into
    // "\n".
    EXPECT_EQ(vm_file(kVmComposePath), c.in_vm) << c.name;
    EXPECT_EQ(read_text(compose_file()), c.host_text) << c.name << ": the host file stays as it was";
    EXPECT_EQ(cap.sink().contains("[WslPlatform] Rewrote compose `host.docker.internal:host-gateway` → "
                                  "`host.docker.internal:172.17.0.1` (WSL2 host-gateway token workaround)"),
              c.rewrite_logged)
        << c.name;
    EXPECT_TRUE(cap.sink().contains("[WslPlatform] varnex-compose.yml copied to WSL successfully")) << c.name;
  }
}

TEST_F(DistroMaintenanceTest, ComposeCopyFailures) {
  // No file: the read fails before wsl.exe is started.
  auto missing = sync_compose_to_vm(config_folder());
  ASSERT_FALSE(missing.ok());
  // Compares the beginning only, since the rest is the system's own error text.
  EXPECT_EQ(missing.error().display().rfind("Failed to read compose file at " + compose_file().string() + ": ", 0), 0u)
      << missing.error().display();
  EXPECT_TRUE(invocations().empty());

  // The byte 0xFF cannot occur in valid UTF-8. The space after it also ends the hex escape.
  write_text(compose_file(), "bad \xff utf-8\n");
  auto not_utf8 = sync_compose_to_vm(config_folder());
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().display(),
            "Failed to read compose file at " + compose_file().string() + ": stream did not contain valid UTF-8");

  // No distribution: wsl.exe runs and fails. It ends without reading its input, so a file with content would
  // race that end (a program gone before its input is written is a write failure); an empty file writes
  // nothing, and the run's own failure is what is reported, every time.
  write_text(compose_file(), "");
  auto no_distro = sync_compose_to_vm(config_folder());
  ASSERT_FALSE(no_distro.ok());
  EXPECT_EQ(no_distro.error().display().rfind("Compose file sync failed (exit=1): ", 0), 0u)
      << no_distro.error().display();
}

TEST_F(DistroMaintenanceTest, ReapWithNoDockerdSucceeds) {
  import();
  log::ScopedCapture cap;
  ASSERT_TRUE(stop_stale_dockerd().ok());
  EXPECT_TRUE(cap.sink().contains("[WslPlatform] Reaping any stale dockerd before fresh start"));
  // The script's output reaches the log only through the runner's result record.
  EXPECT_TRUE(cap.sink().contains("stdout=stale-dockerd-reaped stderr="));
}

TEST_F(DistroMaintenanceTest, ReapStopsARunningDockerd) {
  import();
  // sleep ends on the first terminate signal, so this test takes the script's short path and not
  // the 10 s wait.
  start_fake_dockerd();
  ASSERT_TRUE(stop_stale_dockerd().ok());
  auto left = wsl::run_wsl({"-d", wsl::kDistroName, "--", "pgrep", "-x", "dockerd"});
  ASSERT_TRUE(left.ok());
  // pgrep exits nonzero when no process matches.
  EXPECT_NE(left->exit_code(), 0) << "still running: " << left->stdout;
}

TEST_F(DistroMaintenanceTest, AFailingReapWithoutErrorOutputSaysEmpty) {
  import();
  // Matching on "bash" and "-lc" hits the login-shell script. The fault writes to standard output,
  // so standard error stays empty and the message has to fall back to "(empty)".
  write_control(R"({"faults": [{"action": "error", "match": ["bash", "-lc"], "text": "", "exit_code": 3,
                                "stream": "stdout"}]})");
  auto reaped = stop_stale_dockerd();
  ASSERT_FALSE(reaped.ok());
  EXPECT_EQ(reaped.error().message(), "stop_stale_dockerd failed (exit=3): (empty)");
  // Checked separately because the text from message() does not show the kind.
  EXPECT_EQ(reaped.error().kind(), wsl::PlatformError::Kind::Vm);
}

TEST_F(DistroMaintenanceTest, ContainerdCleanupLeavesALiveDockerdAlone) {
  import();
  {
    // The inner scope ends this capture before the second call, so each check sees the log of one
    // clean-up only: first without a dockerd, then with one.
    log::ScopedCapture cap;
    cleanup_stale_containerd();
    EXPECT_TRUE(cap.sink().contains("[WslPlatform] containerd cleanup done (stale socket cleared if present)"));
  }
  start_fake_dockerd();
  log::ScopedCapture cap;
  cleanup_stale_containerd();
  EXPECT_TRUE(cap.sink().contains("[WslPlatform] containerd cleanup skipped — dockerd already running"));
}

TEST_F(DistroMaintenanceTest, ContainerdCleanupWithoutWslOnlyWarns) {
  // With no directory to search, wsl.exe cannot be found and the runner returns an error instead
  // of an exit code.
  app_folders::testing::ScopedEnv no_wsl("PATH", "/nonexistent");
  log::ScopedCapture cap;
  cleanup_stale_containerd();
  std::size_t warnings = 0;
  for (const auto& r : cap.sink().records()) {
    // The function returns nothing, so the level and text of this record are the only sign of the
    // failure.
    if (r.level == log::Level::Warn &&
        r.message.rfind("[WslPlatform] containerd cleanup failed (continuing to dockerd start): wsl.exe failed: ", 0) ==
            0)
      ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(DistroMaintenanceTest, SharedMountPropagation) {
  import();
  log::ScopedCapture cap;
  ASSERT_TRUE(set_shared_mount_propagation().ok());
  EXPECT_TRUE(cap.sink().contains("[WslPlatform] Shared mount propagation set (/ + /mnt/* now rshared)"));
  // The kernel tags shared mounts with "shared:" in mountinfo, and grep -c exits 0 only when at
  // least one line matches.
  auto shared = wsl::run_wsl({"-d", wsl::kDistroName, "--", "bash", "-c", "grep -c shared: /proc/self/mountinfo"});
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->exit_code(), 0) << "no shared mount after --make-rshared";
}

}  // namespace
}  // namespace varnex::desktop::local_runtime::windows
