#include "installer/src/pipeline/uninstall.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/eventually.h"
#include "common/testing/file_text.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/preflight.h"
#include "installer/src/base/reg.h"
#include "installer/src/setup/errors.h"
#include "installer/src/setup/phases.h"
#include "installer/src/base/testing/scripted_machine.h"

namespace varnex::installer {
namespace {

using ::varnex::testing_support::read_text;

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using json = nlohmann::json;
using scripted::ScriptedMachine;
using testing_support::ScopedEnv;

constexpr const char* kInstall = "C:\\Program Files\\Varnex\\Desktop";
constexpr const char* kEntry = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Varnex Desktop";

// Reads one JSON value per line. A file that does not exist gives an empty vector, since the
// stream never opens, so a test can ask for "no runs" without checking for the log first.
std::vector<json> json_lines(const stdfs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST(UninstallRules, CurveArgsAndStepIds) {
  // The rows pin the curve at chosen seconds. The last two show that it levels off at 89 however
  // long the uninstaller takes, even for the largest 64-bit count, so the bar cannot look finished
  // before the uninstaller is.
  const std::pair<std::uint64_t, std::uint32_t> curve[] = {{0, 0},   {1, 2},    {10, 22},  {30, 45},
                                                           {60, 60}, {120, 72}, {300, 81}, {599, 85},
                                                           {1u << 30, 89}, {~std::uint64_t{0}, 89}};
  for (const auto& [s, p] : curve) EXPECT_EQ(uninstaller_curve_percent(s), p) << s;
  EXPECT_EQ(uninstaller_args(false), (std::vector<std::string>{"/S"}));
  EXPECT_EQ(uninstaller_args(true), (std::vector<std::string>{"/S", "/DELETEAPPDATA"}));
  EXPECT_EQ(uninstall_step_id(UninstallStep::StopApp), "uninstall_stop_app");
  EXPECT_EQ(uninstall_step_id(UninstallStep::RunNsis), "uninstall_run_nsis");
  EXPECT_EQ(uninstall_step_id(UninstallStep::Verify), "uninstall_verify");
}

TEST(UninstallRules, TheUninstallersLimitFromTheArguments) {
  // Values from 1 to 600 seconds are taken, with spaces around the argument or the number ignored.
  // Zero, 601, a negative number and plain text all fall back to 600 instead of being clamped or
  // reported, and when the argument is repeated the first one counts.
  const std::pair<std::vector<std::string>, long> cases[] = {
      {{}, 600},
      {{"--uninstall"}, 600},
      {{"--e2e-uninstaller-timeout-secs=2"}, 2},
      {{" --e2e-uninstaller-timeout-secs= 45 "}, 45},
      {{"--e2e-uninstaller-timeout-secs=600"}, 600},
      {{"--e2e-uninstaller-timeout-secs=0"}, 600},
      {{"--e2e-uninstaller-timeout-secs=601"}, 600},
      {{"--e2e-uninstaller-timeout-secs=-5"}, 600},
      {{"--e2e-uninstaller-timeout-secs=abc"}, 600},
      {{"--e2e-uninstaller-timeout-secs=3", "--e2e-uninstaller-timeout-secs=4"}, 3},
  };
  for (const auto& [args, seconds] : cases)
    EXPECT_EQ(uninstall_settings(args).uninstaller_timeout.count(), seconds) << ::testing::PrintToString(args);
  EXPECT_EQ(UninstallSettings{}.uninstaller_timeout, std::chrono::seconds(600));
}

// A machine with the desktop program installed by its package: the program, the uninstaller stand-in as
// uninstall.exe, InstallDir, the Uninstall entry, the installer's markers and an armed restart.
class UninstallDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(state_);
    const auto dir = m_.make_dir(kInstall);
    stdfs::copy_file(testing_support::binary_dir() / "standins" / "bin" / "varnex-uninstall-standin", dir / "uninstall.exe");
    // A copy of sleep serves as the desktop program, so a running instance has the installed file
    // as its process image.
    stdfs::copy_file("/bin/sleep", dir / "varnex-desktop.exe");
    ASSERT_TRUE(write_desktop_value(kInstallDirValue, kInstall).ok());
    m_.set_string(RegHive::LocalMachine, kEntry, "DisplayName", "Varnex Desktop");
    // The location ties the entry to this installation: still_registered does not count an entry
    // that points elsewhere.
    m_.set_string(RegHive::LocalMachine, kEntry, "InstallLocation", kInstall);
    // The tests look only at whether these values exist, so any text will do.
    for (auto value : {kStage1DoneValue, kBootstrapperPathValue, kSetupVersionValue, kMasterVersionValue,
                       kWslImagePathValue, kLegacyCleanupDoneValue, kStage1RebootValue})
      ASSERT_TRUE(write_desktop_value(value, "x").ok());
    ASSERT_TRUE(write_runonce_value("!VarnexResumeSetup", "\"C:\\x.exe\" --stage1 --resume").ok());
    m_.write_file("C:\\ProgramData\\Varnex\\Desktop\\stage1-resume.json", "{}");
    m_.write_file("C:\\Users\\ana\\AppData\\Local\\Varnex\\Data\\store.json", "{}");
    clear_last_error();
  }

