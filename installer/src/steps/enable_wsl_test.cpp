/*
 * Drives the step and the DISM query against a scripted machine that supplies DISM's exit codes
 * and feature states and records its runs, the progress events and the registry values. The step's
 * tests check the returned answer together with what is left behind: the resume marker on a plain
 * success, the RunOnce entry and the Stage1Reboot value on a restart, and none of them when a
 * feature fails. Cases that would see each other's leftovers get a machine of their own. The query
 * is tested both through a scripted DISM run and directly on sample output.
 */
#include "installer/src/steps/enable_wsl.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/fs/atomic_file.h"
#include "installer/src/base/reg.h"
#include "installer/src/setup/errors.h"
#include "installer/src/steps/testing/scripted_machine.h"

namespace varnex::installer {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using Machine = scripted::ServicingMachine;

// Both features start as Disabled and the installer program exists on disk. Tests that build their
// own Machine do not get this setup: the restart cases put the program there again, while the
// failure cases do without it because they end before anything is armed.
struct EnableWsl : ::testing::Test {
  Machine m;
  RunningInstaller self{scripted::kDownloadedInstaller, {"--stage1"}};

  void SetUp() override {
    m.put_file(scripted::kDownloadedInstaller, "installer program", 0755);
    m.set_features({{std::string(kWslFeature), "Disabled"}, {std::string(kVmpFeature), "Disabled"}});
  }
  // Sets the exit code DISM gives for each feature, so a test can make one succeed and the other
  // fail or ask for a restart.
  void script_dism(std::int64_t wsl, std::int64_t vmp) {
    m.script("dism", {{"enable_exit_codes", {{std::string(kWslFeature), wsl}, {std::string(kVmpFeature), vmp}}}});
  }
  // Lists the whole "/featurename:..." arguments in the order DISM was run. Feature queries are
  // left out because their second argument is "/english"; the size test comes first so that the
  // indexing stays in range.
  std::vector<std::string> enabled_features() {
    std::vector<std::string> out;
    for (const auto& run : m.runs("dism"))
      if (run.size() > 2 && run[1] == "/enable-feature") out.push_back(run[2]);
    return out;
  }
  // The result of the read is not checked here; the caller looks for the expected text in what
  // came back.
  std::string marker() {
    std::string s;
    fs::read_file(m.data_dir() / "stage1-resume.json", s);
    return s;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : m.events()) out.push_back(e["message"].get<std::string>());
    return out;
  }
};

TEST_F(EnableWsl, BothFeaturesOnWithoutRestartWriteTheMarkerOnly) {
  script_dism(0, 0);
  auto result = enable_wsl(m.emitter(), false, self);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(*result);
  // Comparing the full list fixes the order of the features and also shows that DISM ran exactly
  // twice.
  EXPECT_EQ(m.runs("dism"),
            (std::vector<std::vector<std::string>>{
                {"/online", "/enable-feature", "/featurename:Microsoft-Windows-Subsystem-Linux", "/all", "/norestart"},
                {"/online", "/enable-feature", "/featurename:VirtualMachinePlatform", "/all", "/norestart"}}));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Enabling Windows Subsystem for Linux…", "Enabling Virtual Machine Platform…",
                                                  "WSL is enabled."}));
  const auto& last = m.events().back();
  EXPECT_EQ(last["phase"], "install_wsl");
  EXPECT_EQ(last["stage"], "installing");
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(last["reboot_required"], false);
  EXPECT_EQ(m.events()[1]["percent"], 50);
  // The step sets no position within a larger run, so these counters stay at their starting
  // values, and "done" stays false even in the last record.
  for (const auto& e : m.events()) {
    EXPECT_EQ(e["step_index"], 0);
    EXPECT_EQ(e["step_total"], 0);
    EXPECT_EQ(e["overall_percent"], 0);
    EXPECT_EQ(e["done"], false);
  }
  EXPECT_NE(marker().find("\"last_completed_phase\": \"install_wsl\""), std::string::npos);
  // Without a restart nothing may be armed, or the installer would start again at a later sign-in
  // for no reason.
  EXPECT_EQ(m.hklm(kRunOnceKey, "!VarnexResumeSetup"), std::nullopt);
  EXPECT_EQ(m.hklm(kDesktopKey, "Stage1Reboot"), std::nullopt);
  EXPECT_EQ(m.feature(kWslFeature), "Enabled");
  EXPECT_EQ(m.feature(kVmpFeature), "Enabled");
}

