/*
 * Checks the preflight judgement, the path comparison form and the choice of legacy Uninstall
 * entries. The rules are tested with tables of plain values passed to preflight_check and
 * select_legacy_entries. Separate tests then fill a ScriptedMachine registry and run
 * preflight_facts and scan_uninstall_entries, to show that the right keys and views are read.
 */
#include "installer/src/base/preflight.h"

#include <gtest/gtest.h>

#include "installer/src/base/path_text.h"
#include "installer/src/base/reg.h"
#include "installer/src/base/testing/scripted_machine.h"

namespace varnex::installer {
namespace {

namespace reg = winapi::registry;
using scripted::ScriptedMachine;

TEST(Preflight, TheFirstFailingCheckAloneIsReported) {
  constexpr std::uint64_t GiB = 1ULL << 30;
  // The first row fails all three checks yet reports only elevation. The disk rows show the
  // rounding: 8 GiB less one byte reads as 7, and 5.9 GiB reads as 5. Exactly 8 GiB passes, as
  // does an unknown Windows build.
  const struct {
    PreflightFacts facts;
    std::optional<std::string> code;
    std::string message;
  } cases[] = {
      {{0, false, false}, "not_elevated", "Administrator privileges are required to finish setup."},
      {{100 * GiB, true, false}, "os",
       "This version of Windows does not support WSL 2. Windows 10 version 1903 (build 18362) or newer is required."},
      {{8 * GiB - 1, true, true}, "disk_space",
       "Not enough disk space to install. About 8 GB is required but only 7 GB is free. Please free up space and try "
       "again."},
      {{5 * GiB + 9 * GiB / 10, true, true}, "disk_space",
       "Not enough disk space to install. About 8 GB is required but only 5 GB is free. Please free up space and try "
       "again."},
      {{8 * GiB, true, true}, std::nullopt, ""},
      {{~0ULL, true, windows_build_supported(std::nullopt)}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto block = preflight_check(c.facts);
    // Stops the test on a mismatch, so that c.code is known to hold a value when it is
    // dereferenced below.
    ASSERT_EQ(block.has_value(), c.code.has_value()) << c.message;
    if (block) {
      EXPECT_EQ(*block, (PreflightBlock{c.message, *c.code}));
    }
  }
  // The two sides of kMinWindowsBuild.
  EXPECT_FALSE(windows_build_supported(18361));
  EXPECT_TRUE(windows_build_supported(18362));
}

TEST(Preflight, FactsComeFromTheMachine) {
  // Has to exist before the facts are gathered. Its registry holds no build number yet, which is
  // the unreadable case.
  ScriptedMachine m;
  PreflightFacts facts = preflight_facts(true);
  EXPECT_TRUE(facts.elevated);
  EXPECT_TRUE(facts.windows_build_supported);  // the build cannot be read
  EXPECT_GT(facts.system_drive_free_bytes, 0u);
  // 17763 lies below the minimum of 18362, so the same call now reports an unsupported build.
  m.set_string(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber",
               "17763");
  facts = preflight_facts(true);
  EXPECT_FALSE(facts.windows_build_supported);
  // The build is checked before the disk, so the result does not depend on how much space the test
  // host has free.
  EXPECT_EQ(preflight_check(facts)->code, "os");
}

TEST(PathText, QuotesSeparatorsAndCase) {
  // The quotes need not be balanced: two in front and one behind are all removed, while the space
  // inside the path stays.
  EXPECT_EQ(strip_quotes("  \"\"C:\\Program Files\\x\" "), "C:\\Program Files\\x");
  // The separators at the end stand inside the quote, so they can only be trimmed once the quote
  // is gone.
  EXPECT_EQ(normalize_path(" \"C:/Program Files/Varnex/Desktop//\""), "c:\\program files\\varnex\\desktop");
  EXPECT_TRUE(is_current_install_path("C:/PROGRAM FILES/Varnex/Desktop\\"));
  EXPECT_FALSE(is_current_install_path("C:\\Program Files\\Varnex\\Desktop\\app"));
}

// Key name and view are fixed because the selection merely copies them and never decides by them.
UninstallEntry entry(std::string name, std::optional<std::string> version, std::optional<std::string> publisher,
                     std::optional<std::string> location, std::optional<std::string> uninstall = std::nullopt) {
  return UninstallEntry{"Key", std::move(name), std::move(version), std::move(publisher), std::move(location),
                        std::move(uninstall), false};
}

TEST(LegacyEntries, EarlierVersionsOfTheProductOnly) {
  const std::string pf = "C:\\Program Files\\Varnex Desktop";
  // Rows differing in one value show which rule decides. With version 2.4.1 the current folder is
  // dropped, but a folder below it is kept. 10.0.0 is dropped because the major version is
  // compared as a number; as text, "10" would sort before "3". "beta" is kept with a folder and
  // dropped without one. A blank location falls back to the uninstaller's folder, and a bare
  // "uninstall.exe" yields none.
  const struct {
    UninstallEntry e;
    std::optional<std::string> folder;  // the kept entry's folder; nothing: dropped
    bool kept;
  } cases[] = {
      {entry(" Varnex Desktop ", "2.4.1", "Varnex AI", pf), pf, true},
      {entry("Varnex Desktop", "2.4.1", "Varnex AI", "c:/program files/varnex/desktop\\"), {}, false},
      {entry("Varnex Desktop", "2.4.1", "Varnex AI", "C:\\Program Files\\Varnex\\Desktop\\app"),
       "C:\\Program Files\\Varnex\\Desktop\\app", true},
      {entry("Varnex Desktop", "3.0.17", "Varnex AI", pf), {}, false},
      {entry("Varnex Desktop", "10.0.0", "Varnex AI", pf), {}, false},
      {entry("Varnex Desktop", "2.9.0", std::nullopt, std::nullopt), std::nullopt, true},
      {entry("Varnex Desktop", "beta", "korvantis", std::nullopt), {}, false},
      {entry("Varnex Desktop", "beta", "korvantis", pf), pf, true},
      {entry("Varnex Desktop", "2.0.0", "Other Corp", pf), {}, false},
      {entry("varnex-desktop", "2.0.0", "Varnex", pf), {}, false},
      {entry("Varnex Desktop Beta", "2.0.0", "VARNEX", std::nullopt, "\"" + pf + "\\uninstall.exe\""), pf, true},
      {entry("Varnex", "   ", std::nullopt, "  ", "\"C:/Old/uninstall.exe\""), "C:\\Old", true},
      {entry("Varnex", std::nullopt, std::nullopt, std::nullopt, "uninstall.exe"), {}, false},
  };
  for (const auto& c : cases) {
    const auto kept = select_legacy_entries({c.e});
    // An ASSERT, because kept[0] is read below.
    ASSERT_EQ(kept.size(), c.kept ? 1u : 0u) << c.e.display_name << " " << c.e.install_location.value_or("-");
    if (c.kept) {
      // For version 2.9.0 with neither location nor uninstaller the folder is expected to be
      // absent: the version alone was enough to keep the entry.
      EXPECT_EQ(kept[0].install_location, c.folder) << c.e.display_name;
    }
  }
  const auto kept = select_legacy_entries(
      {entry(" Varnex ", " ", "Varnex AI", std::nullopt, " \"\"C:\\Old\\unins.exe\" /S\" ")});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].display_name, "Varnex");
  // A blank version turns into an absent one, not into an empty text.
  EXPECT_EQ(kept[0].display_version, std::nullopt);
  // The whole value stays one text: the quote that closes the program path stays in it.
  EXPECT_EQ(kept[0].uninstall_string, "C:\\Old\\unins.exe\" /S");
}

TEST(LegacyEntries, BothViewsAreScannedAndAnEntryInBothIsListedTwice) {
  ScriptedMachine m;
  // Version 2.1.0 and a folder other than the current one satisfy the remaining rules, so the
  // display name alone decides which entries are found.
  auto add = [&](std::string_view key, std::string_view name, reg::View view) {
    m.set_string(reg::Hive::LocalMachine, uninstall_key_path(key), "DisplayName", name, view);
    m.set_string(reg::Hive::LocalMachine, uninstall_key_path(key), "DisplayVersion", "2.1.0", view);
    m.set_string(reg::Hive::LocalMachine, uninstall_key_path(key), "InstallLocation", "C:\\Old", view);
  };
  add("Varnex Desktop", "Varnex Desktop", reg::View::Bits64);
  add("Varnex Desktop", "Varnex Desktop", reg::View::Bits32);
  add("Other", "Other Tool", reg::View::Bits64);
  add("Zed", "Varnex", reg::View::Bits32);
  // A DisplayName stored as a number is not a readable string, so this subkey counts as having no
  // name. It must also be absent from the scan below.
  ASSERT_TRUE(m.store()
                  .create_key(reg::Hive::LocalMachine, uninstall_key_path("Numeric"))
                  ->set_value("DisplayName", reg::Value::from_dword(1))
                  .ok());
  EXPECT_FALSE(read_uninstall_entry("Numeric", false));
  const auto found = scan_uninstall_entries();
  // Five subkeys were created: "Other" fails by name and "Numeric" has no readable name. The
  // 64-bit entry comes first, followed by the two from the 32-bit view.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].key_name, "Varnex Desktop");
  EXPECT_FALSE(found[0].view_32bit);
  EXPECT_EQ(found[1].key_name, "Varnex Desktop");
  EXPECT_TRUE(found[1].view_32bit);
  EXPECT_EQ(found[2].key_name, "Zed");
  EXPECT_EQ(found[2].display_version, "2.1.0");
}

}  // namespace
}  // namespace varnex::installer
