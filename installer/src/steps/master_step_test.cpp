/*
 * Drives the master package step end to end against a program that poses as the package, and
 * drives its live-log parser and pump against log files written by hand. The fixture lays out a
 * small machine in a temporary folder: drive C, registry, download folder, signing key and signed
 * package. A typical fixture test scripts the package through control(), calls run(), then
 * compares the returned outcome with the traces left behind: progress records, the package's own
 * invocation log and the staging folder. Records and invocations accumulate over the runs of one
 * test, so later checks look at the last entry or clear first. The pump tests pass their own
 * clock, which makes the interval checks independent of real time.
 */
#include "installer/src/steps/master_step.h"

#include "installer/src/pipeline/phase_runner.h"

#include "common/testing/build_paths.h"
#include "common/testing/eventually.h"
#include "common/testing/minisign_tools.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "common/winapi/paths.h"
#include "common/winapi/registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <future>
#include <system_error>
#include <functional>
#include <thread>

namespace varnex::installer {
namespace {

namespace fsys = std::filesystem;
namespace ms = testing_support;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The version in this name has to agree with the signed comment that sign() writes.
// RefusedPackagesNeverStart relies on that: the same file signed as 3.0.16 is turned down.
const std::string kSetupName = "Varnex Desktop_3.0.17_x64-setup.exe";

TEST(LiveLogLine, KindsOfLines) {
  // Gives nullopt for blank and text lines alike, so a nullopt below proves just that the line was
  // not taken as a percentage.
  const auto pct = [](std::string_view l) -> std::optional<std::uint32_t> {
    auto k = parse_live_log_line(l);
    if (auto* p = std::get_if<LiveLogPercent>(&k)) return p->value;
    return std::nullopt;
  };
  EXPECT_EQ(pct("PCT: 45\n"), 45u);
  EXPECT_EQ(pct("  PCT:+7 \r\n"), 7u);
  // A number above 100 that still fits is clamped, while 99999999999 below, too large for 32 bits,
  // is not read as a percentage at all.
  EXPECT_EQ(pct("PCT:250"), 100u);
  EXPECT_EQ(pct("PCT: 45%"), std::nullopt);
  EXPECT_EQ(pct("PCT: -1"), std::nullopt);
  EXPECT_EQ(pct("PCT:99999999999"), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<LiveLogBlank>(parse_live_log_line(" \t\r\n")));
  auto t = parse_live_log_line("  Copying files\r\n");
  ASSERT_TRUE(std::holds_alternative<LiveLogText>(t));
  // Leading spaces belong to the text; the carriage return and line feed do not.
  EXPECT_EQ(std::get<LiveLogText>(t).text, "  Copying files");
}

TEST(LiveLogPump, LinesShowWholeOnceTheirLineFeedArrivesAndPercentNeverFalls) {
  TempDir dir;
  const auto log = dir.path() / "live.log";
  std::vector<nlohmann::ordered_json> seen;
  const EventEmitter app = [&](std::string_view, const nlohmann::ordered_json& p) { seen.push_back(p); };
  LiveLogReader reader;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Each piece arrives a second after the one before, so nothing is held back for being too soon.
  const auto add = [&](const std::string& s) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the pump reads it.
    std::ofstream(log, std::ios::app | std::ios::binary) << s;
    now += std::chrono::seconds(1);
    pump_master_live_log(app, log, reader, {1, 2, false}, now);
  };
  // A log that does not exist yet must be harmless, because the step may poll before the package
  // has created it. The count of three records further down shows that this call sent nothing.
  pump_master_live_log(app, log, reader, {1, 2, false}, now);  // no file yet
  // A is shown with 10 although 60 arrives in the same read: a status line keeps the highest
  // percentage known when it was read, not the one known when it is sent.
  add("PCT:10\nA\r\nPCT:60\n");
  // The 40 is below the 60 already reached and is ignored, the empty line makes no record, and "B
  // hal" has to wait in the reader for its line feed.
  add("PCT:40\n\nB hal");
  // Completes "B half", then starts a line ten bytes over the limit that has no line feed yet,
  // which puts the reader into skipping.
  add("f\n" + std::string(kMaxLiveLogLineBytes + 10, 'x'));
  // The three y's are still part of the over-long line and go with it. C then ends after two of
  // the three bytes of a UTF-8 ellipsis, so those bytes must be kept for the next read.
  add("yyy\nC \xe2\x80");
  // Delivers the missing third byte. The text after the line feed stays pending, which is why
  // there are three records and not four.
  add("\xa6\nlast without end");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["message"], "A");
  EXPECT_EQ(seen[0]["percent"], 10);
  EXPECT_EQ(seen[1]["message"], "B half");
  EXPECT_EQ(seen[1]["percent"], 60);
  // Step 1 of 2 at 60 percent: (1 * 100 + 60) / 2 = 80.
  EXPECT_EQ(seen[1]["overall_percent"], 80);
  EXPECT_EQ(seen[2]["message"], "C \u2026") << "the over-long line was dropped up to its line feed; a character "
                                                "cut between two reads is whole";
  EXPECT_EQ(seen[2]["phase"], "run_master_installer");

