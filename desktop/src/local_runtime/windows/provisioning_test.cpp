// The distribution start's paths that end before dockerd, against the `wsl.exe` stand-in: the checks, the
// migration, the probes and the import failures. The paths that start the real dockerd run in the runtime tests
// under testing/images.
#include "desktop/src/local_runtime/windows/provisioning.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "desktop/src/platform/testing/runtime_world.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "desktop/src/platform/testing/runtime_app.h"
#include "common/app_folders/paths.h"
#include "common/app_folders/paths_testing.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::testing::write_text;

// Replaces the free space the import check sees for as long as the object lives; the destructor
// clears the source, also when an ASSERT leaves the test early.
struct FreeSpace {
  explicit FreeSpace(std::optional<double> gb) {
    set_import_free_space_source([gb] { return gb; });
  }
  ~FreeSpace() { set_import_free_space_source({}); }
};

class ProvisioningTest : public platform::testing::RuntimeWorldTest {
 protected:
  void TearDown() override {
    set_import_free_space_source({});
    RuntimeWorldTest::TearDown();
  }

  fs::path profile_archive() const { return base_ / "profile" / ".varnex" / "windows" / "varnex-vm.wsl"; }

  // A distribution whose disk lies where the program keeps it.
  void import_at_normalized_place() {
    auto o =
        wsl::run_wsl({"--import", wsl::kDistroName, app_folders::path_join(app_folders::app_data_dir(), "wsl").string(), archive().string()});
    ASSERT_TRUE(o.ok());
    ASSERT_EQ(o->exit_code(), 0) << o->stderr;
    // Drops the calls of this preparation, so invoked() and invoked_args() speak only of the code
    // under test.
    forget_invocations();
  }

  // Gives each setup-step event as its number and text, such as "1 Checking WSL distro...", and
  // checks the step total of each on the way.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& p : rec_.webview->payloads_of("setup-step")) {
      EXPECT_EQ(p["total_steps"], 4);
      out.push_back(std::to_string(p["step"].get<int>()) + " " + p["description"].get<std::string>());
    }
    return out;
  }

  // Matches a whole argument list, not a part of it.
  bool invoked(const std::vector<std::string>& args) const {
    for (const auto& a : invoked_args())
      if (a == args) return true;
    return false;
  }

  // Removes only the pauses between probes; the limit and the poll of the distribution start keep
  // their defaults.
  ProvisionTimings quick() const {
    ProvisionTimings t;
    t.probe_pauses = {0ms, 0ms, 0ms, 0ms};
    return t;
  }

  platform::testing::RuntimeApp rec_;
};

// Goes through start_vm_setup rather than the pass itself, because the failed and in-progress
// flags are checked too. No progress event is expected, as the archive is looked up before the
// progress task starts.
TEST_F(ProvisioningTest, WithoutAnArchiveTheImportPathReportsItAndTheSetupFlagsTellIt) {
  auto result = start_vm_setup(rec_.app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Unable to locate varnex-vm.wsl.gz (or varnex-vm.wsl) image");
  EXPECT_EQ(steps(), (std::vector<std::string>{"1 Checking WSL distro...", "1 Importing WSL distro..."}));
  EXPECT_TRUE(rec_.runtime->setup_failed());
  EXPECT_FALSE(rec_.runtime->setup_in_progress());
  EXPECT_EQ(rec_.webview->count("wsl-import-progress"), 0u);
}

TEST_F(ProvisioningTest, TooLittleDiskStopsBeforeTheImport) {
  write_text(profile_archive(), "not used");
  // Just under the required 15 GB, yet shown as 15.0 after rounding to one decimal: the comparison
  // must use the unrounded value.
  FreeSpace space(14.96);
  auto result = ensure_distro_and_start(rec_.app, quick());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Insufficient disk space to import WSL distro. Required: 15 GB, Available: 15.0 GB. Please free up disk "
            "space and try again.");
  EXPECT_EQ(steps(), (std::vector<std::string>{"1 Checking WSL distro..."}));
  // begin_import runs before the space check, and calling the pass directly leaves the flag set.
  EXPECT_TRUE(rec_.runtime->setup_in_progress()) << "the import had begun";
  for (const auto& a : invoked_args()) EXPECT_NE(a.front(), "--import");
}

TEST_F(ProvisioningTest, ACorruptedDistroIsKeptWhenTheDiskIsTooSmallForANewOne) {
  import_at_normalized_place();
  write_control(R"({"corrupt": ["varnex-vm"]})");
  // Far below the requirement, so the space check that stands before the unregister has to refuse.
  FreeSpace space(2.0);
  log::ScopedCapture cap;
  auto result = ensure_distro_and_start(rec_.app, quick());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Insufficient disk space to import WSL distro.", 0), 0u) << result.error();
  EXPECT_FALSE(invoked({"--unregister", wsl::kDistroName}));
  EXPECT_TRUE(wsl::distro_exists());
}

