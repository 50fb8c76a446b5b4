/*
 * Checks how the base folder is chosen from LOCALAPPDATA and USERPROFILE, that asking for a folder
 * creates nothing, which byte sequences pass as UTF-8, and how Windows-form text becomes a host
 * path. The environment belongs to the whole process, so the variables are set through ScopedEnv
 * objects that live for one loop pass or one test. The tables spell out the expected text in full,
 * which makes a changed separator or a changed fallback order fail with the row that shows it.
 */
#include "common/app_folders/paths.h"

#include <gtest/gtest.h>

#include "common/app_folders/paths_testing.h"

namespace varnex::app_folders {
namespace {

using testing::ScopedEnv;

// The base's form decides the separators: "/tmp/\xff" is not UTF-8, so "/home/ana" is used and
// grows to "/home/ana/AppData/Local", while "D:\lad\" already ends with a separator and gets no
// second one before "Varnex".
TEST(DataFolders, LocalAppDataThenUserProfileThenDefault) {
  struct Case {
    // nullopt stands for an unset variable, which is a separate case from a variable set to empty
    // text.
    std::optional<std::string> local_app_data;
    std::optional<std::string> user_profile;
    std::string local, data, install;
  } cases[] = {
      // A set LOCALAPPDATA is used as it stands, even relative; an empty one counts as unset, so no folder of
      // the program turns relative to wherever it was started.
      {"/tmp/lad", "/home/ana", "/tmp/lad", "/tmp/lad/Varnex/Data", "/tmp/lad/Varnex/App"},
      {"C:\\Users\\ana\\AppData\\Local", std::nullopt, "C:\\Users\\ana\\AppData\\Local",
       "C:\\Users\\ana\\AppData\\Local\\Varnex\\Data", "C:\\Users\\ana\\AppData\\Local\\Varnex\\App"},
      {"D:\\lad\\", std::nullopt, "D:\\lad\\", "D:\\lad\\Varnex\\Data", "D:\\lad\\Varnex\\App"},
      {"", "C:\\Users\\ana", "C:\\Users\\ana\\AppData\\Local", "C:\\Users\\ana\\AppData\\Local\\Varnex\\Data",
       "C:\\Users\\ana\\AppData\\Local\\Varnex\\App"},
      // Unset or not UTF-8: USERPROFILE\AppData\Local.
      {std::nullopt, "C:\\Users\\ana", "C:\\Users\\ana\\AppData\\Local", "C:\\Users\\ana\\AppData\\Local\\Varnex\\Data",
       "C:\\Users\\ana\\AppData\\Local\\Varnex\\App"},
      {"/tmp/\xff", "/home/ana", "/home/ana/AppData/Local", "/home/ana/AppData/Local/Varnex/Data",
       "/home/ana/AppData/Local/Varnex/App"},
      // USERPROFILE unusable too: the default profile.
      {std::nullopt, std::nullopt, "C:\\Users\\Default\\AppData\\Local",
       "C:\\Users\\Default\\AppData\\Local\\Varnex\\Data", "C:\\Users\\Default\\AppData\\Local\\Varnex\\App"},
      {std::nullopt, "C:\\Users\\\xc3", "C:\\Users\\Default\\AppData\\Local",
       "C:\\Users\\Default\\AppData\\Local\\Varnex\\Data", "C:\\Users\\Default\\AppData\\Local\\Varnex\\App"},
  };
  for (const auto& c : cases) {
    // Both variables are set before the first call and stay until the end of the pass, so the
    // three folders are worked out from the same pair.
    ScopedEnv lad("LOCALAPPDATA", c.local_app_data);
    ScopedEnv profile("USERPROFILE", c.user_profile);
    SCOPED_TRACE(c.local_app_data.value_or("(unset)") + " | " + c.user_profile.value_or("(unset)"));
    // Compared as text: path equality goes by components and would let a doubled "/" pass.
    EXPECT_EQ(local_app_data_dir().string(), c.local);
    EXPECT_EQ(app_data_dir().string(), c.data);
    EXPECT_EQ(app_install_dir().string(), c.install);
  }
}

TEST(DataFolders, NothingIsCreated) {
  testing::TempDir dir;
  // The name lies in a fresh temporary folder, so if it exists afterwards, one of the two calls
  // made it.
  ScopedEnv lad("LOCALAPPDATA", (dir.path() / "lad").string());
  (void)app_data_dir();
  (void)app_install_dir();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "lad"));
}

TEST(Utf8, RejectsMalformedSequences) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", true},  // é € 𝄞
      {"\xf4\x8f\xbf\xbf", true},                       // U+10FFFF
      {"\xc0\x80", false},                              // overlong NUL
      {"\xe0\x80\xaf", false},                          // overlong "/"
      {"\xed\xa0\x80", false},                          // surrogate
      {"\xf4\x90\x80\x80", false},                      // past U+10FFFF
      {"\xe2\x82", false},                              // cut short
      {"\x80", false},                                  // stray continuation
      {"a\xff", false},
  };
  // PrintToString escapes the unprintable bytes, which keeps the failure message of a malformed
  // row readable.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace varnex::app_folders

namespace varnex::app_folders {
namespace {

TEST(HostPath, WindowsTextGoesThroughTheDriveMap) {
  testing::TempDir dir;
  // Drive C is pointed at the temporary folder, so "C:\Users\ana" becomes Users/ana below it. Z
  // needs no variable here and maps to the root of the host.
  ScopedEnv drive("VARNEX_DRIVE_C", dir.path().string());
  struct Case {
    std::string given, expected;
  } cases[] = {
      {"C:\\Users\\ana\\AppData\\Local\\Varnex\\Data\\store.json",
       (dir.path() / "Users/ana/AppData/Local/Varnex/Data/store.json").string()},
      {"Z:\\home\\ana\\x", "/home/ana/x"},
      {"/already/host", "/already/host"},
      {"Q:\\unmapped", "Q:\\unmapped"},  // left as it is; the file operation reports the failure
  };
  for (const auto& c : cases) EXPECT_EQ(host_path(c.given).string(), c.expected) << c.given;
}

}  // namespace
}  // namespace varnex::app_folders
