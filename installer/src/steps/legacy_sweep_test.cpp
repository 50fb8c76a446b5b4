// The legacy sweep on a scripted machine: registry in its own store, folders under a mapped C:, the real wsl
// stand-in, and earlier versions' uninstallers as scripts that log their arguments, may hang and exit as told.
#include "installer/src/steps/legacy_sweep.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "installer/src/base/diag_log.h"
#include "installer/src/base/probes.h"
#include "installer/src/base/reg.h"
#include "installer/src/base/testing/scripted_machine.h"

#include "common/testing/file_text.h"

namespace varnex::installer {
namespace {

using ::varnex::testing_support::read_text;

namespace stdfs = std::filesystem;
namespace reg = winapi::registry;
using scripted::ScriptedMachine;
using scripted::UnremovableFile;

constexpr const char* kOtherSid = "S-1-5-21-1-1-1-1001";

std::string lxss_key(std::string_view sid, std::string_view id) {
  return std::string(sid) + "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Lxss\\" + std::string(id);
}

// UTF-16LE bytes of ASCII text, as a shortcut holds its paths.
struct SweepMachine : ::testing::Test {
  ScriptedMachine m;
  std::vector<Progress> records;
  EventEmitter app = [this](std::string_view, const nlohmann::ordered_json& payload) {
    Progress p = new_progress();
    p.phase = payload["phase"];
    p.message = payload["message"];
    p.percent = payload["percent"];
    p.overall_percent = payload["overall_percent"];
    p.step_index = payload["step_index"];
    p.step_total = payload["step_total"];
    p.stage = payload["stage"];
    p.repairing = payload["repairing"];
    records.push_back(p);
  };
  LegacyRemovalLimits quick{std::chrono::seconds(1), std::chrono::milliseconds(20), std::chrono::seconds(30)};

  // An uninstaller at `windows_path` that writes its arguments, one per line, to `log`, then hangs when
  // `hang` is set or exits with `code`.
  stdfs::path uninstaller(std::string_view windows_path, const stdfs::path& log, int code, bool hang = false) {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\n";
    script += hang ? "exec sleep 600\n" : "exit " + std::to_string(code) + "\n";
    const stdfs::path p = m.write_file(windows_path, script);
    stdfs::permissions(p, stdfs::perms::owner_all);
    return p;
  }

  void arp_entry(std::string_view key, std::string_view name, std::string_view version, std::string_view location,
                 std::string_view uninstall, reg::View view = reg::View::Bits64) {
    const std::string path = uninstall_key_path(key);
    m.set_string(reg::Hive::LocalMachine, path, "DisplayName", name, view);
    if (!version.empty()) m.set_string(reg::Hive::LocalMachine, path, "DisplayVersion", version, view);
    m.set_string(reg::Hive::LocalMachine, path, "Publisher", "Varnex AI", view);
    if (!location.empty()) m.set_string(reg::Hive::LocalMachine, path, "InstallLocation", location, view);
    if (!uninstall.empty()) m.set_string(reg::Hive::LocalMachine, path, "UninstallString", uninstall, view);
  }