  // A file cut or replaced is read again from its start.
  std::ofstream(log, std::ios::trunc) << "D\n";
  // The new file holds two bytes, far fewer than the reader's offset, which is how the change can
  // be noticed. The pending "last without end" must be forgotten too, or the message would have D
  // glued to its end.
  now += std::chrono::seconds(1);
  pump_master_live_log(app, log, reader, {1, 2, false}, now);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3]["message"], "D");
}

// A package that writes faster than anyone can read: what reaches the window is its newest line, at most once per
// interval, and the last line is shown when the package ends.
TEST(LiveLogPump, AFloodReachesTheWindowAsItsNewestLineAtMostOncePerInterval) {
  TempDir dir;
  const auto log = dir.path() / "live.log";
  std::vector<nlohmann::ordered_json> seen;
  const EventEmitter app = [&](std::string_view, const nlohmann::ordered_json& p) { seen.push_back(p); };
  LiveLogReader reader;
  const auto flood = [&](int from, int to) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    for (int i = from; i <= to; ++i) {
      if (i % 1000 == 0) out << "PCT:" << i / 3000 << "\n";
      out << "line " << i << "\n";
    }
  };
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // This writes roughly 1.09 million bytes, a little more than one read chunk of 1048576, so the
  // pump has to read again within the same call to reach the last line.
  flood(1, 100000);
  pump_master_live_log(app, log, reader, {0, 1, false}, t);
  ASSERT_EQ(seen.size(), 1u) << "one record for a hundred thousand lines";
  EXPECT_EQ(seen[0]["message"], "line 100000");
  EXPECT_EQ(seen[0]["percent"], 33) << "the highest percent read before the line";

  flood(100001, 100002);
  pump_master_live_log(app, log, reader, {0, 1, false}, t + kLiveLogRecordInterval / 2);
  EXPECT_EQ(seen.size(), 1u) << "too soon after the last record";
  flood(100003, 100004);
  // Exactly one interval after the last record is already enough; the comparison includes the
  // boundary.
  pump_master_live_log(app, log, reader, {0, 1, false}, t + kLiveLogRecordInterval);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["message"], "line 100004") << "the newest line wins over the one held back";

  flood(100005, 100005);
  // The clock has not moved since the last record, so Coalesce would hold this line back. Flush is
  // what lets it through.
  pump_master_live_log(app, log, reader, {0, 1, false}, t + kLiveLogRecordInterval, LivePump::Flush);
  ASSERT_EQ(seen.size(), 3u) << "the package's last line is shown when it ends";
  EXPECT_EQ(seen[2]["message"], "line 100005");
  pump_master_live_log(app, log, reader, {0, 1, false}, t + std::chrono::hours(1), LivePump::Flush);
  EXPECT_EQ(seen.size(), 3u) << "nothing new, nothing sent";
  // Counts status lines without the PCT lines, and includes those that were replaced before being
  // shown.
  EXPECT_EQ(reader.lines, 100005u);
  EXPECT_EQ(reader.shown, 3u);
}

