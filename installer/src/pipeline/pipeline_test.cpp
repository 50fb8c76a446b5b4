/*
 * Checks the stage-1 run from its planning rules up to whole runs, on a scripted machine whose
 * registry, files and Windows features each test sets itself. The planning tests hand built-up
 * probes to the decision functions; the runner and pipeline tests pass a PhaseBodies of lambdas,
 * so a test decides both what a phase reports and what it leaves behind for the next probe. The
 * machine keeps the progress records in order, and most expectations read them back. The last
 * error is reached through free functions, not through the machine, so tests that look at it clear
 * it around their run.
 */
#include "installer/src/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "installer/src/base/diag_log.h"
#include "installer/src/base/reg.h"
#include "installer/src/steps/enable_wsl.h"
#include "installer/src/steps/machine_probe.h"
#include "installer/src/steps/markers.h"
#include "installer/src/pipeline/phase_runner.h"
#include "installer/src/steps/reboot_resume.h"
#include "installer/src/setup/step_rules.h"
#include "installer/src/steps/image_download_step.h"
#include "installer/src/steps/testing/image_files.h"
#include "installer/src/steps/testing/scripted_machine.h"
#include "installer/src/steps/wsl2_default.h"

namespace varnex::installer {
namespace {

using Machine = scripted::ServicingMachine;
using P = Phase;

// A machine with everything in place at the target version.
MachineProbe healthy_probe() {
  // Every check the planner makes passes on this probe, so a test can spoil one field and see
  // which phases come back. The version equals the target the tests expect, 3.0.17.
  MachineProbe p;
  p.image.payload_healthy = true;
  p.image.file_exists = true;
  p.image.registry_path = "C:\\ProgramData\\Varnex\\Desktop\\shared\\varnex-vm.wsl.gz";
  p.image.registry_path_canonical = true;
  p.installed_version = "3.0.17";
  p.exe_present = true;
  p.version_status = InstallVersionStatus::SetupVersion;
  p.wsl_feature_enabled = p.vmp_feature_enabled = p.wsl2_default = p.markers_ok = true;
  return p;
}

// One table puts the same probes through all the decision functions, so they cannot drift apart:
// the expected plan, the health verdict and the component health must tell the same story for each
// machine.
TEST(MachinePlan, FollowsTheProbe) {
  struct Case {
    const char* name;
    MachineProbe probe;
    std::vector<Phase> plan;
    // These are four separate answers. An installed 3.1.0 needs no install and still is not
    // current, so the first two are not opposites; the legacy row has a prior install but is not
    // updated in place, so the last two differ as well.
    bool needs_master, current, prior, update;
  };
  // 3.1.0 is above the target 3.0.17. An installer that only compared for equality would plan
  // InstallMaster here and put the older version over it.
  MachineProbe newer = healthy_probe();
  newer.installed_version = "3.1.0";
  // Only the three numbers count when deciding whether to install: 3.0.17-beta.1 reads as 3.0.17,
  // which is not older than the target, so the plan stays empty although the version is not
  // reported as current.
  MachineProbe beta = healthy_probe();
  beta.installed_version = "3.0.17-beta.1";
  beta.version_status = InstallVersionStatus::LegacyMasterVersion;
  // The program file is there but no version could be read. Everything else keeps its default, so
  // the plan is the same as for the empty machine, yet the program's presence makes it a prior
  // install handled in update mode.
  MachineProbe malformed;
  malformed.exe_present = true;
  malformed.version_status = InstallVersionStatus::MalformedLegacy;
  // The image itself is fine and only its recorded path is off, so rewriting the markers is enough
  // and no download is planned.
  MachineProbe stale_path = healthy_probe();
  stale_path.image.registry_path_canonical = false;
  // FinishMarkers follows InstallMaster even though markers_ok is still true in this probe: the
  // markers carry the version, and that is about to change.
  MachineProbe old = healthy_probe();
  old.installed_version = "3.0.16";
  // The program file is still marked present, but with the version status Absent the run must
  // treat the package as a fresh install, after RemoveLegacyInstalls has run.
  MachineProbe legacy = healthy_probe();
  legacy.installed_version.reset();
  legacy.version_status = InstallVersionStatus::Absent;
  legacy.legacy_present = true;
  const Case cases[] = {
      {"empty", MachineProbe{}, {P::DownloadImage, P::EnableWsl, P::SetWsl2Default, P::InstallMaster, P::FinishMarkers},
       true, false, false, false},
      {"healthy", healthy_probe(), {}, false, true, true, true},
      {"newer installed: no downgrade", newer, {}, false, false, true, true},
      {"pre-release of the target", beta, {}, false, false, true, true},
      {"malformed legacy version", malformed, {P::DownloadImage, P::EnableWsl, P::SetWsl2Default, P::InstallMaster,
       P::FinishMarkers}, true, false, true, true},
      {"image path not canonical", stale_path, {P::FinishMarkers}, false, true, true, true},
      {"older version", old, {P::InstallMaster, P::FinishMarkers}, true, false, true, true},
      {"earlier installation without a version record: a fresh install", legacy,
       {P::RemoveLegacyInstalls, P::InstallMaster, P::FinishMarkers}, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_phases(c.probe, kTargetVersion), c.plan);
    // Ties health to the plan: a machine is healthy exactly when nothing is left to do, which is
    // what lets a run stop once the plan is empty.
    EXPECT_EQ(machine_healthy(c.probe, kTargetVersion), c.plan.empty());
    EXPECT_EQ(master_needs_install(c.probe, kTargetVersion), c.needs_master);
    EXPECT_EQ(master_current(c.probe, kTargetVersion), c.current);
    EXPECT_EQ(has_prior_install(c.probe), c.prior);
    EXPECT_EQ(master_update_mode(c.probe), c.update);
    EXPECT_EQ(component_health_from_probe(c.probe).master_ok, !c.needs_master);
  }
  // The first argument alone makes a run a repair. Without it the second and third must both be
  // true; either one on its own leaves the run an installation.
  EXPECT_FALSE(is_repair_run(false, true, false)) << "an untouched machine is set up, not repaired";
  EXPECT_TRUE(is_repair_run(false, true, true));
  EXPECT_TRUE(is_repair_run(true, false, false));
  EXPECT_FALSE(is_repair_run(false, false, true));
}

// Parsing never fails: a suffix after the digits is dropped, and a part that is missing or has no
// leading digits counts as 0. So "3.x" gives 3, 0, 0 and the empty text gives three zeros.
TEST(MachinePlan, VersionsCompareAsThreeNumbers) {
  using T = std::array<std::uint64_t, 3>;
  EXPECT_EQ(parse_version_triple("3.0.17-beta.1"), (T{3, 0, 17}));
  EXPECT_EQ(parse_version_triple("3.x"), (T{3, 0, 0}));
  EXPECT_EQ(parse_version_triple("1.2"), (T{1, 2, 0}));
  EXPECT_EQ(parse_version_triple(""), (T{0, 0, 0}));
  // The parts compare as numbers, so 17 is above 9, where a text comparison would put "9" last. In
  // the next line both sides read as 3, 0, 17, and equal is not newer.
  EXPECT_TRUE(version_newer("3.0.17", "3.0.9"));
  EXPECT_FALSE(version_newer("3.0.17", "3.0.17-rc1"));
  // The limit is reached at 6, not after it. That is why the run on an unchanging machine further
  // down starts five steps and gives up on its sixth pass.
  EXPECT_FALSE(replan_limit_reached(5));
  EXPECT_TRUE(replan_limit_reached(6));
}

// With the phase whose check failed, the message names it and adds that phase's own explanation;
// with nullopt it opens in general terms. The remaining steps are listed in plan order both times.
TEST(PhaseRunner, GivingUpNamesTheStepsByTheirLabels) {
  const Phase remaining[] = {P::InstallMaster, P::FinishMarkers};
  EXPECT_EQ(unfinished_setup_message(6, remaining, P::InstallMaster),
            "Setup could not complete \"Install Varnex Desktop\" after 6 attempts. The Varnex Desktop installer ran "
            "but the application files are still missing or the wrong version. Remaining steps: Install Varnex "
            "Desktop, Finalize installation.");
  EXPECT_EQ(unfinished_setup_message(6, remaining, std::nullopt),
            "Setup did not finish after 6 attempts. Remaining steps: Install Varnex Desktop, Finalize installation.");
}

// The evidence is a single line of the fields that decide the phase's check, so a log shows why a
// phase that reported success was still found unhealthy.
TEST(PhaseRunner, EvidenceSaysWhatTheProbeSaw) {
  MachineProbe p = healthy_probe();
  p.installed_version = "3.0.16";
  EXPECT_EQ(phase_evidence(P::InstallMaster, p),
            "master_present=true master_version=Some(\"3.0.16\") version_source=SetupVersion expected=3.0.17");
  EXPECT_EQ(phase_evidence(P::EnableWsl, MachineProbe{}), "wsl_enabled=false vmp_enabled=false");
  // A probe with no image still yields a full line: the unknown size prints as None and the empty
  // path leaves nothing after "path=".
  EXPECT_EQ(phase_evidence(P::DownloadImage, MachineProbe{}), "image status=Missing format=Missing exists=false size=None path=");
  // The program file exists in this probe, but 3.0.16 is below the target: presence alone does not
  // make the InstallMaster component healthy.
  EXPECT_FALSE(phase_component_healthy(P::InstallMaster, p));
  EXPECT_TRUE(phase_component_healthy(P::FinishMarkers, healthy_probe()));
}

// Bodies that do nothing; the test swaps in the one it watches.
PhaseBodies idle_bodies(std::vector<std::chrono::milliseconds>* sleeps) {
  // Every body returns false, meaning success without a restart; true would ask for one and end
  // the run. All of the entries are filled, so a test can replace one and leave the rest callable.
  PhaseBodies b;
  b.remove_legacy_installs = [](const EventEmitter&, const StepContext&, const MachineProbe&) -> Result<bool> {
    return false;
  };
  b.download_image = [](const EventEmitter&, const StepContext&) -> Result<bool> { return false; };
  b.enable_wsl = [](const EventEmitter&, bool) -> Result<bool> { return false; };
  b.set_wsl2_default = []() -> Result<bool> { return false; };
  b.install_master = [](const EventEmitter&, const StepContext&, bool, bool) -> Result<bool> { return false; };
  b.finish_markers = [](const MachineProbe&) -> Result<bool> { return false; };
  // Notes the delay instead of waiting, so the retry tests take no real time. The lambda keeps the
  // raw pointer, so the vector must outlive the bodies.
  b.sleep = [sleeps](std::chrono::milliseconds d) { sleeps->push_back(d); };
  return b;
}

// The failure's text alone decides the class here: a timeout is retryable and gets three attempts,
// a denied access needs the user and is tried once.
TEST(PhaseRunner, RetriesOnlyTransientFailuresAtMostThreeTimes) {
  struct Case {
    const char* failure;
    int attempts;
    const char* cls;
  } cases[] = {{"download timed out", 3, "retryable"}, {"Access is denied", 1, "user_fixable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    Machine m;
    clear_last_error();
    std::vector<std::chrono::milliseconds> sleeps;
    PhaseBodies b = idle_bodies(&sleeps);
    int calls = 0;
    b.download_image = [&](const EventEmitter&, const StepContext&) -> Result<bool> {
      ++calls;
      return err(c.failure);
    };
    // The only true flag in this call sits in the StepContext, and it is what the retry record's
    // "repairing" stage below comes from.
    auto r = run_phase(m.emitter(), P::DownloadImage, false, StepContext{0, 2, true}, false, MachineProbe{}, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.failure);
    EXPECT_EQ(calls, c.attempts);
    // Delays lie between attempts and none follows the last: three attempts give two, a single
    // attempt gives none.
    ASSERT_EQ(sleeps.size(), static_cast<std::size_t>(c.attempts - 1));
    if (c.attempts == 3) {
      // The delay doubles from 2 to 4 seconds with less than half a second added on top. The exact
      // extra is not fixed, so only the range can be checked.
      EXPECT_GE(sleeps[0].count(), 2000);
      EXPECT_LT(sleeps[0].count(), 2500);
      EXPECT_GE(sleeps[1].count(), 4000);
      EXPECT_LT(sleeps[1].count(), 4500);
      const auto& retry = m.events()[0];
      EXPECT_EQ(retry["stage"], "repairing");
      EXPECT_EQ(retry["error_class"], "retryable");
      // The compared text stops at "2." because the digits after it depend on the extra delay. A
      // prefix match with rfind at position 0 leaves the remainder open.
      EXPECT_EQ(retry["message"].get<std::string>().rfind(
                    "Downloading Varnex VM image failed: download timed out (retrying in 2.", 0), 0u)
          << "the installation label even when repairing, and the reason";
    }
    // Each attempt sends exactly one record: a retry record while attempts are left, the error
    // record after the last one. Three attempts therefore give two retries and one error, and the
    // runner adds no start record of its own.
    ASSERT_EQ(m.events().size(), static_cast<std::size_t>(c.attempts));
    const auto& last = m.events().back();
    EXPECT_EQ(last["stage"], "error");
    EXPECT_EQ(last["error_class"], c.cls);
    EXPECT_EQ(last["message"], c.failure);
    // The stored last error must agree with the final record in its class and also names the
    // phase, so a later start can tell where the run stopped.
    auto recorded = load_last_error();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->error_class, c.cls);
    EXPECT_EQ(recorded->phase, "download_image");
    clear_last_error();
  }
}

// The start record words a repair differently, "Re-downloading", while the retry message in the
// test above keeps the installation label.
TEST(PhaseRunner, StepStartCarriesThePlaceAndTheRepairLabel) {
  Machine m;
  step_start(m.emitter(), P::DownloadImage, 1, 3, true, MachineProbe{});
  const auto& r = m.events().at(0);
  EXPECT_EQ(r["phase"], "download_image");
  EXPECT_EQ(r["message"], "Re-downloading Varnex VM image\u2026");
  EXPECT_EQ(r["stage"], "repairing");
  // One of three steps lies behind this one: 100 * 1 / 3, cut to the whole number 33.
  EXPECT_EQ(r["overall_percent"], 33);
  EXPECT_TRUE(r.contains("component_health"));
}

// The markers declare the setup complete, so finish_markers checks the probe first and refuses
// with a fixed code at the start of its text when a component is unhealthy.
TEST(CompletionMarkers, WholeOnlyWhenEveryComponentIsHealthy) {
  Machine m;
  auto refused = finish_markers(MachineProbe{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("markers_precondition_unmet", 0), 0u);
  EXPECT_FALSE(read_desktop_value(kBootstrapperPathValue)) << "nothing is written before the precondition holds";

  MachineProbe p = healthy_probe();
  // Without an installed version the markers fall back to the target version; with one they carry
  // what is really installed.
  p.installed_version.reset();
  EXPECT_EQ(marker_version(p), "3.0.17");
  p.installed_version = "3.0.18";
  // 3.0.18 is above the target and must be recorded as it is. Writing the target instead would
  // make the records claim an older program than the one on the machine.
  ASSERT_TRUE(finish_markers(p));
  EXPECT_EQ(read_desktop_value(kSetupVersionValue), "3.0.18");
  EXPECT_EQ(read_desktop_value(kMasterVersionValue), "3.0.18");
  EXPECT_EQ(read_desktop_value(kStage1DoneValue), "1");
  EXPECT_EQ(read_desktop_value(kWslImagePathValue), "C:\\ProgramData\\Varnex\\Desktop\\shared\\varnex-vm.wsl.gz")
      << "the canonical name even before the file exists";
}

// The continuation state lives in three places: the resume marker file, the RunOnce entry and the
// reboot value. The second call finds none of them and must still succeed, since the uninstall run
// clears them whether or not a restart was ever armed.
TEST(CompletionMarkers, ContinuationStateClearsTwice) {
  Machine m;
  ASSERT_TRUE(write_resume_marker("install_wsl"));
  ASSERT_TRUE(write_runonce_value(kRunOnceValueName, "\"C:\\x.exe\" --stage1 --resume"));
  ASSERT_TRUE(write_desktop_value(kRebootMarkerValue, "1"));
  ASSERT_TRUE(clear_continuation_state());
  ASSERT_TRUE(clear_continuation_state()) << "nothing left is no error";
  EXPECT_FALSE(read_desktop_value(kRebootMarkerValue));
  EXPECT_FALSE(read_hklm_string(kRunOnceKey, kRunOnceValueName));
  EXPECT_FALSE(std::filesystem::exists(resume_marker_path()));
}

// The old 3.0.16 is there to show that the record replaces an existing value. Both version values
// have to move together.
TEST(CompletionMarkers, AGoodPackageRunRecordsTheTargetVersion) {
  Machine m;
  ASSERT_TRUE(write_desktop_value(kSetupVersionValue, "3.0.16"));
  ASSERT_TRUE(record_installed_target());
  EXPECT_EQ(read_desktop_value(kSetupVersionValue), "3.0.17");
  EXPECT_EQ(read_desktop_value(kMasterVersionValue), "3.0.17");
}

// Phases that report success while the machine stays as it was: the run re-plans after each, gives up on the
// sixth pass, names the phase that failed its check and leaves a fatal last error.
TEST(Pipeline, AMachineThatDoesNotChangeEndsWithTheGivingUpText) {
  // With both features disabled and no image on the machine the plan starts with DownloadImage,
  // and the idle body leaves it that way pass after pass.
  Machine m;
  m.set_features({{std::string(kWslFeature), "Disabled"}, {std::string(kVmpFeature), "Disabled"}});
  clear_last_error();
  std::vector<std::chrono::milliseconds> sleeps;
  auto r = run_stage1_pipeline(m.emitter(), false, false, idle_bodies(&sleeps));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Setup could not complete \"Downloading Varnex VM image\" after 6 attempts.", 0), 0u)
      << r.error();
  const auto& events = m.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["phase"], "diagnose");
  EXPECT_EQ(events.front()["message"], "Checking your system\u2026");
  EXPECT_FALSE(events.front()["repairing"].get<bool>()) << "an untouched machine";
  EXPECT_EQ(events.back()["stage"], "error");
  EXPECT_EQ(events.back()["phase"], "download_image");
  EXPECT_EQ(events.back()["error_class"], "fatal");
  int starts = 0;
  // Adds one for each record whose stage is "installing". Passes one to five each start the
  // download and stop when its check fails; the sixth finds a plan still waiting and gives up
  // before starting anything.
  for (const auto& e : events) starts += e["stage"] == "installing";
  EXPECT_EQ(starts, 5) << "one step per pass: each pass stops at the phase whose check failed";
  auto recorded = load_last_error();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->error_class, "fatal");
  clear_last_error();
}

