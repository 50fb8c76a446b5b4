// The checks and reports around the start of the distribution: free disk space, import progress, the containerd
// probes, the registration check (against the `wsl.exe` stand-in) and the set-up flags.
#include "desktop/src/local_runtime/windows/vm_start.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/log/log.h"
#include "desktop/src/platform/testing/runtime_world.h"
#include "desktop/src/platform/testing/runtime_app.h"
#include "common/app_folders/paths_testing.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using namespace std::chrono_literals;

// Overrides the free-space source for one scope. That source is shared by the whole process, so
// the destructor has to put the default back; otherwise later tests would read this fixed value.
struct FreeSpace {
  explicit FreeSpace(std::optional<double> gb) {
    set_import_free_space_source([gb] { return gb; });
  }
  ~FreeSpace() { set_import_free_space_source({}); }
};

// The limit is compared with the unrounded value and only the message rounds, so 14.96 GB fails
// although its text says "Available: 15.0 GB", while exactly 15.0 passes. The value 3.25 prints as
// 3.2 because an exact tie rounds to the even digit. An unknown or NaN measurement lets the import
// go on.
TEST(ImportDiskSpaceTest, FifteenGigabytesAreNeeded) {
  struct Case {
    std::optional<double> free_gb;
    std::optional<std::string> error;
    std::string log;
  } cases[] = {
      {14.96,
       "Insufficient disk space to import WSL distro. Required: 15 GB, Available: 15.0 GB. Please free up disk space "
       "and try again.",
       "[Windows] Disk space check: 15.0 GB available, 15 GB required for WSL import"},
      {15.0, std::nullopt, "[Windows] Disk space check: 15.0 GB available, 15 GB required for WSL import"},
      {3.25,
       "Insufficient disk space to import WSL distro. Required: 15 GB, Available: 3.2 GB. Please free up disk space "
       "and try again.",
       "3.2 GB available"},
      {std::nullopt, std::nullopt, "[Windows] Could not determine available disk space, proceeding with import anyway"},
      {std::nan(""), std::nullopt, "nan GB available"},  // a measurement that is not a number passes
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    FreeSpace space(c.free_gb);
    auto checked = check_import_disk_space();
    EXPECT_EQ(checked.ok(), !c.error.has_value()) << c.log;
    // Only the failing rows hold an error text to compare.
    if (c.error) {
      EXPECT_EQ(checked.error(), *c.error);
    }
    EXPECT_TRUE(cap.sink().contains(c.log)) << c.log;
  }
}

// The status is dropped because it depends on the disk of the machine running the test. The log
// text proves the measurement worked: the message for an unmeasurable disk does not contain "GB
// required for WSL import".
TEST(ImportDiskSpaceTest, TheDefaultMeasuresTheProfileDrive) {
  app_folders::testing::TempDir profile;
  app_folders::testing::ScopedEnv env("USERPROFILE", profile.path().string());
  log::ScopedCapture cap;
  (void)check_import_disk_space();
  EXPECT_TRUE(cap.sink().contains("GB required for WSL import"));
}

// Percentages are measured against the 13 GiB estimate: 7 GiB gives 7 / 13 × 100 = 53.846, logged
// as 53.8%. 14 GiB would be 107.7 and is held at 99.0, while imported_bytes still carries the real
// size.
TEST(ImportProgressTest, ReportsTheDiskFileSize) {
  app_folders::testing::TempDir dir;
  const auto disk = dir.path() / "ext4.vhdx";
  struct Case {
    std::optional<std::uint64_t> size;  // nothing: the file is missing
    double percent;
    std::string summary;
  } cases[] = {
      {std::nullopt, 0.0, "0.0%"},
      {7ULL << 30, 7.0 / 13.0 * 100.0, "53.8%"},
      {14ULL << 30, 99.0, "99.0%"},  // larger than the estimate: capped
  };
  for (const auto& c : cases) {
    // Clears the file of the previous row, so that the missing-file case really starts without
    // one; removing an absent file is no error.
    std::filesystem::remove(disk);
    if (c.size) {
      // resize_file needs an existing file, so an empty one is created first.
      std::ofstream(disk).close();
      std::filesystem::resize_file(disk, *c.size);  // sparse
    }
    platform::testing::RuntimeApp rec;
    log::ScopedCapture cap;
    std::stop_source stop;
    // The watcher blocks until a stop is requested, hence its own thread. It borrows `rec`, `disk`
    // and `stop` by reference, so it is joined before the round ends.
    std::thread task([&] { watch_import_progress(rec.app, disk, stop.get_token()); });
    ASSERT_TRUE(rec.webview->wait_for("wsl-import-progress", 5s));
    stop.request_stop();
    task.join();
    auto p = rec.webview->payloads_of("wsl-import-progress").front();
    EXPECT_EQ(p["imported_bytes"], c.size.value_or(0));
    EXPECT_EQ(p["total_bytes"], kImportExpectedBytes);
    EXPECT_DOUBLE_EQ(p["percent"].get<double>(), c.percent);
    EXPECT_TRUE(cap.sink().contains("[ipc-emit] wsl-import-progress " + c.summary)) << c.summary;
  }
}

TEST(ImportProgressTest, ReportsAgainEveryPeriodUntilStopped) {
  app_folders::testing::TempDir dir;
  platform::testing::RuntimeApp rec;
  std::stop_source stop;
  std::thread task([&] { watch_import_progress(rec.app, dir.path() / "ext4.vhdx", stop.get_token()); });
  // Two reports are awaited: the first comes at once, and the second proves that the loop repeats
  // after its 750 ms pause.
  EXPECT_TRUE(rec.webview->wait_for("wsl-import-progress", 10s, 2));
  stop.request_stop();
  task.join();
  // Counted after the join, when the watcher can send nothing more. The sleep then covers 850 ms,
  // longer than one period, so a report still being sent on schedule would change the count.
  const auto seen = rec.webview->count("wsl-import-progress");
  std::this_thread::sleep_for(kImportProgressPeriod + 100ms);
  EXPECT_EQ(rec.webview->count("wsl-import-progress"), seen) << "no report after the stop";
}