// Gives each test a fresh package, key and machine layout, so a test may edit, re-sign, move or
// replace the package without affecting another.
class MasterStep : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto built = ms::binary_dir() / "standins" / "packages" / kSetupName;
    ASSERT_TRUE(fsys::exists(built)) << built;
    pkg_ = drive_.path() / "Users" / "ana" / "Downloads" / kSetupName;
    fsys::create_directories(pkg_.parent_path());
    // A copy is used because several tests change the package's bytes or move it, and the built
    // one is shared.
    fsys::copy_file(built, pkg_);
    fsys::create_directories(standin_);
    key_ = ms::make_minisign_key(keys_.path(), "master");
    // Has to follow the copy and the key: the signature is made over the bytes at pkg_ with key_.
    sign("version:3.0.17");
    ops_.locate = [this]() -> Result<fsys::path> { return pkg_; };
    ops_.keys = trusted_master_keys(ms::base64(key_.public_text()));
    // Set explicitly so that the refusal of an unsigned package does not depend on the kind of
    // build under test.
    ops_.signature_required = true;
    ops_.arm_master_reboot = [this]() -> Status {
      ++armed_;
      return {};
    };
    ops_.poll = std::chrono::milliseconds(50);
  }

  // Overwrites the .sig beside the package, signing the bytes as they are now. A test that wants a
  // bad signature therefore signs first and edits afterwards, or passes another key.
  void sign(const std::string& comment, const ms::MinisignKeyPair* k = nullptr) {
    std::ofstream(pkg_.string() + ".sig")
        << ms::minisign_sign((k ? *k : key_).secret_key, pkg_, {.trusted_comment = comment});
  }
  // Replaces the whole script of the package; settings from an earlier call do not carry over. The
  // script stays in force for later runs in the same test.
  void control(const nlohmann::json& c) { std::ofstream(standin_ / "control.json") << c.dump(); }
  // One JSON object per line, in start order. If the package never ran there is no file, the loop
  // reads nothing and the result is empty, which is what the "nothing started" checks rely on.
  std::vector<nlohmann::json> invocations() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(standin_ / "invocations.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Appends to records_ without clearing it, so a test that runs twice and reads by index must
  // clear it in between.
  Result<MasterStepOutcome> run(bool update = false, MasterStepContext ctx = {0, 1, false}) {
    return install_master_step([this](std::string_view, const nlohmann::ordered_json& p) { records_.push_back(p); },
                               ctx, false, update, ops_);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r["message"]);
    return out;
  }
  fsys::path data() const { return drive_.path() / "ProgramData" / "Varnex" / "Desktop"; }
  static std::string digest(const fsys::path& p) {
    // The stand-in records SHA-256; the same tool reads it here.
    std::string out;
    // The quotes are needed because the package's name contains a space. The tool prints 64 hex
    // digits first; if fewer can be read, the result is an empty string.
    FILE* f = ::popen(("sha256sum '" + p.string() + "'").c_str(), "r");
    char buf[65] = {};
    if (f && std::fread(buf, 1, 64, f) == 64) out.assign(buf, 64);
    if (f) ::pclose(f);
    return out;
  }

  // Declaration order matters here: drive_ must exist before the members below that build paths
  // from it. Destruction runs in reverse, so the environment settings go before the folders they
  // point to.
  TempDir drive_, keys_;
  fsys::path standin_ = drive_.path() / "package-standin";
  // Maps drive C to the temporary folder. With ProgramData set to C:\ProgramData, the step's data
  // folder becomes the path that data() returns.
  ScopedEnv c_{"VARNEX_DRIVE_C", drive_.path().string()};
  ScopedEnv pd_{"ProgramData", "C:\\ProgramData"};
  ScopedEnv pf_{"ProgramFiles", "C:\\Program Files"};
  ScopedEnv reg_{"VARNEX_REGISTRY_ROOT", (drive_.path() / "registry").string()};
  ScopedEnv sd_{"VARNEX_PACKAGE_STANDIN_DIR", standin_.string()};
  // Puts the test programs ahead of the system's own; the old PATH is kept behind them so that
  // ordinary tools such as sha256sum are still found.
  ScopedEnv path_{"PATH", (ms::binary_dir() / "standins" / "bin").string() + ":" + std::getenv("PATH")};
  ScopedEnv slow_{"VARNEX_UI_SLOW", std::nullopt};
  // Cleared so that a value inherited from the environment running the tests cannot turn an
  // ordinary run into a simulated reboot.
  ScopedEnv sim_{"VARNEX_SIMULATE_MASTER_REBOOT", std::nullopt};
  ms::MinisignKeyPair key_;
  fsys::path pkg_;
  // Comes after the environment members because its default values call functions while it is
  // being built.
  MasterStepOps ops_;
  int armed_ = 0;
  std::vector<nlohmann::ordered_json> records_;
};

