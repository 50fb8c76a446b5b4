/*
 * Exercises the installer's registry helpers against a registry store kept in a temporary folder.
 * Each test gets a fresh ScriptedMachine, seeds keys either directly through the store or through
 * the helpers under test, and checks what those helpers read, list or delete. Seeding through the
 * store lets a test plant value types and byte layouts that a plain string write would not
 * produce. The last test points the store at a path that cannot be created, to see how failures
 * are reported.
 */
#include "installer/src/base/reg.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/scoped_env.h"
#include "installer/src/base/testing/scripted_machine.h"

namespace varnex::installer {
namespace {

namespace reg = winapi::registry;
using scripted::ScriptedMachine;

struct RegAccess : ::testing::Test {
  ScriptedMachine m;
  // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
  // runs on.
  void raw(std::string_view key, std::string_view name, reg::Value value, reg::View view = reg::View::Bits64) {
    auto k = m.store().create_key(reg::Hive::LocalMachine, key, view);
    ASSERT_TRUE(k.ok());
    ASSERT_TRUE(k->set_value(name, value).ok());
  }
};

TEST_F(RegAccess, ReadsOnlyTextAndTrimsItAsAWindowsProgramReadsIt) {
  EXPECT_FALSE(read_desktop_value(kStage1DoneValue));  // no key at all
  const struct {
    reg::Value value;
    // nullopt is expected for blank or empty text and for the DWORD and MultiSz cases. The padded
    // case carries six zero bytes, which is three UTF-16 terminators, and must still read as
    // "3.0.17". %SystemDrive% becomes C: only when the type is ExpandSz; the same text as Sz keeps
    // its percent signs.
    std::optional<std::string> read;
  } cases[] = {
      {reg::Value::string("3.0.17"), "3.0.17"},
      {reg::Value::raw(reg::ValueType::Sz, reg::utf16le_encode("  3.0.17 ") + std::string(6, '\0')), "3.0.17"},
      {reg::Value::string("   "), std::nullopt},
      {reg::Value::raw(reg::ValueType::Sz, ""), std::nullopt},
      {reg::Value::from_dword(1), std::nullopt},
      {reg::Value::raw(reg::ValueType::MultiSz, reg::utf16le_encode("a") + std::string(4, '\0')), std::nullopt},
      {reg::Value::string("%SystemDrive%\\Users\\ana", reg::ValueType::ExpandSz), "C:\\Users\\ana"},
      {reg::Value::string("%SystemDrive%\\Users\\ana", reg::ValueType::Sz), "%SystemDrive%\\Users\\ana"},
  };
  for (const auto& c : cases) {
    // The cases share one value name, so each write replaces the last and a nullopt case also
    // shows that no earlier text lingers.
    raw(kDesktopKey, "Value", c.value);
    EXPECT_EQ(read_desktop_value("Value"), c.read) << reg::type_name(c.value.type);
  }
}

TEST_F(RegAccess, ViewsAreTheTwoSidesOfSoftware) {
  raw("SOFTWARE\\Probe", "Side", reg::Value::string("64"), reg::View::Bits64);
  raw("SOFTWARE\\Probe", "Side", reg::Value::string("32"), reg::View::Bits32);
  EXPECT_EQ(read_reg_string(RegHive::LocalMachine, "SOFTWARE\\Probe", "Side", false), "64");
  EXPECT_EQ(read_reg_string(RegHive::LocalMachine, "SOFTWARE\\Probe", "Side", true), "32");
  // The 32-bit side of SOFTWARE lives under WOW6432Node, so the key written through Bits32 appears
  // there when listed from the 64-bit side.
  EXPECT_EQ(enum_reg_subkeys(RegHive::LocalMachine, "SOFTWARE\\WOW6432Node", false),
            std::vector<std::string>{"Probe"});
  EXPECT_EQ(registry_root(0), RegHive::LocalMachine);
  EXPECT_EQ(registry_root(1), RegHive::CurrentUser);
  EXPECT_EQ(registry_root(7), RegHive::Users);
}

TEST_F(RegAccess, WritesCreateTheKeyAndDeletionsOfWhatIsMissingSucceed) {
  ASSERT_TRUE(write_desktop_value(kWslImagePathValue, "C:\\ProgramData\\Varnex\\Desktop\\shared\\varnex-vm.wsl.gz").ok());
  EXPECT_EQ(read_desktop_value(kWslImagePathValue), "C:\\ProgramData\\Varnex\\Desktop\\shared\\varnex-vm.wsl.gz");
  // Goes past the helper to see the stored type, which the text returned by read_desktop_value
  // does not reveal.
  auto stored = m.store().open_key(RegHive::LocalMachine, kDesktopKey)->query_value(kWslImagePathValue);
  EXPECT_EQ(stored->type, reg::ValueType::Sz);
  raw(kDesktopKey, kStage1DoneValue, reg::Value::from_dword(1));
  ASSERT_TRUE(write_desktop_value(kStage1DoneValue, "1").ok());  // replaces a value of another type
  EXPECT_EQ(read_desktop_value(kStage1DoneValue), "1");

  EXPECT_TRUE(delete_desktop_value(kStage1DoneValue).ok());
  EXPECT_TRUE(delete_desktop_value(kStage1DoneValue).ok());
  EXPECT_FALSE(read_desktop_value(kStage1DoneValue));
  EXPECT_TRUE(delete_runonce_value("!VarnexResumeSetup").ok());  // no RunOnce key at all
  ASSERT_TRUE(write_runonce_value("!VarnexResumeSetup", "\"C:\\x.exe\" --stage1 --resume").ok());
  EXPECT_EQ(read_hklm_string(kRunOnceKey, "!VarnexResumeSetup"), "\"C:\\x.exe\" --stage1 --resume");
}

TEST_F(RegAccess, KeyTreesGoWholeAndMissingOnesAreNoError) {
  // The parent is missing as well as the key itself, and that too counts as already deleted.
  EXPECT_TRUE(delete_reg_key_tree(RegHive::LocalMachine, "SOFTWARE\\Nope\\Deeper", false).ok());
  raw("SOFTWARE\\korvantis\\a\\b", "x", reg::Value::string("1"));
  // The tree now has a value at its top and another two levels down, so deleting it has to
  // recurse.
  raw("SOFTWARE\\korvantis", "y", reg::Value::string("1"));
  EXPECT_TRUE(delete_reg_key_tree(RegHive::LocalMachine, "SOFTWARE\\korvantis", false).ok());
  EXPECT_FALSE(m.key_exists(RegHive::LocalMachine, "SOFTWARE\\korvantis"));
  EXPECT_TRUE(enum_reg_subkeys(RegHive::LocalMachine, "SOFTWARE\\korvantis", false).empty());

  // A path without a separator names a key directly under the hive.
  m.set_string(RegHive::Users, "S-1-5-21-7\\Volatile", "x", "1");
  EXPECT_TRUE(delete_reg_key_tree(RegHive::Users, "S-1-5-21-7", false).ok());
  EXPECT_FALSE(m.key_exists(RegHive::Users, "S-1-5-21-7"));
}

// A store that cannot be reached: every change fails with the Windows call and its code.
TEST_F(RegAccess, FailuresNameTheCallAndTheCode) {
  const auto blocker = m.tmp.path() / "not-a-folder";
  // A regular file stands where the store's parent folder would be, so nothing can be created
  // below it, even by root.
  std::ofstream(blocker) << "x";
  testing_support::ScopedEnv broken("VARNEX_REGISTRY_ROOT", (blocker / "registry").string());
  const auto written = write_desktop_value("New", "x");
  ASSERT_FALSE(written.ok());
  // Only the call, the key and the start of the code are fixed; the number itself is printed on
  // failure but not compared.
  EXPECT_TRUE(written.error().starts_with("RegCreateKeyExW(SOFTWARE\\Varnex\\Desktop) failed: WIN32_ERROR("))
      << written.error();
  // A store with no hive files holds no keys: there is nothing to delete.
  EXPECT_TRUE(delete_desktop_value("New").ok());
  EXPECT_TRUE(delete_reg_key_tree(RegHive::LocalMachine, "SOFTWARE\\korvantis", false).ok());
  EXPECT_FALSE(read_desktop_value("New"));
}

}  // namespace
}  // namespace varnex::installer