// An engine client whose answers come from a list, one per probe.
class ScriptedEngine : public EngineVersionSource {
 public:
  explicit ScriptedEngine(Result<nlohmann::json> answer) : answer_(std::move(answer)) {}
  Result<nlohmann::json> version(std::chrono::milliseconds limit) override {
    // Checks from inside the fake that the probe hands its 5 s limit on as 5000 ms.
    EXPECT_EQ(limit, std::chrono::milliseconds(kContainerdProbeLimit));
    return answer_;
  }

 private:
  Result<nlohmann::json> answer_;
};

// An empty or containerd-free list is a real "no" (false), while a missing or malformed list and a
// failed request are "unknown" (nothing). The waiting loop treats these two differently, so they
// must not be merged.
TEST(ContainerdProbeTest, LooksForContainerdAmongTheComponents) {
  using nlohmann::json;
  struct Case {
    Result<json> answer;
    std::optional<bool> ready;
  } cases[] = {
      {json{{"Components", {{{"Name", "Engine"}}, {{"Name", "ConTainerD"}}}}}, true},
      {json{{"Components", json::array()}}, false},
      {json{{"Components", {{{"Name", "Engine"}}, {{"Name", "runc"}}}}}, false},
      {json{{"Version", "20.10"}}, std::nullopt},          // no Components
      {json{{"Components", "containerd"}}, std::nullopt},  // not a list
      {Result<json>(err("timed out")), std::nullopt},
  };
  for (auto& c : cases) {
    ScriptedEngine engine(c.answer);
    EXPECT_EQ(check_containerd_ready(engine), c.ready);
  }
}

// In the first row the unanswered probe breaks the run of negatives, so the second "without"
// counts as one again and the fourth probe succeeds. In the second row the third answer would be
// positive, but two negatives in a row end the wait before it is asked for.
TEST(ContainerdProbeTest, WaitEndsOnContainerdOrTwoAnswersWithoutIt) {
  using nlohmann::json;
  const json with{{"Components", {{{"Name", "containerd"}}}}};
  const json without{{"Components", json::array()}};
  const Result<json> none = err("no answer");
  struct Case {
    const char* name;
    std::vector<Result<json>> probes;  // past the end: no client at all
    bool ready;
    std::size_t attempts;
  } cases[] = {
      {"false, none, false, true", {without, none, without, with}, true, 4},
      {"false, false", {without, without, with}, false, 2},
      {"never answers", {}, true, 10},
  };
  for (auto& c : cases) {
    std::size_t attempts = 0;
    EngineClientFactory factory = [&]() -> Result<std::shared_ptr<EngineVersionSource>> {
      // Counted before the connection can fail, so attempts that get no client are included in the
      // expected ten.
      const std::size_t i = attempts++;
      if (i >= c.probes.size()) return err("cannot connect");
      return std::shared_ptr<EngineVersionSource>(std::make_shared<ScriptedEngine>(c.probes[i]));
    };
    // A zero pause keeps the ten-attempt row from taking about half a minute at the default 3 s.
    EXPECT_EQ(wait_for_docker_ready(factory, 0ms), c.ready) << c.name;
    EXPECT_EQ(attempts, c.attempts) << c.name;
  }
}

class RegisteredDistroTest : public platform::testing::RuntimeWorldTest {};

TEST_F(RegisteredDistroTest, NamesAreMatchedExactly) {
  EXPECT_FALSE(is_distro_registered(wsl::kDistroName));
  import();
  write_control(R"({"utf16_bom": true})");
  log::ScopedCapture cap;
  EXPECT_TRUE(is_distro_registered(wsl::kDistroName));
  // Differs from the registered name only in its capital letter, so a comparison that ignores case
  // would fail here.
  EXPECT_FALSE(is_distro_registered("Varnex-vm"));
  EXPECT_TRUE(cap.sink().contains("[Windows] WSL distro check: 'varnex-vm' registered = true"));
  EXPECT_TRUE(cap.sink().contains("[Windows] WSL distro check: 'Varnex-vm' registered = false"));

  // With no wsl.exe to be found on the PATH the command cannot start; the answer is then false and
  // the reason is logged.
  app_folders::testing::ScopedEnv no_wsl("PATH", "/nonexistent");
  EXPECT_FALSE(is_distro_registered(wsl::kDistroName));
  EXPECT_TRUE(cap.sink().contains("[Windows] Failed to run wsl.exe --list --quiet: "));
}

TEST(SetupStepTest, LogsAndEmits) {
  platform::testing::RuntimeApp rec;
  log::ScopedCapture cap;
  emit_setup_step(rec.app, 4, 2, "Syncing configuration...");
  EXPECT_TRUE(cap.sink().contains("[Windows] Setup step 2/4: Syncing configuration..."));
  auto p = rec.webview->last_payload("setup-step");
  ASSERT_TRUE(p);
  // Compares the raw text rather than parsed JSON, because this also fixes the order of the
  // fields.
  EXPECT_EQ(rec.webview->deliveries().back().text,
            R"({"step":2,"total_steps":4,"description":"Syncing configuration..."})");
}

}  // namespace
}  // namespace varnex::desktop::local_runtime::windows