TEST_F(MasterStep, TheSignedPackageRunsFromTheAdministratorOnlyCopy) {
  auto r = run(false, {2, 4, false});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, MasterStepOutcome::Done);

  const auto inv = invocations();
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0]["args"], nlohmann::json::array({"/S"}));
  const fsys::path ran = inv[0]["path"].get<std::string>();
  // Two levels up, because each run's copy sits in its own folder below master-staging.
  EXPECT_EQ(ran.parent_path().parent_path(), data() / "master-staging") << ran;
  EXPECT_EQ(inv[0]["sha256"], digest(pkg_));
  EXPECT_FALSE(fsys::exists(ran.parent_path())) << "the copy goes when the step ends";

  const auto msgs = messages();
  // Locating, installing, at least one line from the live log, and the closing record.
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs.front(), "Locating Varnex Desktop master\u2026");
  EXPECT_EQ(msgs[1], "Installing " + inv[0]["windows_path"].get<std::string>() + " /S \u2026");
  EXPECT_EQ(msgs.back(), "Master installed (exit 0).");
  std::uint32_t last = 0;
  for (const auto& rec : records_) {
    EXPECT_EQ(rec["phase"], "run_master_installer");
    EXPECT_EQ(rec["step_index"], 2);
    // Covers the whole list, so the step's own records and those taken from the live log share one
    // percentage that never goes back.
    EXPECT_GE(rec["percent"].get<std::uint32_t>(), last) << rec.dump();
    last = rec["percent"];
  }
  EXPECT_EQ(msgs[msgs.size() - 2], "Done.") << "the package's newest status line is shown when it ends";
  // Step index 2 of 4 at 100 percent: (2 * 100 + 100) / 4 = 75.
  EXPECT_EQ(records_.back()["overall_percent"], 75);

  // What the package laid out.
  EXPECT_TRUE(fsys::exists(drive_.path() / "Program Files" / "Varnex" / "Desktop" / "varnex-desktop.exe"));
  EXPECT_TRUE(fsys::exists(drive_.path() / "Program Files" / "Varnex" / "Desktop" / "uninstall.exe"));
  namespace reg = winapi::registry;
  const reg::Registry store(drive_.path() / "registry");
  auto key = store.open_key(reg::Hive::LocalMachine, "SOFTWARE\\Varnex\\Desktop");
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->query_value("InstallDir").ok());
  EXPECT_TRUE(store.open_key(reg::Hive::LocalMachine,
                             "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Varnex Desktop").ok());

  // Update mode.
  records_.clear();
  // The records were cleared so that index 1 is this run's installing line. The invocation log was
  // not, hence back() below.
  ASSERT_TRUE(run(true).ok());
  EXPECT_EQ(invocations().back()["args"], nlohmann::json::array({"/S", "/UPDATE"}));
  EXPECT_EQ(messages()[1].rfind("Updating ", 0), 0u);
}

TEST_F(MasterStep, ScriptedLinesArriveSplitAndInOrder) {
  control({{"lines", {"PCT:10", "Step A", "PCT:60", "PCT:40", "Step B"}}, {"split_lines", true}});
  ASSERT_TRUE(run().ok());
  const auto msgs = messages();
  // Three records of the step's own (locating, installing, finished) plus Step A and Step B; the
  // PCT lines make none.
  ASSERT_EQ(msgs.size(), 5u) << nlohmann::json(msgs).dump();
  EXPECT_EQ(msgs[2], "Step A");
  EXPECT_EQ(records_[2]["percent"], 10);
  EXPECT_EQ(msgs[3], "Step B");
  // Still 60, because the 40 that came just before Step B does not lower it.
  EXPECT_EQ(records_[3]["percent"], 60);
  EXPECT_EQ(records_[4]["percent"], 100);
}