  // Each payload is dumped and parsed again to turn the ordered JSON into the plain kind that the
  // tests compare with. The lambda holds a pointer to the fixture, so it must not be called after
  // the test ends.
  EventEmitter emitter() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(event, kProgressEvent);
      records_.push_back(json::parse(payload.dump()));
    };
  }
  // Hands out a copy made under the lock, so the caller can walk through it while further records
  // arrive.
  std::vector<json> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before the driver starts the uninstaller.
  void control(const json& j) { std::ofstream(state_ / "control.json") << j.dump(); }
  std::vector<json> uninstaller_runs() const { return json_lines(state_ / "invocations.log"); }
  std::vector<json> taskkill_runs() const { return json_lines(state_ / "taskkill" / "invocations.log"); }
  bool marker_present(std::string_view value) const { return read_desktop_value(value).has_value(); }
  stdfs::path last_error_file() const { return data_dir() / kLastErrorFileName; }

  // The installed program, running as a user's would (or a program of that name elsewhere).
  pid_t start_desktop_program(std::string exe = {}) {
    if (exe.empty()) exe = m_.host(std::string(kInstall) + "\\varnex-desktop.exe").string();
    // The first entry is the program's own name and the second is the number of seconds to sleep,
    // long enough to outlast a test.
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("600"), nullptr};
    pid_t pid = -1;
    // ASSERT macros need a function that returns void, so a failed spawn is only noted here and
    // the callers check that the pid is above zero.
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  }

  // The order of these members matters: state_ is built from the machine's temporary folder, and
  // the environment variables after it are built from state_. Members are destroyed in reverse, so
  // the variables go before the folder does.
  ScriptedMachine m_;
  stdfs::path state_ = m_.tmp.path() / "uninstaller";
  ScopedEnv state_env_{"VARNEX_UNINSTALL_STANDIN_DIR", state_.string()};
  ScopedEnv taskkill_env_{"VARNEX_TASKKILL_STATE", (state_ / "taskkill").string()};
  ScopedEnv local_env_{"LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local"};
  std::mutex mu_;
  std::vector<json> records_;
};

