// What the os plug-in tells pages: the Windows answers, the version from the registry the programs share, the
// locale from the user's environment.
#include "framework/plugins/os.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "common/winapi/registry.h"

namespace varnex::framework {
namespace {

using nlohmann::ordered_json;
using testing_support::ScopedEnv;

TEST(OsPlugin, AnswersAsTheWindowsProgramItIs) {
  const std::pair<const char*, ordered_json> cases[] = {
      {"platform", "windows"}, {"os_type", "windows"}, {"family", "windows"}, {"exe_extension", "exe"},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(os_answer(command), expected) << command;
#if defined(__x86_64__)
  EXPECT_EQ(os_answer("arch"), ordered_json("x86_64"));
#endif
  // Sets the name the hostname answer is read from, so the result does not depend on the machine
  // running the test.
  ScopedEnv computer("COMPUTERNAME", "ANA-DESKTOP");
  EXPECT_EQ(os_answer("hostname"), ordered_json("ANA-DESKTOP"));
  // Commands match exactly and with case; the form with the plug-in prefix is not accepted, only
  // the bare name.
  for (const char* unknown : {"", "Platform", "eol", "plugin:os|platform"}) EXPECT_FALSE(os_answer(unknown)) << unknown;
}

TEST(OsPlugin, VersionComesFromTheRegistry) {
  testing_support::TempDir dir;
  // Points the registry at an empty temporary folder. Declared after the folder, the variable is
  // restored before the folder is removed.
  ScopedEnv root("VARNEX_REGISTRY_ROOT", dir.path().string());
  namespace reg = winapi::registry;
  EXPECT_EQ(windows_version(), "Unknown");  // no key at all
  auto key = reg::default_registry().create_key(reg::Hive::LocalMachine, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->set_value("CurrentMajorVersionNumber", reg::Value::from_dword(10)).ok());
  ASSERT_TRUE(key->set_value("CurrentMinorVersionNumber", reg::Value::from_dword(0)).ok());
  // Both numbers are present by now, yet a partial version such as "10.0" is never returned: one
  // missing value makes the whole answer "Unknown".
  EXPECT_EQ(windows_version(), "Unknown");  // no build number
  // The right type but not all digits, so this reaches the digit check rather than the type check.
  ASSERT_TRUE(key->set_value("CurrentBuildNumber", reg::Value::string("19045x")).ok());
  EXPECT_EQ(windows_version(), "Unknown");
  ASSERT_TRUE(key->set_value("CurrentBuildNumber", reg::Value::string("19045")).ok());
  EXPECT_EQ(windows_version(), "10.0.19045");
  EXPECT_EQ(os_answer("version"), ordered_json("10.0.19045"));
}

TEST(OsPlugin, LocaleIsALanguageTagOrNothing) {
  struct Case {
    // An empty optional is a variable that is not set, as opposed to "", which is set but empty.
    std::optional<std::string> lc_all, lc_messages, lang;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "en_US.UTF-8", "en-US"},
      {std::nullopt, std::nullopt, "de_DE", "de-DE"},
      {std::nullopt, std::nullopt, "sr_RS@latin", "sr-RS"},
      {std::nullopt, std::nullopt, "es_419.UTF-8", "es-419"},
      {std::nullopt, std::nullopt, "fr", "fr"},
      {std::nullopt, "pt_BR.UTF-8", "en_US.UTF-8", "pt-BR"},
      {"ja_JP.UTF-8", "pt_BR.UTF-8", "en_US.UTF-8", "ja-JP"},
      {"", "", "nb_NO.UTF-8", "nb-NO"},  // empty variables count as unset
      {std::nullopt, std::nullopt, "C.UTF-8", std::nullopt},
      {std::nullopt, std::nullopt, "POSIX", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "english", std::nullopt},
      {std::nullopt, std::nullopt, "en_USA", std::nullopt},
  };
  for (const auto& c : cases) {
    // All three variables are controlled in every round, so the locale of whoever runs the test
    // cannot leak into a case; they are restored at the end of the round.
    ScopedEnv all("LC_ALL", c.lc_all), messages("LC_MESSAGES", c.lc_messages), lang("LANG", c.lang);
    EXPECT_EQ(user_locale(), c.expected) << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-") << " "
                                         << c.lang.value_or("-");
    // Runs under the same environment and tells the two kinds of nothing apart: a missing locale
    // must come back as JSON null, not as the empty optional of an unknown command.
    EXPECT_EQ(os_answer("locale"), c.expected ? ordered_json(*c.expected) : ordered_json(nullptr));
  }
}

}  // namespace
}  // namespace varnex::framework