// A million status lines: the window gets a few records a second and the diagnostic log a bounded share, however
// long the package takes to write them.
TEST_F(MasterStep, AFloodedLiveLogReachesTheWindowAndTheLogBounded) {
  control({{"flood", 1000000}});
  // Polling every millisecond makes the pump run far more often than it may send, so the bound
  // below tests the interval and not the polling rate.
  ops_.poll = std::chrono::milliseconds(1);
  const auto started = std::chrono::steady_clock::now();
  auto r = run();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.ok()) << r.error();
  const auto msgs = messages();
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[msgs.size() - 2], "Flood written.");
  EXPECT_EQ(records_[records_.size() - 2]["percent"], 100) << "the package's opening lines reached 100";
  // Three records of the step's own, the rest from the live log: at most one per interval and the final one.
  const auto from_log = msgs.size() - 3;
  const auto intervals = static_cast<std::size_t>(elapsed / kLiveLogRecordInterval);
  // The 2 allows for the first line, which needs no earlier record to wait for, and the final
  // flush. A run of 2.1 seconds has 8 whole intervals and may send 10.
  EXPECT_LE(from_log, intervals + 2) << from_log << " records in " << intervals << " intervals";

  std::uintmax_t logged = 0;
  for (const auto& e : fsys::directory_iterator(data() / "logs"))
    if (e.path().filename().string().starts_with("stage1-")) logged += fsys::file_size(e.path());
  // Without this, a log written somewhere else would add up to 0 and satisfy the upper bound.
  EXPECT_GT(logged, 0u);
  // The extra 16 KiB leaves room for lines outside the package's share, such as the step's own:
  // 262144 + 16384 = 278528 bytes.
  EXPECT_LE(logged, kLiveLogDiagBudgetBytes + 16 * 1024) << "the diagnostic log took " << logged << " bytes";
}

// Long status lines shown one by one still take only the run's share of the diagnostic log.
TEST_F(MasterStep, OnePackageRunTakesABoundedShareOfTheDiagnosticLog) {
  const fsys::path log = drive_.path() / "live.log";
  LiveLogReader reader;
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const EventEmitter app = [this](std::string_view, const nlohmann::ordered_json& p) { records_.push_back(p); };
  // 400 lines of about 4000 bytes come to some 1.6 million bytes against a share of 262144, so the
  // share runs out after at most about 65 of them. Moving the clock a second per line keeps
  // coalescing out of the picture.
  for (int i = 0; i < 400; ++i) {
    std::ofstream(log, std::ios::app) << "status " << i << " " << std::string(4000, 'x') << "\n";
    t += std::chrono::seconds(1);
    pump_master_live_log(app, log, reader, {0, 1, false}, t);
  }
  // Spending the log's share must not silence the window: the lines after that point are still
  // sent.
  EXPECT_EQ(records_.size(), 400u) << "every line shown in its own interval reaches the window";
  std::string text;
  for (const auto& e : fsys::directory_iterator(data() / "logs"))
    if (e.path().filename().string().starts_with("stage1-")) {
      std::ifstream in(e.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  EXPECT_LE(text.size(), kLiveLogDiagBudgetBytes + 16 * 1024);
  // The lower bound shows that the lines really were logged until the share ran out, and not
  // dropped from the start.
  EXPECT_GT(text.size(), kLiveLogDiagBudgetBytes / 2);
  EXPECT_NE(text.find("this run's share of the log (262144 bytes) is spent"), std::string::npos);
}

TEST_F(MasterStep, ExitCodesDecideTheOutcome) {
  control({{"exit_code", 3010}});
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, MasterStepOutcome::RebootRequired);
  EXPECT_EQ(armed_, 1) << "3010 arms the resume";
  EXPECT_EQ(records_.back()["stage"], "reboot");
  EXPECT_EQ(records_.back()["reboot_required"], true);
  EXPECT_EQ(records_.back()["message"], "Restart required to finish installing Varnex Desktop. Resume armed.");

  // The package still exits with 3010 here. A restart that cannot be resumed must fail the step
  // instead of reporting RebootRequired.
  ops_.arm_master_reboot = []() -> Status { return err("disk full"); };
  EXPECT_EQ(run().error(), "persist master reboot state: disk full");

  // 1603 and -1 do not fit the eight bits of a POSIX exit status, where they would become 67 and
  // 255. The texts show that the full signed code reaches the message.
  for (auto [code, text] : {std::pair{1, "1"}, std::pair{1603, "1603"}, std::pair{-1, "-1"}}) {
    control({{"exit_code", code}});
    EXPECT_EQ(run().error(), std::string("master installer failed with exit code ") + text);
  }
}

TEST_F(MasterStep, APackageThatNeverEndsIsStoppedAtTheLimit) {
  control({{"hang", true}});
  // The limit also appears in the error text, as whole seconds.
  ops_.run_limit = std::chrono::seconds(2);
  EXPECT_EQ(run().error(), "timed out after 2s waiting for the master installer to finish");
  const auto inv = invocations();
  ASSERT_EQ(inv.size(), 1u);
  // Signal 0 sends nothing and just asks whether the process exists. An ended process that nobody
  // has waited for would still count as existing, so this also shows that the step collected it.
  EXPECT_NE(::kill(inv[0]["pid"].get<int>(), 0), 0) << "the package was killed";
}

TEST_F(MasterStep, RefusedPackagesNeverStart) {
  const auto other = ms::make_minisign_key(keys_.path(), "other");
  // Messages name the package by its Windows path at the place where it was found, not by the path
  // of the staged copy.
  const std::string failed = "master installer signature verification failed: " + *winapi::to_windows_path(pkg_);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"unsigned", [&] { fsys::remove(pkg_.string() + ".sig"); },
       "master installer signature is required in release builds: " + *winapi::to_windows_path(pkg_)},
      {"another key", [&] { sign("version:3.0.17", &other); }, failed},
      {"a signed 3.0.16 renamed 3.0.17", [&] { sign("version:3.0.16"); }, failed},
      {"edited after signing",
       [&] {
         // Signed first, then one byte is changed in place, so name, version and key all match and
         // just the content differs. Opening for both reading and writing keeps the rest of the
         // file.
         sign("version:3.0.17");
         std::fstream f(pkg_, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100000);
         f.put('\x01');
       },
       failed},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(run().error(), c.want) << c.name;
  }
  EXPECT_TRUE(invocations().empty());
  // is_empty throws when the folder is missing, so this also shows that the folder exists and that
  // the refused runs left no copy in it.
  EXPECT_TRUE(fsys::is_empty(data() / "master-staging"));
}