// A phase asking for a restart ends the run with success and no finish record.
TEST(Pipeline, ARestartEndsTheRunWithSuccess) {
  // Only the download asks for a restart, and it is the first phase of the plan, so the run has to
  // stop with the other phases still to do.
  Machine m;
  m.set_features({{std::string(kWslFeature), "Disabled"}, {std::string(kVmpFeature), "Disabled"}});
  std::vector<std::chrono::milliseconds> sleeps;
  PhaseBodies b = idle_bodies(&sleeps);
  b.download_image = [&](const EventEmitter&, const StepContext&) -> Result<bool> { return true; };
  ASSERT_TRUE(run_stage1_pipeline(m.emitter(), false, false, b));
  // A finish record would tell the window that setup is over while phases are still waiting for
  // the restart.
  for (const auto& e : m.events()) EXPECT_NE(e["phase"], "finish");
}

// The preflight refuses an old Windows before any step: a "blocked" record and a user-fixable last error.
TEST(Pipeline, APreflightBlockStopsBeforeAnyStep) {
  // The build number goes into the registry value before the run starts, because the preflight
  // comes ahead of planning and of every phase body.
  Machine m;
  m.set_string(winapi::registry::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
               "CurrentBuildNumber", "18361");
  clear_last_error();
  std::vector<std::chrono::milliseconds> sleeps;
  auto r = run_stage1_pipeline(m.emitter(), false, false, idle_bodies(&sleeps));
  ASSERT_FALSE(r);
  // Exactly two records: the one that opens the run and the block. A third would mean a step had
  // started or an error record had been sent from here.
  ASSERT_EQ(m.events().size(), 2u);
  EXPECT_EQ(m.events()[1]["phase"], "preflight");
  EXPECT_EQ(m.events()[1]["stage"], "blocked");
  EXPECT_EQ(m.events()[1]["error_class"], "user_fixable");
  // A blocked record does not count as the error record. If it did, the driver would take the
  // failure as already reported and keep its own record back.
  EXPECT_FALSE(error_emitted()) << "the driver follows with its own failure record";
  auto recorded = load_last_error();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->error_class, "user_fixable");
  EXPECT_EQ(recorded->phase, "preflight");
  EXPECT_EQ(recorded->message, r.error());
  clear_last_error();
}