TEST_F(UninstallDriverTest, RemovesEverythingWithTheLocalData) {
  const pid_t app = start_desktop_program();
  ASSERT_GT(app, 0);
  // The program is up (its image is the installed file) before the driver looks for it.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return stdfs::read_symlink("/proc/" + std::to_string(app) + "/exe").filename() == "varnex-desktop.exe"; }, 10s));

  // A program of the same name outside this machine's drives (another test's, the host's) is spared.
  const auto outside = m_.tmp.path() / "outside" / "varnex-desktop.exe";
  stdfs::create_directories(outside.parent_path());
  stdfs::copy_file("/bin/sleep", outside);
  const pid_t bystander = start_desktop_program(outside.string());
  ASSERT_GT(bystander, 0);

  const Status result = uninstall_driver(emitter(), true);
  ASSERT_TRUE(result.ok()) << result.error();
  // With WNOHANG, waitpid returns 0 while the child is still running; it would return the pid if
  // the driver had ended it.
  EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "still running";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);

  int status = 0;
  // The program is a child of this test, so it has to be collected here. Polling without blocking
  // lets the test fail after ten seconds instead of hanging when nobody ended the program.
  ASSERT_TRUE(testing_support::eventually([&] { return ::waitpid(app, &status, WNOHANG) == app; }, 10s))
      << "the running program was ended";
  // Tells a forced end from sleep returning by itself, which would count as a normal exit.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const auto kills = taskkill_runs();
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0]["args"], json({"/F", "/IM", "varnex-desktop.exe", "/T"}));
  // The list holds the one pid inside the machine's drives, so the bystander with the same image
  // name was not even matched.
  EXPECT_EQ(kills[0]["matched"], json({app}));

  const auto runs = uninstaller_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], json({"/S", "/DELETEAPPDATA"}));
  EXPECT_FALSE(stdfs::exists(m_.host(kInstall)));
  EXPECT_FALSE(stdfs::exists(m_.host("C:\\Users\\ana\\AppData\\Local\\Varnex\\Data")));
  EXPECT_FALSE(m_.key_exists(RegHive::LocalMachine, kEntry));
  for (auto value : {kInstallDirValue, kStage1DoneValue, kBootstrapperPathValue, kSetupVersionValue,
                     kMasterVersionValue, kWslImagePathValue, kLegacyCleanupDoneValue, kStage1RebootValue})
    EXPECT_FALSE(marker_present(value)) << value;
  EXPECT_FALSE(read_hklm_string(kRunOnceKey, "!VarnexResumeSetup").has_value());
  EXPECT_FALSE(stdfs::exists(data_dir() / "stage1-resume.json"));
  EXPECT_FALSE(stdfs::exists(last_error_file()));

  const auto r = records();
  // Stops the test here when records are lacking, because the checks below index into the vector.
  ASSERT_GE(r.size(), 6u);
  // The columns are phase, step percent, overall percent and message. With three steps the overall
  // value follows overall_percent: step 0 at 100 gives (0 + 100) / 3 = 33, and step 1 at 0 gives
  // (100 + 0) / 3, again 33, so the bar does not move between steps.
  const std::vector<std::tuple<std::string, unsigned, unsigned, std::string>> expected = {
      {"uninstall_stop_app", 0, 0, "Closing Varnex Desktop\u2026"},
      {"uninstall_stop_app", 100, 33, "Varnex Desktop closed."},
      {"uninstall_run_nsis", 0, 33, "Removing Varnex Desktop, the Varnex VM, and your local data\u2026"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r[i]["phase"], std::get<0>(expected[i]));
    EXPECT_EQ(r[i]["percent"], std::get<1>(expected[i]));
    EXPECT_EQ(r[i]["overall_percent"], std::get<2>(expected[i]));
    EXPECT_EQ(r[i]["message"], std::get<3>(expected[i]));
    EXPECT_EQ(r[i]["stage"], "uninstalling");
    EXPECT_EQ(r[i]["step_total"], 3);
    EXPECT_EQ(r[i]["correlation_id"], correlation_id());
  }
  // A quick uninstaller: no curve records, straight from 0 to 100.
  EXPECT_EQ(r[3]["message"], "Varnex Desktop removed.");
  // Step 1 at 100 percent gives (100 + 100) / 3, cut down to 66.
  EXPECT_EQ(r[3]["overall_percent"], 66);
  EXPECT_EQ(r[4]["message"], "Verifying removal\u2026");
  const json& last = r.back();
  // Two records for each of the three steps, an opening one and a closing one.
  EXPECT_EQ(r.size(), 6u);
  EXPECT_EQ(last["phase"], "uninstall_verify");
  EXPECT_EQ(last["message"], "Varnex Desktop and all local data have been removed.");
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(last["overall_percent"], 100);
  EXPECT_EQ(last["step_index"], 2);
  EXPECT_EQ(last["done"], true);
}