TEST_F(MasterStep, APackageSwappedAfterTheCheckDoesNotRun) {
  const std::string signed_digest = digest(pkg_);
  // Ignores the staged copy it is handed and changes the original in the download folder, after
  // the check and before the start.
  ops_.before_start = [this](const StagedPackage&) {
    // Another program under the package's name, beside its unchanged signature.
    std::fstream f(pkg_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200000);
    f.put('\x02');
  };
  ASSERT_TRUE(run().ok());
  // Makes sure that the swap took effect; otherwise the digest comparison below would pass without
  // proving anything.
  ASSERT_NE(digest(pkg_), signed_digest);
  EXPECT_EQ(invocations().at(0)["sha256"], signed_digest) << "the checked copy ran";
}

// Where the package is looked for anyone may put a name: a FIFO under the signature's name is refused at once
// instead of holding the installer until someone writes to it.
TEST_F(MasterStep, ASignatureThatIsNoFileIsRefusedWithoutWaiting) {
  const fsys::path sig = pkg_.string() + ".sig";
  fsys::remove(sig);
  ASSERT_EQ(::mkfifo(sig.c_str(), 0600), 0);
  // Runs on another thread because opening a FIFO for reading can block until a writer appears,
  // and the test must be able to notice that.
  auto running = std::async(std::launch::async, [this] { return run(); });
  if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Lets a copy that waits on the FIFO go on, so the test ends.
    const int w = ::open(sig.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    ADD_FAILURE() << "the step waited on the FIFO";
  }
  auto r = running.get();
  ASSERT_FALSE(r.ok());
  // EINVAL is the 22 in the text on Linux. Its wording is taken from the system so that the test
  // does not depend on the C library's phrasing.
  EXPECT_EQ(r.error(), "stage master installer: open " + *winapi::to_windows_path(sig) + ": " +
                           std::error_code(EINVAL, std::system_category()).message() + " (os error 22)");
  EXPECT_TRUE(invocations().empty());
  EXPECT_TRUE(fsys::is_empty(data() / "master-staging"));
}