// From the empty machine to healthy through the real probes, with bodies that do what the real steps leave
// behind; then a run finds nothing to do, and a repair run says so.
TEST(Pipeline, FromTheEmptyMachineToHealthyThenNothingToDo) {
  Machine m;
  m.set_features({{std::string(kWslFeature), "Disabled"}, {std::string(kVmpFeature), "Disabled"}});
  // Left over as if an earlier run had asked for a restart; the successful end has to remove it,
  // which is checked below.
  ASSERT_TRUE(write_desktop_value(kRebootMarkerValue, "1"));
  std::vector<std::chrono::milliseconds> sleeps;
  PhaseBodies b = idle_bodies(&sleeps);
  b.download_image = [](const EventEmitter&, const StepContext&) -> Result<bool> {
    // The folder does not exist on an empty machine, so it is made before the image is written.
    // The size lies 4096 bytes above the minimum so that the real image probe accepts the file.
    std::filesystem::create_directories(image_download_path().parent_path());
    testing::write_gzip_image(image_download_path(), 7, kMinImageBytes + 4096);
    return false;
  };
  b.enable_wsl = [&](const EventEmitter&, bool) -> Result<bool> {
    m.set_features({{std::string(kWslFeature), "Enabled"}, {std::string(kVmpFeature), "Enabled"}});
    return false;
  };
  // The real body is used here because the real probe reads back what it changes; an idle one
  // would leave the phase in every new plan.
  b.set_wsl2_default = default_phase_bodies().set_wsl2_default;
  int packages = 0;
  b.install_master = [&](const EventEmitter&, const StepContext&, bool, bool update) -> Result<bool> {
    ++packages;
    EXPECT_FALSE(update) << "nothing installed: a fresh install";
    // The package leaves two traces, the program file and the version record, and the healthy
    // verdict needs both. With only one of them the next probe would plan InstallMaster again.
    m.put_file("C:\\Program Files\\Varnex\\Desktop\\varnex-desktop.exe", "program", 0755);
    if (auto s = record_installed_target(); !s) return err(s.error());
    return false;
  };
  b.finish_markers = default_phase_bodies().finish_markers;

  auto r = run_stage1_pipeline(m.emitter(), false, false, b);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(packages, 1);
  EXPECT_EQ(m.events().back()["phase"], "finish");
  EXPECT_EQ(m.events().back()["message"], "Setup complete.");
  EXPECT_TRUE(m.events().back()["done"].get<bool>());
  EXPECT_EQ(read_desktop_value(kSetupVersionValue), "3.0.17");
  EXPECT_EQ(read_desktop_value(kStage1DoneValue), "1");
  EXPECT_FALSE(read_desktop_value(kRebootMarkerValue)) << "the continuation state is cleared";
  EXPECT_FALSE(load_last_error());

  // The machine is healthy now, so both turns plan nothing. Asking for a repair changes the
  // closing words and the repairing flag, but it does not force a phase to run: the package count
  // after the loop is still 1.
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "again");
    const std::size_t before = m.events().size();
    ASSERT_TRUE(run_stage1_pipeline(m.emitter(), false, repair, b));
    ASSERT_EQ(m.events().size(), before + 2) << "diagnose and finish only";
    EXPECT_EQ(m.events()[before]["phase"], "diagnose");
    EXPECT_EQ(m.events()[before]["message"], "Varnex Desktop is installed and healthy.");
    EXPECT_EQ(m.events()[before + 1]["message"],
              repair ? "Repair complete. Varnex Desktop is healthy." : "Varnex Desktop is installed and healthy.");
    EXPECT_EQ(m.events()[before + 1]["repairing"].get<bool>(), repair);
  }
  EXPECT_EQ(packages, 1);
}