// In each pair one feature answers 3010 and the other 0. The pair 3010/0 would fail if the second
// exit code overwrote the first instead of adding to it.
TEST_F(EnableWsl, EitherFeatureAskingForARestartArmsTheResume) {
  for (auto [wsl, vmp] : {std::pair{3010, 0}, std::pair{0, 3010}}) {
    SCOPED_TRACE(::testing::Message() << wsl << "/" << vmp);
    // A new machine for each pair keeps the registry values armed by the first from satisfying the
    // checks of the second.
    Machine fresh;
    fresh.put_file(scripted::kDownloadedInstaller, "installer program", 0755);
    fresh.script("dism", {{"enable_exit_codes", {{std::string(kWslFeature), wsl}, {std::string(kVmpFeature), vmp}}}});
    auto result = enable_wsl(fresh.emitter(), false, self);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(*result);
    const auto& last = fresh.events().back();
    EXPECT_EQ(last["message"], "Restart required to finish enabling WSL. Resume armed.");
    EXPECT_EQ(last["stage"], "reboot");
    EXPECT_EQ(last["percent"], 100);
    EXPECT_EQ(last["reboot_required"], true);
    // The resume command is the staged copy in quotes, then the arguments of the running
    // installer, here "--stage1", then "--resume".
    EXPECT_EQ(fresh.hklm(kRunOnceKey, "!VarnexResumeSetup"),
              std::string("\"") + scripted::kStagedInstaller + "\" --stage1 --resume");
    EXPECT_EQ(fresh.hklm(kDesktopKey, "Stage1Reboot"), "1");
  }
}

TEST_F(EnableWsl, SimulatedRestartSwitchCountsOnlyWhenNotEmpty) {
  script_dism(0, 0);
  {
    // The inner scope ends the empty setting before the variable is set to "1" for the second run.
    testing_support::ScopedEnv empty("VARNEX_SIMULATE_REBOOT", "");
    auto result = enable_wsl(m.emitter(), false, self);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(*result);
  }
  testing_support::ScopedEnv set("VARNEX_SIMULATE_REBOOT", "1");
  auto result = enable_wsl(m.emitter(), false, self);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(enabled_features().size(), 4u);  // both features ran both times
  EXPECT_EQ(m.hklm(kDesktopKey, "Stage1Reboot"), "1");
}

// The class is DISM's exit code's: a time-out is tried again, a full disk or a refusal is the user's to mend,
// plain or as an HRESULT; any other code is final.
TEST_F(EnableWsl, FailuresEndTheStepAtOnceWithTheirTexts) {
  // The codes are 64 bits wide so that a case can give them in unsigned form; dism_runs tells
  // which feature fails, 1 for WSL and 2 for the Virtual Machine Platform.
  struct Case {
    std::int64_t wsl, vmp;
    const char* text;
    std::size_t dism_runs;
    ErrorClass cls;
  };
  // In the case 3010/87 the first feature asks for a restart and the second fails: the failure
  // wins, and the checks below see that no resume was armed.
  const Case cases[] = {
      {1, 0, "WSL feature enable failed (exit 1)", 1, ErrorClass::Fatal},
      {3010, 87, "VM Platform feature enable failed (exit 87)", 2, ErrorClass::Fatal},
      {4294967295LL, 0, "WSL feature enable failed (exit -1)", 1, ErrorClass::Fatal},
      {-2146498548LL, 0, "WSL feature enable failed (exit -2146498548)", 1, ErrorClass::Fatal},
      {1460, 0, "WSL feature enable failed (exit 1460)", 1, ErrorClass::Retryable},
      {0, 0x800705B4LL, "VM Platform feature enable failed (exit -2147023436)", 2, ErrorClass::Retryable},
      {112, 0, "WSL feature enable failed (exit 112)", 1, ErrorClass::UserFixable},
      {0, 0x80070070LL, "VM Platform feature enable failed (exit -2147024784)", 2, ErrorClass::UserFixable},
      {5, 0, "WSL feature enable failed (exit 5)", 1, ErrorClass::UserFixable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Machine fresh;
    fresh.set_features({{std::string(kWslFeature), "Disabled"}, {std::string(kVmpFeature), "Disabled"}});
    // Narrowing to 32 bits gives the signed value the message shows: 4294967295 becomes -1, and
    // 0x800705B4 becomes -2147023436.
    fresh.script("dism", {{"enable_exit_codes", {{std::string(kWslFeature), static_cast<std::int32_t>(c.wsl)},
                                                 {std::string(kVmpFeature), static_cast<std::int32_t>(c.vmp)}}}});
    auto result = enable_wsl(fresh.emitter(), false, self);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(classify_failure(result.failure()), c.cls);
    EXPECT_EQ(fresh.runs("dism").size(), c.dism_runs);
    // The last record is still the announcement of the feature that failed; the step sends no
    // failure record and reports through its result alone.
    EXPECT_EQ(fresh.events().back()["message"], c.dism_runs == 1 ? "Enabling Windows Subsystem for Linux…"
                                                                  : "Enabling Virtual Machine Platform…");
    EXPECT_EQ(fresh.hklm(kRunOnceKey, "!VarnexResumeSetup"), std::nullopt);
    EXPECT_EQ(fresh.hklm(kDesktopKey, "Stage1Reboot"), std::nullopt);
    EXPECT_FALSE(fsys::exists(fresh.data_dir() / "stage1-resume.json"));
  }
}

TEST_F(EnableWsl, DismThatCannotStartAndFailedMarkersAreReportedWithTheirPrefixes) {
  {
    // With PATH pointing at a folder that holds no DISM the program cannot be started, so the
    // error is the system's text behind the step's prefix, not an exit code.
    testing_support::ScopedEnv no_tools("PATH", (m.root() / "empty").string());
    auto result = enable_wsl(m.emitter(), false, self);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "dism enable WSL failed: No such file or directory (os error 2)");
  }
  script_dism(0, 0);
  // A plain file in place of the data folder makes every write below it fail. DISM still answers 0
  // for both features, so the error can only come from the marker.
  fsys::remove_all(m.host("C:\\ProgramData\\Varnex"));
  m.put_file("C:\\ProgramData\\Varnex", "a file where the folder belongs");
  auto no_marker = enable_wsl(m.emitter(), false, self);
  ASSERT_FALSE(no_marker.ok());
  EXPECT_TRUE(no_marker.error().starts_with("write resume marker: ")) << no_marker.error();

  // The same obstacle now meets the restart path, which has to fail under its own prefix and leave
  // no RunOnce entry behind.
  testing_support::ScopedEnv restart("VARNEX_SIMULATE_REBOOT", "1");
  auto not_armed = enable_wsl(m.emitter(), false, self);
  ASSERT_FALSE(not_armed.ok());
  EXPECT_TRUE(not_armed.error().starts_with("persist reboot state: ")) << not_armed.error();
  EXPECT_EQ(m.hklm(kRunOnceKey, "!VarnexResumeSetup"), std::nullopt);
}