// A failure is classified by what failed, not by the words of the paths it names: a download folder whose
// name holds a word of the keyword table ("network") does not make a refusal that can never pass retryable.
TEST_F(MasterStep, AStagingRefusalIsFatalWhateverTheFolderIsCalled) {
  const fsys::path folder = pkg_.parent_path() / "network installers";
  fsys::create_directories(folder);
  // Only the package moves. Its .sig stays in the old folder, which leaves the name free for the
  // FIFO in the new one.
  fsys::rename(pkg_, folder / kSetupName);
  pkg_ = folder / kSetupName;
  const fsys::path sig = pkg_.string() + ".sig";
  ASSERT_EQ(::mkfifo(sig.c_str(), 0600), 0);
  PhaseBodies bodies;
  bodies.install_master = [this](const EventEmitter& app, const StepContext& step, bool resume,
                                 bool update) -> Result<bool> {
    auto outcome = install_master_step(app, {step.step_index, step.step_total, step.repairing}, resume, update, ops_);
    // Hands on the failure itself and not just its text, so that the class it carries reaches
    // run_phase.
    if (!outcome) return outcome.failure();
    return false;
  };
  int waits = 0;
  // Counts waits instead of sleeping. A retry would show up here as a number above 0, without
  // slowing the test.
  bodies.sleep = [&waits](std::chrono::milliseconds) { ++waits; };
  const EventEmitter app = [this](std::string_view, const nlohmann::ordered_json& p) { records_.push_back(p); };
  auto r = run_phase(app, Phase::InstallMaster, false, {0, 1, false}, false, MachineProbe{}, bodies);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stage master installer: open " + *winapi::to_windows_path(sig) + ": " +
                           std::error_code(EINVAL, std::system_category()).message() + " (os error 22)");
  EXPECT_EQ(waits, 0) << "not tried again";
  ASSERT_FALSE(records_.empty());
  EXPECT_EQ(records_.back()["error_class"], "fatal");
  EXPECT_TRUE(invocations().empty());
}