// A machine where WSL is already on, WSL 2 is the default and an image lies in place (another program's doing, or
// what a set-up did before it asked for a restart) has no installation of the program: a fresh run and the run
// resumed after that restart are both an installation, "Setup complete.", not a repair.
TEST(Pipeline, AFirstInstallationOnAPreparedMachineIsWordedAsAnInstallation) {
  // Each turn builds its own Machine, so the resumed run does not find the installation left by
  // the fresh one.
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed" : "fresh");
    Machine m;
    // The default version is put at 1 before the run, and the real set_wsl2_default is swapped in
    // below so that the change reaches the next probe.
    ASSERT_EQ(m.run("wsl.exe", {"--set-default-version", "1"}).exit_code(), 0);
    std::filesystem::create_directories(image_download_path().parent_path());
    testing::write_gzip_image(image_download_path(), 7, kMinImageBytes + 4096);
    std::vector<std::chrono::milliseconds> sleeps;
    PhaseBodies b = idle_bodies(&sleeps);
    b.set_wsl2_default = default_phase_bodies().set_wsl2_default;
    b.install_master = [&](const EventEmitter&, const StepContext&, bool, bool) -> Result<bool> {
      m.put_file("C:\\Program Files\\Varnex\\Desktop\\varnex-desktop.exe", "program", 0755);
      if (auto s = record_installed_target(); !s) return err(s.error());
      return false;
    };
    b.finish_markers = default_phase_bodies().finish_markers;
    ASSERT_TRUE(run_stage1_pipeline(m.emitter(), resume, false, b));
    // Every record is checked, not just the last, because one step worded as a repair would
    // already be wrong for a first installation.
    for (const auto& e : m.events()) {
      EXPECT_FALSE(e["repairing"].get<bool>()) << e.dump();
      EXPECT_NE(e["stage"], "repairing") << e.dump();
    }
    EXPECT_EQ(m.events().back()["message"], "Setup complete.");
  }
  // The program's own traces make a run a repair.
  MachineProbe installed;
  installed.exe_present = true;
  EXPECT_TRUE(has_prior_program_install(installed));
  MachineProbe prepared;
  // Everything set here can exist without the program. has_prior_install counts such traces,
  // has_prior_program_install does not, and the wording of a run has to follow the second.
  prepared.wsl_feature_enabled = prepared.vmp_feature_enabled = prepared.wsl2_default = true;
  prepared.image.file_exists = true;
  EXPECT_FALSE(has_prior_program_install(prepared));
  EXPECT_TRUE(has_prior_install(prepared));
}

}  // namespace
}  // namespace varnex::installer