  std::vector<std::string> note_texts(const LegacySweepReport& r) const {
    std::vector<std::string> out;
    for (const auto& n : r.notes) out.push_back(n.text);
    return out;
  }
  std::vector<std::uint32_t> percents() const {
    std::vector<std::uint32_t> out;
    for (const auto& p : records) out.push_back(p.percent);
    return out;
  }
};

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Another profile's legacy distribution, the installer account's current one, an earlier version with its
// uninstaller, a program folder holding a link to a folder outside, and a data folder that cannot be removed.
TEST_F(SweepMachine, LeavesTheCurrentDistributionAndLinkTargetsAndRecordsCompletionOnlyOnceNothingRemains) {
  const std::string own_sid = reg::current_user_sid();
  const std::string ana = m.add_profile(own_sid, "ana");
  const std::string bob = m.add_profile(kOtherSid, "bob");
  UnremovableFile held(m.host(ana + "\\AppData\\Roaming\\Varnex Desktop\\Local Storage\\held.bin"));
  if (!held.ok()) GTEST_SKIP() << "this file system cannot make a file immutable";

  // The other profile's registration of an earlier version, with its disk in the legacy data folder.
  // Written as a script would, with the `reg` tool.
  const std::string other_key = "HKU\\" + lxss_key(kOtherSid, "{1111}");
  ASSERT_EQ(m.run("reg", {"add", other_key, "/v", "DistributionName", "/t", "REG_SZ", "/d", "varnex-vm", "/f"})
                .exit_code(),
            0);
  ASSERT_EQ(m.run("reg", {"add", other_key, "/v", "BasePath", "/t", "REG_SZ", "/d",
                          bob + "\\AppData\\Local\\com.varnex.desktop\\wsl", "/f"})
                .exit_code(),
            0);
  m.write_file(bob + "\\AppData\\Local\\com.varnex.desktop\\wsl\\ext4.vhdx", "old disk");
  // The installer account's own, current distribution, registered by the tool itself.
  const std::string current_base = ana + "\\AppData\\Local\\Varnex\\Data\\wsl";
  ASSERT_EQ(m.run("wsl.exe", {"--import", "varnex-vm", current_base, m.distro_archive().string()}).exit_code(), 0);

  // Varnex Desktop 2.4.1 in the 32-bit view, with its uninstaller, and a link to a folder outside.
  const std::string legacy = "C:\\Program Files\\Varnex Desktop";
  m.write_file(legacy + "\\varnex-desktop.exe", "2.4.1");
  const stdfs::path args_log = m.tmp.path() / "uninstaller-args.txt";
  uninstaller(legacy + "\\uninstall.exe", args_log, 0);
  arp_entry("Varnex Desktop", "Varnex Desktop", "2.4.1", "\"" + legacy + "\\\"", "\"" + legacy + "\\uninstall.exe\"",
            reg::View::Bits32);
  const stdfs::path outside = m.tmp.path() / "outside";
  stdfs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "mine";
  stdfs::create_directory_symlink(outside, m.host(legacy) / "shared-data");

  // Shortcuts into the earlier and the current installation; a key of the earlier maker.
  m.write_file(bob + "\\Desktop\\Varnex Desktop.lnk",
               std::string("L\0\0\0", 4) + reg::utf16le_encode("C:\\Program Files\\Varnex Desktop\\x.exe"));
  m.write_file("C:\\Users\\Public\\Desktop\\Varnex Desktop.lnk",
               reg::utf16le_encode("C:\\Program Files\\Varnex\\Desktop\\x.exe"));
  m.set_string(reg::Hive::LocalMachine, "SOFTWARE\\korvantis", "Installed", "1");

  const auto entries = scan_uninstall_entries();
  ASSERT_EQ(entries.size(), 1u);
  const LegacySweepReport first = remove_legacy_installs(app, StepContext{0, 4, false}, entries, quick);
  const auto notes = note_texts(first);

  // The other profile's registration is gone; the current distribution is still there and was never addressed.
  EXPECT_FALSE(m.key_exists(reg::Hive::Users, lxss_key(kOtherSid, "{1111}")));
  EXPECT_TRUE(has(notes, "removed cross-profile legacy distro registration " + lxss_key(kOtherSid, "{1111}") +
                             " (BasePath " + bob + "\\AppData\\Local\\com.varnex.desktop\\wsl)"));
  const std::string listed = decode_tool_output(m.run("wsl.exe", {"--list", "--quiet"}).stdout);
  EXPECT_NE(listed.find("varnex-vm"), std::string::npos) << listed;
  EXPECT_EQ(m.wsl_invocations().find("--unregister"), std::string::npos);
  EXPECT_EQ(m.wsl_invocations().find("--terminate"), std::string::npos);
  EXPECT_TRUE(has(notes, "wsl --terminate/--unregister varnex-vm not run: this account has no legacy registration of it"));
  EXPECT_TRUE(stdfs::exists(m.host(current_base) / "ext4.vhdx"));

  // The uninstaller ran with the folder unquoted and without its trailing separator.
  EXPECT_EQ(read_text(args_log), "/S\n/P\n_?=C:\\Program Files\\Varnex Desktop\n");
  EXPECT_TRUE(has(notes, "legacy uninstaller 'C:\\Program Files\\Varnex Desktop\\uninstall.exe' exit 0"));
  // The program folder went, its link as a link: the folder outside is intact.
  EXPECT_FALSE(stdfs::exists(m.host(legacy)));
  EXPECT_EQ(read_text(outside / "keep.txt"), "mine");
  EXPECT_FALSE(stdfs::exists(m.host(bob + "\\AppData\\Local\\com.varnex.desktop")));
  EXPECT_FALSE(stdfs::exists(m.host(bob + "\\Desktop\\Varnex Desktop.lnk")));
  EXPECT_TRUE(stdfs::exists(m.host("C:\\Users\\Public\\Desktop\\Varnex Desktop.lnk")));
  EXPECT_FALSE(m.key_exists(reg::Hive::LocalMachine, uninstall_key_path("Varnex Desktop"), reg::View::Bits32));
  EXPECT_FALSE(m.key_exists(reg::Hive::LocalMachine, "SOFTWARE\\korvantis"));

  // The data folder that could not be removed keeps the marker unwritten, so the probe looks again.
  const std::string stuck = ana + "\\AppData\\Roaming\\Varnex Desktop";
  const auto failed = std::find_if(first.notes.begin(), first.notes.end(),
                                   [&](const CleanupNote& n) { return n.text.starts_with("could not remove " + stuck); });
  ASSERT_NE(failed, first.notes.end());
  EXPECT_TRUE(failed->failed);
  EXPECT_FALSE(first.marker_written);
  EXPECT_FALSE(read_desktop_value(kLegacyCleanupDoneValue));
  EXPECT_TRUE(legacy_traces_remain());
  const auto log = diag_log_snapshot();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.ends_with("[legacy-cleanup] cleanup marker not recorded: 1 removal(s) failed; legacy traces remain");
  }));

  // Progress: the sweep's own records in order, as step 1 of 4.
  EXPECT_EQ(percents(), (std::vector<std::uint32_t>{0, 0, 45, 60, 75, 85, 92, 100}));
  EXPECT_EQ(records[1].message, "Uninstalling Varnex Desktop 2.4.1\u2026");
  EXPECT_EQ(records.back().message, "Previous version removed.");
  for (const auto& p : records) {
    EXPECT_EQ(p.phase, "remove_legacy_installs");
    EXPECT_EQ(p.stage, "installing");
    EXPECT_EQ(p.step_total, 4u);
    EXPECT_EQ(p.overall_percent, p.percent / 4);
  }

  // With the folder freed, the next sweep finishes the job and records it.
  held.release();
  records.clear();
  const LegacySweepReport second = remove_legacy_installs(app, StepContext{0, 1, true}, scan_uninstall_entries(), quick);
  EXPECT_TRUE(has(note_texts(second), "removed " + stuck));
  EXPECT_TRUE(second.marker_written);
  EXPECT_EQ(read_desktop_value(kLegacyCleanupDoneValue), "3.0.17");
  EXPECT_FALSE(legacy_traces_remain());
  EXPECT_EQ(records.front().stage, "repairing");
  EXPECT_EQ(m.wsl_invocations().find("--unregister"), std::string::npos);
}