TEST_F(EnableWsl, RepairingShowsInEveryRecord) {
  script_dism(0, 0);
  ASSERT_TRUE(enable_wsl(m.emitter(), true, self).ok());
  // This loop has to come before the second run, whose last record has the stage "reboot" and
  // would fail the check.
  for (const auto& e : m.events()) {
    EXPECT_EQ(e["stage"], "repairing");
    EXPECT_EQ(e["repairing"], true);
  }
  testing_support::ScopedEnv restart("VARNEX_SIMULATE_REBOOT", "1");
  ASSERT_TRUE(enable_wsl(m.emitter(), true, self).ok());
  // The restart replaces the stage "repairing", so from there on only the flag tells that this is
  // a repair.
  EXPECT_EQ(m.events().back()["stage"], "reboot");
  EXPECT_EQ(m.events().back()["repairing"], true);
}

TEST_F(EnableWsl, InstallWslCommandAnswersWhetherARestartIsNeeded) {
  script_dism(3010, 3010);
  auto answer = install_wsl(m.emitter(), self);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(*answer);
  EXPECT_EQ(m.events().front()["stage"], "installing");
  // After 3010 the feature is pending, a state that windows_feature_enabled answers with false.
  EXPECT_EQ(m.feature(kWslFeature), "Enable Pending");
}

TEST(WindowsFeatureEnabled, FollowsDismStateLine) {
  Machine m;
  m.set_features({{"A", "Enabled"}, {"B", "Disabled"}, {"C", "Enable Pending"}});
  EXPECT_TRUE(windows_feature_enabled("A"));
  EXPECT_FALSE(windows_feature_enabled("B"));
  EXPECT_FALSE(windows_feature_enabled("C"));
  EXPECT_EQ(m.runs("dism").front(),
            (std::vector<std::string>{"/online", "/english", "/get-featureinfo", "/featurename:A"}));
  // DISM failing for an unknown name still prints no enabled state.
  m.script("dism", {{"known_features", {"A"}}});
  EXPECT_FALSE(windows_feature_enabled("D"));
  // "A" was reported as enabled above, so the false here comes from DISM not starting; the query
  // has no separate error answer.
  testing_support::ScopedEnv no_tools("PATH", (m.root() / "empty").string());
  EXPECT_FALSE(windows_feature_enabled("A"));
}

TEST(WindowsFeatureEnabled, StateLineRules) {
  struct Case {
    const char* output;
    bool enabled;
  };
  // The rows take the conditions apart: "State Enabled" lacks the colon, "The state is : enabled"
  // does not begin with "state", and "State : Enable Pending" does not end with "enabled". The
  // padded row with "\r\n" needs the trimming, and the upper-case row the lower-casing.
  const Case cases[] = {
      {"Feature Name : X\nState : Enabled\n", true},
      {"   State : Enabled   \r\n", true},
      {"STATE:ENABLED", true},
      {"State : Disabled\n", false},
      {"State : Enable Pending\n", false},
      {"State : Disabled with Payload Removed\n", false},
      {"State Enabled\n", false},
      {"The state is : enabled\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(feature_info_says_enabled(c.output), c.enabled) << c.output;
}

}  // namespace
}  // namespace varnex::installer