TEST_F(UninstallDriverTest, KeepsTheDataAndGoesOnWhenTheProgramIsNotRunning) {
  // The delay keeps the uninstaller busy for more than two seconds, enough for the driver to send
  // records along the curve.
  control({{"delay_ms", 2600}});
  const Status result = uninstall_driver(emitter(), false);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(uninstaller_runs().at(0)["args"], json({"/S"}));
  EXPECT_TRUE(stdfs::exists(m_.host("C:\\Users\\ana\\AppData\\Local\\Varnex\\Data\\store.json")));
  const auto log = diag_log_snapshot();
  // No desktop program was started in this test. taskkill reports that with exit code 128, which
  // the driver logs and does not treat as a failure.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.ends_with("[uninstall] taskkill varnex-desktop.exe -> 128");
  }));
  // A slower uninstaller: records along the curve, each higher than the last.
  std::vector<unsigned> curve;
  for (const auto& rec : records())
    if (rec["message"] == "Removing Varnex Desktop\u2026") curve.push_back(rec["percent"].get<unsigned>());
  ASSERT_FALSE(curve.empty());
  // The value of uninstaller_curve_percent at one second is 2, so the first curve record belongs
  // to the first full second.
  EXPECT_EQ(curve.front(), 2u);
  // Sorted order alone would let equal neighbours through; adjacent_find rules those out, which
  // together means strictly rising.
  EXPECT_TRUE(std::is_sorted(curve.begin(), curve.end()) && std::adjacent_find(curve.begin(), curve.end()) == curve.end());
  EXPECT_EQ(records().back()["message"], "Varnex Desktop has been removed. Your local data was preserved.");
}

TEST_F(UninstallDriverTest, FailingUninstallerIsRecordedAndTheMarkersStay) {
  control({{"exit_code", 2}});
  const Status result = uninstall_driver(emitter(), true);
  ASSERT_FALSE(result.ok());
  const std::string text = "uninstaller failed with exit code 2";
  EXPECT_EQ(result.error(), text);
  // A copy, not a reference: records() returns a temporary vector that is gone after this
  // statement.
  const json last = records().back();
  EXPECT_EQ(last["phase"], "uninstall_run_nsis");
  EXPECT_EQ(last["stage"], "error");
  EXPECT_EQ(last["message"], text);
  // No keyword of classify_error occurs in this text, so the expected class is "fatal".
  EXPECT_EQ(last["error_class"], error_class_name(classify_error(text)));
  EXPECT_TRUE(error_emitted());
  const auto saved = parse_last_error(read_text(last_error_file()));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->message, text);
  EXPECT_EQ(saved->phase, "uninstall_run_nsis");
  EXPECT_EQ(saved->error_class, error_class_name(classify_error(text)));
  EXPECT_TRUE(marker_present(kSetupVersionValue)) << "nothing is forgotten after a failed uninstaller";
  EXPECT_TRUE(marker_present(kStage1DoneValue));

  // The retry runs again from the start; the same failure again.
  EXPECT_EQ(uninstall_driver(emitter(), true).error(), text);
  // The log grows by one line per start, so two lines prove that the second call really launched
  // the uninstaller again.
  EXPECT_EQ(uninstaller_runs().size(), 2u);
}

TEST_F(UninstallDriverTest, NoUninstallerFailsAtTheUninstallerStep) {
  stdfs::remove(m_.host(std::string(kInstall) + "\\uninstall.exe"));
  const Status result = uninstall_driver(emitter(), false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kUninstallerNotFound);
  // The step that closes the program had already passed; the missing file is only noticed when the
  // uninstaller is due.
  EXPECT_EQ(records().back()["phase"], "uninstall_run_nsis");
}