// The checked copy is only as safe as the folders above it. A staging folder, data folder or data folder's parent
// that another account could change (write bits for others, a link, another owner) stops the step before
// anything is copied or run.
TEST_F(MasterStep, AStagingChainOthersCouldChangeStartsNothing) {
  const fsys::path staging = data() / "master-staging";
  const fsys::path parent = data().parent_path();
  fsys::create_directories(staging);
  // Sets the modes outright because create_directories depends on the umask, which could leave
  // group write bits and make each case fail for the wrong reason.
  for (const auto& p : {staging, data(), parent}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
  const fsys::path moved = drive_.path() / "moved";
  fsys::create_directories(moved);
  const bool root = ::geteuid() == 0;
  constexpr uid_t kStranger = 4321;
  // Moves the real folder aside and leaves a link under its name. The target lies on the same
  // temporary drive, since a rename cannot cross file systems.
  const auto as_link = [&](const fsys::path& folder) {
    fsys::rename(folder, moved / folder.filename());
    fsys::create_directory_symlink(moved / folder.filename(), folder);
  };
  const auto as_folder = [&](const fsys::path& folder) {
    // Removes the link, not the folder it points to, so the real folder can then take its name
    // back.
    fsys::remove(folder);
    fsys::rename(moved / folder.filename(), folder);
  };
  const auto own = [](const fsys::path& p) { EXPECT_EQ(::chown(p.c_str(), ::geteuid(), ::getegid()), 0) << p; };
  struct Case {
    const char* name;
    fsys::path named;  // the folder the refusal names
    std::function<void()> change, undo;
    bool needs_root = false;  // only root can give a folder to another account
  };
  const Case cases[] = {
      {"its group may write the data folder", data(), [&] { ::chmod(data().c_str(), 0775); },
       [&] { ::chmod(data().c_str(), 0755); }},
      {"anyone may write the data folder's parent", parent, [&] { ::chmod(parent.c_str(), 0757); },
       [&] { ::chmod(parent.c_str(), 0755); }},
      {"a sticky folder anyone may write that is not root's", staging,
       [&] {
         // As root the test's own folder would belong to root, where a sticky shared folder is
         // accepted, so it is given away first. Any other account running the test already makes
         // it a folder that is not root's.
         if (root) {
           EXPECT_EQ(::chown(staging.c_str(), kStranger, kStranger), 0);
         }
         ::chmod(staging.c_str(), 01777);
       },
       [&] {
         own(staging);
         ::chmod(staging.c_str(), 0755);
       }},
      {"the staging folder is a link", staging, [&] { as_link(staging); }, [&] { as_folder(staging); }},
      {"the data folder is a link", data(), [&] { as_link(data()); }, [&] { as_folder(data()); }},
      {"another account owns the data folder", data(),
       [&] { EXPECT_EQ(::chown(data().c_str(), kStranger, kStranger), 0); }, [&] { own(data()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    c.change();
    auto r = run();
    // Undone before the assertions, because a failing ASSERT leaves the test at once. It also
    // gives the next case a sound chain, so each refusal has a single cause.
    c.undo();
    ASSERT_FALSE(r.ok());
    // The refusal names the folder that is at fault, which may be one or two levels above the
    // staging folder.
    EXPECT_EQ(r.error(),
              "stage master installer: " + *winapi::to_windows_path(c.named) + " can be changed by other users");
  }
  EXPECT_TRUE(invocations().empty());
  EXPECT_TRUE(fsys::is_empty(staging)) << "no copy was made";

  // Folders only their owner may change pass, and so does root's shared folder with the sticky bit (as the
  // system's temporary folder), where nobody may rename or remove what another account made.
  if (root) {
    // Done just for root, since the exception for sticky folders depends on root owning the
    // folder; other accounts test the plain 0755 chain.
    ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);
  }
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(invocations().size(), 1u);
}

TEST_F(MasterStep, PausePointsHoldTheStepUntilReleased) {
  ScopedEnv e2e{"VARNEX_INSTALLER_E2E_TESTING", "1"};
  ScopedEnv phase{"VARNEX_TEST_PAUSE_PHASE", "before_master"};
  const auto marker = data() / "test-pause-before_master.json";
  // The step and this thread signal each other through files: the step writes the marker when it
  // reaches the pause, and this thread answers with the release file.
  std::thread releaser([&] {
    if (testing_support::eventually([&] { return fsys::exists(marker); }, std::chrono::seconds(30)))
      std::ofstream(data() / "test-release-before_master") << "";
  });
  auto r = run();
  // Joined before any ASSERT, because leaving the test with a thread still joinable would end the
  // whole program.
  releaser.join();
  ASSERT_TRUE(r.ok()) << r.error();
  // The step removes both files after the release. A leftover release file would let the next
  // pause of that name pass straight through.
  EXPECT_FALSE(fsys::exists(marker));
  EXPECT_FALSE(fsys::exists(data() / "test-release-before_master"));
  EXPECT_EQ(invocations().size(), 1u);

  ScopedEnv wrong{"VARNEX_INSTALLER_E2E_TESTING", "true"};
  // Shortens the wait for the runs below, which nobody releases. The pause phase is still set, so
  // if "true" did turn pauses on, the next run would fail after 300 ms.
  ops_.pause.limit = std::chrono::milliseconds(300);
  EXPECT_TRUE(run().ok()) << "any other value turns pause points off";
  ScopedEnv on{"VARNEX_INSTALLER_E2E_TESTING", "1"};
  EXPECT_EQ(run().error(), "E2E pause boundary timed out: before_master");
  // After a timeout the marker stays in place, so its content can be read here.
  auto m = nlohmann::json::parse(std::ifstream(marker));
  EXPECT_EQ(m["phase"], "before_master");
  EXPECT_EQ(m["pid"], ::getpid());
}

TEST_F(MasterStep, ASimulatedRebootStartsNothing) {
  ScopedEnv sim{"VARNEX_SIMULATE_MASTER_REBOOT", "1"};
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  // The outcome is the one that exit code 3010 gives, yet no package ran to produce a code.
  EXPECT_EQ(*r, MasterStepOutcome::RebootRequired);
  EXPECT_EQ(messages().front(), "Locating Varnex Desktop master\u2026");
  EXPECT_TRUE(invocations().empty());
}

}  // namespace
}  // namespace varnex::installer