TEST_F(ProvisioningTest, ADistroThatNeverAnswersIsLeftAlone) {
  import_at_normalized_place();
  // The fault has no count and so hits all five probes. Its text is neither a corruption signature
  // nor a service error, which makes the result Unavailable.
  write_control(R"({"faults": [{"action": "error", "match": ["id", "-u"], "text": "Something else went wrong",
                                "exit_code": 1}]})");
  log::ScopedCapture cap;
  auto result = ensure_distro_and_start(rec_.app, quick());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "The Varnex VM is registered but could not start. This is usually caused by low disk space, low memory, or "
            "a temporary WSL service problem — your VM data has been left untouched. Free up disk space and reopen "
            "Varnex Desktop; if it persists, restart your computer.");
  // Five probes give four waiting messages, numbered 2 to 5, since the first probe is not
  // announced. The 0s comes from the zero pauses of quick().
  EXPECT_EQ(steps(), (std::vector<std::string>{"1 Checking WSL distro...",
                                               "1 Waiting for WSL to start (attempt 2 of 5, retrying in 0s)...",
                                               "1 Waiting for WSL to start (attempt 3 of 5, retrying in 0s)...",
                                               "1 Waiting for WSL to start (attempt 4 of 5, retrying in 0s)...",
                                               "1 Waiting for WSL to start (attempt 5 of 5, retrying in 0s)..."}));
  EXPECT_TRUE(cap.sink().contains("[WslPlatform] distro health after 4 re-probe(s): Unavailable"));
  EXPECT_FALSE(invoked({"--unregister", wsl::kDistroName}));
  EXPECT_TRUE(wsl::distro_exists());
}

TEST_F(ProvisioningTest, AServiceErrorWhileProbingIsRecoveredBeforeTheNextProbe) {
  import_at_normalized_place();
  // With a count of 1 only the first probe fails; the second answers, so one re-probe is logged.
  // The error code in the text is what makes it a service error and brings the --shutdown checked
  // below.
  write_control(R"({"faults": [{"action": "error", "match": ["id", "-u"], "count": 1,
                                "text": "Catastrophic failure\nError code: Wsl/Service/E_UNEXPECTED", "exit_code": 1}]})");
  write_text(base_ / "profile" / ".varnex" / "marker", "");  // a config folder without a compose file
  log::ScopedCapture cap;
  auto result = ensure_distro_and_start(rec_.app, quick());
  EXPECT_TRUE(
      cap.sink().contains("[WslPlatform] varnex-vm did not respond (probe 1, service_error=true); re-probing in 0s"));
  EXPECT_TRUE(cap.sink().contains("[WslPlatform] distro health after 1 re-probe(s): Healthy"));
  EXPECT_TRUE(invoked({"--shutdown"}));
  // The run goes on and ends at the missing compose file, before dockerd.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Compose file sync failed: Failed to read compose file at ", 0), 0u) << result.error();
  EXPECT_EQ(steps().back(), "2 Syncing configuration...");
}

TEST_F(ProvisioningTest, ADistroOutsideTheDataFolderIsMovedAndTheLegacyFolderRemoved) {
  import();  // somewhere else
  const fs::path legacy = base_ / "localappdata" / "com.varnex.desktop";
  write_text(legacy / "old.txt", "old");
  auto result = ensure_distro_and_start(rec_.app, quick());
  ASSERT_FALSE(result.ok());
  // With no archive in place, the pass ends right after the migration. That makes the dropped
  // registration visible, as no new import covers it.
  EXPECT_EQ(result.error(), "Unable to locate varnex-vm.wsl.gz (or varnex-vm.wsl) image");
  EXPECT_EQ(steps(),
            (std::vector<std::string>{"1 Checking WSL distro...", "1 Migrating WSL distro to the new data location...",
                                      "1 Importing WSL distro..."}));
  EXPECT_TRUE(invoked({"--terminate", wsl::kDistroName}));
  EXPECT_TRUE(invoked({"--unregister", wsl::kDistroName}));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_FALSE(wsl::distro_exists());
}

TEST_F(ProvisioningTest, AFailedImportStopsTheProgressWithoutAFinalReport) {
  // Enough to be found as an archive, but its content cannot be imported, so the failure comes
  // from wsl --import and not from the lookup.
  write_text(profile_archive(), std::string(4096, 'x'));  // no tar
  auto result = ensure_distro_and_start(rec_.app, quick());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("WSL import failed: VM error: wsl --import failed: ", 0), 0u) << result.error();
  const auto progress = rec_.webview->payloads_of("wsl-import-progress");
  ASSERT_FALSE(progress.empty()) << "the progress task reports at once";
  for (const auto& p : progress) EXPECT_LT(p["percent"].get<double>(), 100.0);
  const auto seen = progress.size();
  // Waits a little longer than one reporting period: a task still running would have added an
  // event by then.
  std::this_thread::sleep_for(kImportProgressPeriod + 100ms);
  EXPECT_EQ(rec_.webview->count("wsl-import-progress"), seen) << "the progress task was stopped";
}

TEST_F(ProvisioningTest, AnImportWhoseDiskStopsGrowingIsGivenUp) {
  fs::create_directories(profile_archive().parent_path());
  fs::copy_file(archive(), profile_archive());
  // Writes half the archive's size and then stalls, so the import is seen to begin before it stops
  // growing.
  write_control(fmt::format(R"({{"faults": [{{"action": "stall", "match": ["--import"], "bytes": {}}}]}})",
                            fs::file_size(profile_archive()) / 2));
  // The 1s is the time allowed without progress, as the error text below shows; the 30s is long
  // enough not to strike first.
  const wsl::WslTimeLimits old = wsl::set_wsl_time_limits(wsl::WslTimeLimits{30s, 1s});
  auto result = ensure_distro_and_start(rec_.app, quick());
  // Restored before the first ASSERT, which would leave the test on failure and let the short
  // limits reach later tests.
  wsl::set_wsl_time_limits(old);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("WSL import failed: VM error: wsl.exe failed: wsl.exe --import varnex-vm ", 0), 0u)
      << result.error();
  EXPECT_NE(result.error().find(" made no progress for 1s"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace varnex::desktop::local_runtime::windows