// The installer account's own distribution is the legacy one: the tool removes it and its record.
TEST_F(SweepMachine, UnregistersTheAccountsOwnLegacyDistribution) {
  const std::string ana = m.add_profile(reg::current_user_sid(), "ana");
  const std::string base = ana + "\\AppData\\Local\\com.varnex.desktop\\wsl";
  ASSERT_EQ(m.run("wsl.exe", {"--import", "varnex-vm", base, m.distro_archive().string()}).exit_code(), 0);
  ASSERT_TRUE(legacy_distro_registered());

  const auto report = remove_legacy_installs(app, StepContext{0, 1, false}, {}, quick);
  const auto notes = note_texts(report);
  EXPECT_TRUE(has(notes, "wsl --terminate varnex-vm -> exit Some(0)"));
  EXPECT_TRUE(has(notes, "wsl --unregister varnex-vm -> exit Some(0)"));
  // The tool took the record with it: nothing left to delete.
  EXPECT_FALSE(std::any_of(notes.begin(), notes.end(),
                           [](const std::string& n) { return n.find("distro registration") != std::string::npos; }));
  EXPECT_EQ(decode_tool_output(m.run("wsl.exe", {"--list", "--quiet"}).stdout), "");
  EXPECT_FALSE(stdfs::exists(m.host(ana + "\\AppData\\Local\\com.varnex.desktop")));
  EXPECT_TRUE(report.marker_written);
}