// A refused uninstaller is final whatever its path says: a folder named "Network Tools" makes it no network
// failure to be tried again.
TEST_F(UninstallDriverTest, ARefusedUninstallerIsFatalWhateverItsPathSays) {
  const std::string elsewhere = "C:\\Program Files\\Network Tools\\Varnex";
  const auto dir = m_.make_dir(elsewhere);
  stdfs::copy_file(m_.host(std::string(kInstall) + "\\uninstall.exe"), dir / "uninstall.exe");
  stdfs::permissions(dir / "uninstall.exe", stdfs::perms::all);
  // The driver takes the uninstaller's folder from this value, so changing it leads the driver to
  // the copy.
  ASSERT_TRUE(write_desktop_value(kInstallDirValue, elsewhere).ok());
  const Status result = uninstall_driver(emitter(), false);
  ASSERT_FALSE(result.ok());
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the reason after the colon open.
  EXPECT_EQ(result.error().rfind("refusing to run the uninstaller " + elsewhere + "\\uninstall.exe: ", 0), 0u)
      << result.error();
  // The text contains "network", and no keyword row yields fatal, so this class cannot have come
  // from the wording.
  EXPECT_EQ(records().back()["error_class"], "fatal");
  EXPECT_TRUE(uninstaller_runs().empty());
}

// The uninstaller's time-out is tried again.
TEST_F(UninstallDriverTest, AnUninstallerPastItsLimitIsRetryable) {
  control({{"delay_ms", 30000}});
  UninstallSettings settings;
  settings.uninstaller_timeout = std::chrono::seconds(1);
  const Status result = uninstall_driver(emitter(), false, settings);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "timed out after 1s waiting for the uninstaller to finish");
  EXPECT_EQ(records().back()["error_class"], "retryable");
}

// The installer's own SetupVersion is not what decides: the uninstaller and the package's entry are.
TEST_F(UninstallDriverTest, RegistrationIsTheUninstallerOrThePackagesEntry) {
  const std::string location = kInstall;
  EXPECT_TRUE(still_registered(location));
  stdfs::remove(m_.host(std::string(kInstall) + "\\uninstall.exe"));
  EXPECT_TRUE(still_registered(location)) << "the entry remains";
  // The entry made in SetUp is still there; only the location asked about differs.
  EXPECT_FALSE(still_registered("C:\\Elsewhere")) << "an entry of another location does not count";
  ASSERT_TRUE(delete_reg_key_tree(RegHive::LocalMachine, kEntry, false).ok());
  EXPECT_FALSE(still_registered(location)) << "SetupVersion alone does not count";
  // A clean machine passes at once; the lag counts checks as still registered.
  const auto t0 = std::chrono::steady_clock::now();
  // The result is true when the program is still registered at the end of the window. The last
  // argument is the lag: 0 returns at once, 4 makes the first four checks count as registered and
  // so takes at least a second, and 1000 outlasts a window of 600 ms.
  EXPECT_FALSE(wait_for_unregistration(location, 30s, 0));
  EXPECT_FALSE(wait_for_unregistration(location, 30s, 4));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
  EXPECT_TRUE(wait_for_unregistration(location, 600ms, 1000));
}

TEST_F(UninstallDriverTest, EntryLeftBehindFailsFatallyAtVerification) {
  control({{"leave_registration", true}});
  const auto t0 = std::chrono::steady_clock::now();
  const Status result = uninstall_driver(emitter(), false);
  ASSERT_FALSE(result.ok());
  // The driver keeps checking for the whole window before it gives up, since an entry may vanish a
  // little after the uninstaller returns.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kVerifyWindow);
  EXPECT_EQ(result.error(), kStillRegistered);
  const json last = records().back();
  EXPECT_EQ(last["phase"], "uninstall_verify");
  EXPECT_EQ(last["stage"], "error");
  EXPECT_EQ(last["error_class"], "fatal");
  EXPECT_EQ(load_last_error()->error_class, "fatal");
  // The markers go once the uninstaller has succeeded, without waiting for verification, so a
  // failure in this last step does not keep them.
  EXPECT_FALSE(marker_present(kSetupVersionValue)) << "the uninstaller succeeded: the markers went";
}

}  // namespace
}  // namespace varnex::installer
