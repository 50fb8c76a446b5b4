/*
 * Checks progress records from their JSON form through emission to the download reporter. Records
 * sent through the fixture's emitter land in a list, while the log is directed to a temporary
 * folder, so one call can be checked on both sides. The reporter tests add a clock that moves only
 * through advance, which makes throttling and speed exact; each step there depends on the time and
 * sample left by the calls before it.
 */
#include "installer/src/setup/progress.h"

#include "installer/src/base/diag_log.h"
#include "installer/src/setup/phases.h"

#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnex::installer {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Lists the keys in insertion order, which ordered_json keeps, so comparing the lists also catches
// a member that moved.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

// Records what the window would receive; the diagnostic log goes to a folder of the test's own.
struct ProgressFixture : ::testing::Test {
  // Declared first because the next member reads its path; members are destroyed in reverse, so
  // the variable is restored before the folder object goes.
  TempDir tmp;
  ScopedEnv drive{"VARNEX_DRIVE_C", tmp.path().string()};
  ScopedEnv program_data{"ProgramData", "C:\\ProgramData"};
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent;
  EventEmitter app = [this](std::string_view event, const nlohmann::ordered_json& payload) {
    sent.emplace_back(std::string(event), payload);
  };
};

TEST(ProgressRecord, FreshRecordSerialisesToItsTenKeysInOrder) {
  EXPECT_EQ(keys(to_json(new_progress())),
            (std::vector<std::string>{"phase", "message", "percent", "reboot_required", "done", "step_index",
                                      "step_total", "overall_percent", "stage", "repairing"}));
  EXPECT_EQ(to_json(new_progress()).dump(),
            R"({"phase":"","message":"","percent":0,"reboot_required":false,"done":false,"step_index":0,)"
            R"("step_total":0,"overall_percent":0,"stage":"","repairing":false})");
}

TEST(ProgressRecord, OptionalMembersTakeTheirPlaces) {
  Progress p = new_progress();
  p.error_class = "fatal";
  p.correlation_id = "1-2";
  p.component_health = ComponentHealth{};
  // Zero is a present value, so total_bytes must appear although the other byte figures are left
  // out.
  p.total_bytes = 0;
  EXPECT_EQ(keys(to_json(p)),
            (std::vector<std::string>{"phase", "message", "percent", "reboot_required", "done", "step_index",
                                      "step_total", "overall_percent", "stage", "error_class", "repairing",
                                      "component_health", "correlation_id", "total_bytes"}));
  const auto health = to_json(*p.component_health);
  EXPECT_EQ(keys(health), (std::vector<std::string>{"wsl_enabled", "vmp_enabled", "wsl2_default", "master_ok",
                                                    "image_asset_present", "image_health", "markers_ok"}));
  EXPECT_EQ(health["image_health"].dump(),
            R"({"status":"missing","registry_path":null,"canonical_path":"","registry_path_canonical":false,)"
            R"("file_exists":false,"size_bytes":null,"format":"missing","payload_healthy":false})");
}

TEST_F(ProgressFixture, EmitFillsCorrelationIdSetsFlagsAndLogsBeforeSending) {
  // The flag is shared by the process and an earlier test may have set it, so it is cleared before
  // the record that should raise it.
  reset_error_emitted();
  Progress p = new_progress();
  p.phase = "download_image";
  p.stage = "error";
  p.message = "boom";
  p.error_class = "fatal";
  emit_progress(app, p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "stage1://progress");
  EXPECT_EQ(sent[0].second["correlation_id"], correlation_id());
  // With no byte figures set, the correlation id is the last key written.
  EXPECT_EQ(keys(sent[0].second).back(), "correlation_id");
  EXPECT_TRUE(error_emitted());
  EXPECT_FALSE(system_changing());
  const auto tail = diag_log_snapshot();
  ASSERT_FALSE(tail.empty());
  EXPECT_TRUE(tail.back().ends_with(
      "] phase=download_image stage=error 0%/0% step=0/0 reboot=false done=false class=fatal result= :: boom"))
      << tail.back();

  reset_error_emitted();
  p = new_progress();
  p.phase = "enable_wsl";
  // "blocked" is not "error", so the flag just cleared must stay down, while the phase alone
  // raises the close guard.
  p.stage = "blocked";
  p.correlation_id = "keep-me";
  emit_progress(app, p);
  EXPECT_EQ(sent.back().second["correlation_id"], "keep-me");
  EXPECT_FALSE(error_emitted());
  EXPECT_TRUE(system_changing());
  p.phase = "diagnose";
  // The close guard also changes without a window: "diagnose" lowers what "enable_wsl" raised.
  emit_progress(nullptr, p);  // no window bound: the line is still written
  EXPECT_FALSE(system_changing());
  EXPECT_NE(diag_log_snapshot().back().find("phase=diagnose"), std::string::npos);
}