// A hung wsl.exe is given up at its limit and noted as a failure; the registration keys still go.
TEST_F(SweepMachine, AHungWslIsNotedAndKeepsTheMarkerUnwritten) {
  quick.distro_removal = std::chrono::seconds(1);
  const std::string own = lxss_key(reg::current_user_sid(), "{2222}");
  m.set_string(reg::Hive::Users, own, "DistributionName", "varnex-vm");
  m.set_string(reg::Hive::Users, own, "BasePath", "C:\\Users\\ana\\AppData\\Roaming\\Varnex Desktop\\wsl");
  m.wsl_control(R"({"faults": [{"action": "hang", "match": ["--terminate"]}]})");

  const auto report = remove_legacy_installs(app, StepContext{0, 1, false}, {}, quick);
  ASSERT_GE(report.notes.size(), 3u);
  EXPECT_EQ(report.notes[0].text, "wsl --terminate varnex-vm failed: wsl.exe --terminate varnex-vm timed out after 1s");
  EXPECT_TRUE(report.notes[0].failed);
  // Nothing named varnex-vm is registered with the tool, so --unregister refuses.
  EXPECT_EQ(report.notes[1].text, "wsl --unregister varnex-vm -> exit Some(1)");
  EXPECT_TRUE(report.notes[1].failed);
  EXPECT_EQ(report.notes[2].text,
            "removed cross-profile legacy distro registration " + own +
                " (BasePath C:\\Users\\ana\\AppData\\Roaming\\Varnex Desktop\\wsl)");
  EXPECT_FALSE(report.marker_written);
  EXPECT_FALSE(legacy_traces_remain());
}

// Per-entry progress, the three ways an entry has no runnable uninstaller or a failing one, and a hung
// uninstaller given up at its limit.
TEST_F(SweepMachine, EachEntryGetsItsShareOfProgressAndItsNote) {
  const stdfs::path args_log = m.tmp.path() / "hung-args.txt";
  uninstaller("C:\\Old\\A\\uninstall.exe", args_log, 0, /*hang=*/true);
  arp_entry("A", "Varnex Desktop", "2.0.0", "C:\\Old\\A", "C:\\Old\\A\\uninstall.exe");
  arp_entry("B", "Varnex", "", "C:\\Old\\B", "");
  arp_entry("C", "Varnex Desktop 1", "1.9.0", "C:\\Old\\C", "C:\\Old\\C\\missing.exe");
  const auto entries = scan_uninstall_entries();
  ASSERT_EQ(entries.size(), 3u);

  const auto report = remove_legacy_installs(app, StepContext{1, 3, false}, entries, quick);
  const auto notes = note_texts(report);
  EXPECT_EQ(percents(), (std::vector<std::uint32_t>{0, 0, 13, 26, 45, 60, 75, 85, 92, 100}));
  EXPECT_EQ(records[2].message, "Uninstalling Varnex \u2026");
  EXPECT_EQ(records[2].overall_percent, (100 + 13) / 3);
  EXPECT_EQ(notes[0], "legacy uninstaller 'C:\\Old\\A\\uninstall.exe' timed out after 1s");
  EXPECT_TRUE(report.notes[0].failed);
  EXPECT_EQ(read_text(args_log), "/S\n/P\n_?=C:\\Old\\A\n");
  EXPECT_EQ(notes[1], "no runnable uninstaller for 'Varnex' \u2014 relying on explicit sweep");
  EXPECT_EQ(notes[2], "no runnable uninstaller for 'Varnex Desktop 1' \u2014 relying on explicit sweep");
  EXPECT_EQ(notes[3], "no legacy-owned varnex-vm distro found");
  for (const char* key : {"A", "B", "C"}) {
    EXPECT_TRUE(has(notes, "removed ARP key " + uninstall_key_path(key)));
    EXPECT_FALSE(m.key_exists(reg::Hive::LocalMachine, uninstall_key_path(key)));
  }
  // A failure alone keeps the marker unwritten, though nothing is left to find.
  EXPECT_FALSE(legacy_traces_remain());
  EXPECT_FALSE(report.marker_written);
}

TEST_F(SweepMachine, ANothingToDoSweepRecordsCompletion) {
  const auto report = remove_legacy_installs(app, StepContext{0, 2, false}, {}, quick);
  EXPECT_EQ(note_texts(report),
            (std::vector<std::string>{"no legacy-owned varnex-vm distro found"}));
  EXPECT_TRUE(report.marker_written);
  EXPECT_EQ(read_desktop_value(kLegacyCleanupDoneValue), "3.0.17");
  EXPECT_EQ(percents(), (std::vector<std::uint32_t>{0, 45, 60, 75, 85, 92, 100}));
  EXPECT_EQ(records.back().overall_percent, 50u);
}

}  // namespace
}  // namespace varnex::installer
