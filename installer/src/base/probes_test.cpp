/*
 * Checks the probes in two ways: the text functions against tables of inputs, and the probes that
 * touch the machine against a ScriptedMachine holding registry values, files and a wsl.exe. The
 * Probes fixture gives each of its tests its own machine. Inside a test the state builds up step
 * by step, so an expectation depends on the lines before it and the steps cannot be reordered
 * freely.
 */
#include "installer/src/base/probes.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/testing/scoped_env.h"
#include "common/wsl/wsl_commands.h"
#include "installer/src/base/reg.h"
#include "installer/src/base/testing/scripted_machine.h"

namespace varnex::installer {
namespace {

namespace reg = winapi::registry;
namespace stdfs = std::filesystem;
using scripted::ScriptedMachine;
using testing_support::ScopedEnv;

// Little-endian text, optionally opened by the byte-order mark FF FE, to feed both ways in which
// UTF-16 is recognized.
std::string utf16(std::string_view text, bool bom = false) {
  return (bom ? std::string("\xFF\xFE") : std::string()) + reg::utf16le_encode(text);
}

// 4294967295 is the largest number a component can hold, and one more is refused rather than
// wrapped. A suffix is accepted but leaves no trace in the triple, and "+2.+9.1" shows that signs
// are not allowed in versions.
TEST(InstallVersionParse, ThreeNumbersAndAnOptionalSuffix) {
  const struct {
    const char* text;
    std::optional<InstallVersion> parsed;
  } cases[] = {
      {"3.0.17", InstallVersion{3, 0, 17}},
      {"  3.0.17-rc.1 ", InstallVersion{3, 0, 17}},
      {"+2.+9.1", std::nullopt},
      {"4294967295.0.0", InstallVersion{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"18446744073709551615.0.0", std::nullopt},
      {"3.0", std::nullopt},
      {"3.0.17.1", std::nullopt},
      {"3..17", std::nullopt},
      {"3.0.17-", std::nullopt},
      {"3.0.17-rc_1", std::nullopt},
      {"3.0. 17", std::nullopt},
      {"v3.0.17", std::nullopt},
  };
  // The input text is streamed into the failure message, since the line number alone would not
  // tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(parse_install_version(c.text), c.parsed) << c.text;
}

TEST(ToolOutput, DecodedByByteOrderMarkOrNulPatternNeverByLengthAlone) {
  EXPECT_EQ(decode_tool_output(utf16("Default Version: 2\r\n")), "Default Version: 2\r\n");
  EXPECT_EQ(decode_tool_output(utf16("Default Version: 2\r\n", true)), "Default Version: 2\r\n");
  const std::string even_utf8 = "Default Version: 1\r\nKernel: 5.15 \xC3\xA9t\xC3\xA9!\n";
  // Guards the premise of the next check: if the sample were edited to an odd length, it would no
  // longer show that even-length UTF-8 is left alone.
  ASSERT_EQ(even_utf8.size() % 2, 0u);
  EXPECT_EQ(decode_tool_output(even_utf8), even_utf8);
  EXPECT_EQ(decode_tool_output("x"), "x");
  EXPECT_EQ(decode_tool_output(""), "");
}

// Each false row breaks one condition: the kernel lines lack "default" in the label, "ubuntu-2"
// sits under a label without "version", "Version: 2" lacks "default", and 12 is not exactly 2.
TEST(WslStatusText, OnlyTheDefaultVersionLineDecides) {
  const struct {
    const char* text;
    bool wsl2;
  } cases[] = {
      {"Default Distribution: varnex-vm\r\nDefault Version: 2\r\n", true},
      {"  DEFAULT VERSION:2  ", true},
      {"Default Version: 1\r\n\r\nKernel version: 5.15.153.2\r\n", false},
      {"Default Version: 1\nKernel version: 5.15.153.1-microsoft-standard-WSL2\n", false},
      {"Default Version: 12\n", false},
      {"Default Distribution: ubuntu-2\n", false},
      {"Version: 2\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text_says_wsl2_default(c.text), c.wsl2) << c.text;
}

struct Probes : ::testing::Test {
  ScriptedMachine m;
  // Compared as text with what installed_app_path builds, so separators and case must match
  // exactly.
  const std::string install = "C:\\Program Files\\Varnex\\Desktop";
  const std::string legacy = "C:\\Program Files\\Varnex Desktop";
  void desktop(std::string_view name, std::string_view value) {
    m.set_string(reg::Hive::LocalMachine, kDesktopKey, name, value);
  }
};

TEST_F(Probes, TheEarlierFolderIsTriedOnlyWhenAVersionIsRecorded) {
  m.write_file(legacy + "\\varnex-desktop.exe", "old");
  EXPECT_EQ(installed_app_path(), install);
  // The value need not parse: its presence is enough to make the earlier folder eligible.
  desktop(kMasterVersionValue, "garbage");
  EXPECT_EQ(installed_app_path(), legacy);
  // The old program is still in place here, so this shows that the current folder wins when both
  // hold one.
  m.write_file(install + "\\varnex-desktop.exe", "new");
  EXPECT_EQ(installed_app_path(), install);
  // An empty ProgramFiles counts as unset: the known-folder default, never a relative folder.
  ScopedEnv empty("ProgramFiles", "");
  EXPECT_TRUE(winapi::is_fully_qualified_windows_path(installed_app_path())) << installed_app_path();
}

// Sources are added from the weakest to the strongest while the weaker ones stay, so each step
// proves that the new source overrides those before it.
TEST_F(Probes, RecordedVersionsAreReadInOrderOfTrust) {
  using S = InstallVersionStatus;
  EXPECT_EQ(read_install_versions(), (InstallVersions{std::nullopt, false, S::Absent}));

  desktop(kMasterVersionValue, "not a version");
  EXPECT_EQ(read_install_versions().status, S::MalformedLegacy);
  m.write_file(install + "\\version.txt", "2.9.1\r\n");
  // The unusable MasterVersion is still recorded; a good version.txt clears the malformed verdict.
  // The program file does not exist yet, hence false.
  EXPECT_EQ(read_install_versions(), (InstallVersions{"2.9.1", false, S::LegacyVersionFile}));
  m.write_file(install + "\\varnex-desktop.exe", "x");
  desktop(kMasterVersionValue, " 3.0.16 ");
  EXPECT_EQ(read_install_versions(), (InstallVersions{"3.0.16", true, S::LegacyMasterVersion}));
  desktop(kSetupVersionValue, "3.0.x");
  // MasterVersion and version.txt both hold good versions at this point, yet neither is used once
  // SetupVersion is present.
  EXPECT_EQ(read_install_versions(), (InstallVersions{std::nullopt, true, S::MalformedSetupVersion}));
  desktop(kSetupVersionValue, "3.0.17");
  EXPECT_EQ(read_install_versions(), (InstallVersions{"3.0.17", true, S::SetupVersion}));
  EXPECT_EQ(install_version_status_name(S::MalformedLegacy), "MalformedLegacy");
}

TEST_F(Probes, AVersionFileIsReadOnlyUpToItsBound) {
  using S = InstallVersionStatus;
  // 5 + 4096 = 4101 bytes, over the limit, so the file is malformed although its text would parse
  // after trimming.
  m.write_file(install + "\\version.txt", "2.9.1" + std::string(kMaxVersionFileBytes, ' '));
  EXPECT_EQ(read_install_versions().status, S::MalformedLegacy);
  // 5 + 4091 = 4096 bytes, exactly the limit, which is still read; the padding is trimmed away.
  m.write_file(install + "\\version.txt", "2.9.1" + std::string(kMaxVersionFileBytes - 5, ' '));
  EXPECT_EQ(read_install_versions().status, S::LegacyVersionFile);
  m.write_file(install + "\\version.txt", "2.9.1\xFF");
  EXPECT_EQ(read_install_versions().status, S::Absent);  // not UTF-8: no version file at all
}

TEST_F(Probes, MarkersNeedStage1DoneAndAnExistingBootstrapper) {
  EXPECT_FALSE(read_markers_ok());
  desktop(kStage1DoneValue, "1");
  desktop(kBootstrapperPathValue, "C:\\Installer\\VarnexDesktopInstaller.exe");
  EXPECT_FALSE(read_markers_ok());  // the file was deleted
  m.make_dir("C:\\Installer");
  // A folder stands in for the installer here, as the probe asks only whether the path exists.
  desktop(kBootstrapperPathValue, "C:\\Installer");
  EXPECT_TRUE(read_markers_ok());
  // The path is still good, so the marker text alone turns the answer to false.
  desktop(kStage1DoneValue, "yes");
  EXPECT_FALSE(read_markers_ok());
}

TEST_F(Probes, WslStatusThroughTheStandIn) {
  // Default version 1 and a kernel line ending in 2: not WSL 2 by default, with or without a byte-order mark.
  ASSERT_EQ(m.run("wsl.exe", {"--set-default-version", "1"}).exit_code(), 0);
  EXPECT_FALSE(probe_wsl_status());
  m.wsl_control(R"({"utf16_bom": true})");
  EXPECT_FALSE(probe_wsl_status());
  ASSERT_EQ(m.run("wsl.exe", {"--set-default-version", "2"}).exit_code(), 0);
  EXPECT_TRUE(probe_wsl_status());

  // A hung tool is given up at its limit; a missing one is no WSL 2.
  const auto old = wsl::set_wsl_time_limits({std::chrono::seconds(1), wsl::wsl_time_limits().import_stall});
  m.wsl_control(R"({"faults": [{"action": "hang", "match": ["--status"]}]})");
  const auto started = std::chrono::steady_clock::now();
  // EXPECT rather than ASSERT, so that a failure here does not leave the test before the limits
  // are restored.
  EXPECT_FALSE(probe_wsl_status());
  // Far above the one-second limit, so a slow machine does not fail the test while an endless wait
  // would.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  wsl::set_wsl_time_limits(old);
  // The search path now names only a folder under the test's own temporary directory, so wsl.exe
  // is not found there.
  ScopedEnv no_path("PATH", (m.tmp.path() / "empty").string());
  EXPECT_FALSE(probe_wsl_status());
}

TEST_F(Probes, BuildNumberIsAPlainStringNumber) {
  const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // Nothing has been written yet: a missing value gives no number.
  EXPECT_FALSE(windows_build_number());
  const struct {
    reg::Value value;
    std::optional<std::uint32_t> build;
  } cases[] = {
      {reg::Value::string(" 19045 "), 19045},
      {reg::Value::string("19045a"), std::nullopt},
      {reg::Value::string(""), std::nullopt},
      {reg::Value::string("19045", reg::ValueType::ExpandSz), std::nullopt},
      {reg::Value::from_dword(19045), std::nullopt},
  };
  for (const auto& c : cases) {
    // The value is replaced on every pass, so each row is judged on its own. The last two rows
    // carry 19045 as an expandable string and as a number, and are refused for their type alone.
    ASSERT_TRUE(m.store().create_key(reg::Hive::LocalMachine, key)->set_value("CurrentBuildNumber", c.value).ok());
    EXPECT_EQ(windows_build_number(), c.build) << reg::type_name(c.value.type);
  }
}

TEST_F(Probes, FreeSpaceOfTheSystemDrive) {
  EXPECT_EQ(system_drive_root(), "C:\\");
  // The largest value stands for a failed measurement, so anything below it shows that the drive
  // was really measured.
  EXPECT_LT(system_drive_free_bytes(), std::numeric_limits<std::uint64_t>::max());
  // The C++ literal is D: followed by two backslashes; both are stripped and one is put back.
  ScopedEnv d("SystemDrive", "D:\\\\");
  ScopedEnv unmapped("VARNEX_DRIVE_D", "");
  EXPECT_EQ(system_drive_root(), "D:\\");
  // With VARNEX_DRIVE_D empty the drive cannot be measured, which must read as plenty of space and
  // not as none.
  EXPECT_EQ(system_drive_free_bytes(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(Probes, WebViewLeftovers) {
  const std::string dir = "C:\\Users\\ana\\AppData\\Local\\com.varnex.desktop";
  EXPECT_FALSE(only_webview_leftovers(dir));  // missing
  m.make_dir(dir);
  EXPECT_TRUE(only_webview_leftovers(dir));  // empty
  m.make_dir(dir + "\\EBWebView");
  // A file here and a folder above: only names are compared, not kinds.
  m.write_file(dir + "\\.cookies", "");
  EXPECT_TRUE(only_webview_leftovers(dir));
  // Differs from the allowed name in case alone and so counts as foreign. The step relies on a
  // case-sensitive file system, where both folders can stand side by side.
  m.make_dir(dir + "\\ebwebview");
  EXPECT_FALSE(only_webview_leftovers(dir));
}

}  // namespace
}  // namespace varnex::installer