TEST(ProgressRecord, EtaAndRemainingBytes) {
  EXPECT_FALSE(eta_seconds(10, std::nullopt));
  EXPECT_FALSE(eta_seconds(10, 0));
  EXPECT_EQ(eta_seconds(0, 5), 0u);
  EXPECT_EQ(eta_seconds(10, 3), 4u);
  EXPECT_EQ(eta_seconds(9, 3), 3u);
  EXPECT_FALSE(remaining_bytes(5, std::nullopt));
  EXPECT_EQ(remaining_bytes(10, 4), 0u);
  EXPECT_EQ(remaining_bytes(4, 10), 6u);
  EXPECT_FALSE(installer_exe_path().empty());
}

// The reporter on a clock the test moves.
struct ReporterFixture : ProgressFixture {
  // Must be declared before the reporter, whose constructor already reads this clock.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  DownloadProgressReporter reporter{app, StepContext{1, 3, false}, [this] { return now; }};
  void advance(int ms) { now += std::chrono::milliseconds(ms); }
};

TEST_F(ReporterFixture, KnownSizeThrottlesMeasuresSpeedAndEstimates) {
  reporter(0, 1000);  // first call: 250 ms have "passed" since the start
  ASSERT_EQ(sent.size(), 1u);
  advance(100);
  reporter(5, 1000);  // same percent within 250 ms: nothing
  EXPECT_EQ(sent.size(), 1u);
  advance(100);
  // 20 of 1000 bytes is 2 percent, so the change beats the time limit after 200 ms. The suppressed
  // call before it stored nothing, and the speed sample is still the one from the first call.
  reporter(20, 1000);  // percent changed: sent, no speed yet (under 750 ms)
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent.back().second.contains("bytes_per_sec"));
  advance(800);
  reporter(520, 1000);  // 520 bytes over 1 s since the first sample
  ASSERT_EQ(sent.size(), 3u);
  const auto& r = sent.back().second;
  EXPECT_EQ(r["phase"], "download_image");
  EXPECT_EQ(r["stage"], "installing");
  EXPECT_EQ(r["percent"], 52);
  // One finished step counts 100 and the current one 52, so 152 / 3 gives 50 after integer
  // division.
  EXPECT_EQ(r["overall_percent"], (100 + 52) / 3);
  EXPECT_EQ(r["step_index"], 1);
  EXPECT_EQ(r["step_total"], 3);
  EXPECT_EQ(r["downloaded_bytes"], 520);
  EXPECT_EQ(r["total_bytes"], 1000);
  EXPECT_EQ(r["bytes_per_sec"], 520);
  EXPECT_EQ(r["eta_secs"], 1);  // 480 / 520 rounded up
  EXPECT_EQ(r["message"], "Downloading Varnex VM image\u2026 520 B of 1000 B (52%)");

  advance(10);
  // Only 10 ms after the last sample, the speed stays at 520. The time left is 0 because the
  // remaining bytes are clamped at 0, not because the speed is unknown.
  reporter(1200, 1000);  // beyond the total: 100 %, sent at once, time left 0
  EXPECT_EQ(sent.back().second["percent"], 100);
  EXPECT_EQ(sent.back().second["eta_secs"], 0);
  advance(10);
  reporter(1200, 1000);  // 100 % is never throttled
  EXPECT_EQ(sent.size(), 5u);
}

TEST_F(ReporterFixture, UnknownSizeAndRestartDropTheEstimates) {
  reporter(2048, std::nullopt);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second["message"], "Downloading Varnex VM image\u2026 2.0 KB");
  EXPECT_EQ(sent[0].second["percent"], 0);
  EXPECT_FALSE(sent[0].second.contains("total_bytes"));
  advance(100);
  reporter(4096, std::nullopt);  // percent stays 0: at most one record per 250 ms
  EXPECT_EQ(sent.size(), 1u);
  advance(900);
  // The suppressed 4096 was never sampled, so this count is compared with the first 2048 and reads
  // as a standstill, not as a restart. A speed of 0 is reported, but no time can be derived from
  // it.
  reporter(2048, std::nullopt);  // no progress over a second: speed 0, no estimate
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back().second["bytes_per_sec"], 0);
  EXPECT_FALSE(sent.back().second.contains("eta_secs"));
  // More than 250 ms must pass, since the percent stays 0 without a total and the restart record
  // would otherwise be suppressed.
  advance(300);
  reporter(10, std::nullopt);  // the download started over: the speed is forgotten
  EXPECT_FALSE(sent.back().second.contains("bytes_per_sec"));
}

// No clock is passed, so the real steady clock is used; the first call is sent at once, whatever
// the time.
TEST_F(ProgressFixture, RepairingDownloadsSayRepairing) {
  DownloadProgressReporter repairing{app, StepContext{0, 1, true}};
  repairing(1, 2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second["stage"], "repairing");
  EXPECT_EQ(sent[0].second["repairing"], true);
}

}  // namespace
}  // namespace varnex::installer
