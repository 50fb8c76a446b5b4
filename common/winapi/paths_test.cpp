#include "common/winapi/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/winapi/known_folders.h"

namespace varnex::winapi {
namespace {

// Sets and unsets several variables for one test and puts the old values back.
class ScopedVariables {
 public:
  ScopedVariables(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// C: on a test folder, D: deliberately inside it (nested mapping), Z: the host root.
ScopedVariables drive_env() {
  return ScopedVariables{{"VARNEX_DRIVE_C", "/tmp/cdrive/"},
                   {"VARNEX_DRIVE_D", "/tmp/cdrive/inner"},
                   {"VARNEX_DRIVE_E", "relative/folder"},
                   {"VARNEX_DRIVE_Z", std::nullopt}};
}

TEST(WindowsPaths, ToHostPathMapsDrivesFromTheEnvironment) {
  auto env = drive_env();
  struct Case {
    const char* windows;
    const char* host;
  } cases[] = {
      {"C:\\Users\\ana\\proj", "/tmp/cdrive/Users/ana/proj"},
      {"c:/Users/ana", "/tmp/cdrive/Users/ana"},
      {"C:\\", "/tmp/cdrive"},
      {"C:", "/tmp/cdrive"},
      {"C:\\a\\.\\b\\..\\c\\\\", "/tmp/cdrive/a/c"},
      {"C:\\..\\..\\x", "/tmp/cdrive/x"},  // never above the drive root
      {"D:\\x", "/tmp/cdrive/inner/x"},
      {"Z:\\home\\ana\\proj", "/home/ana/proj"},
      {"z:", "/"},
      {"\\\\?\\C:\\long\\path", "/tmp/cdrive/long/path"},
      {"/home/ana/already-host", "/home/ana/already-host"},
  };
  for (const auto& c : cases) {
    auto host = to_host_path(c.windows);
    ASSERT_TRUE(host.ok()) << c.windows << ": " << host.error();
    EXPECT_EQ(host->string(), c.host) << c.windows;
  }
}

TEST(WindowsPaths, ToHostPathRefusesWhatCannotBeMapped) {
  auto env = drive_env();
  struct Case {
    const char* windows;
    const char* error_part;
  } cases[] = {
      {"F:\\x", "not mapped"},
      {"E:\\x", "not mapped"},  // a relative mapping is no mapping
      {"\\\\server\\share\\x", "UNC"},
      {"//server/share/x", "UNC"},
      {"\\\\?\\UNC\\server\\share\\x", "UNC"},
      {"\\\\.\\pipe\\openssh-ssh-agent", "UNC"},
      {"C:relative", "drive-relative"},
      {"\\rooted\\x", "no drive"},
      {"relative\\path", "relative"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    auto host = to_host_path(c.windows);
    ASSERT_FALSE(host.ok()) << c.windows << " gave " << host->string();
    EXPECT_NE(host.error().find(c.error_part), std::string::npos) << c.windows << ": " << host.error();
  }
}

TEST(WindowsPaths, ToWindowsPathTakesTheLongestDriveMatch) {
  auto env = drive_env();
  struct Case {
    const char* host;
    const char* windows;
  } cases[] = {
      {"/tmp/cdrive/Users/ana", "C:\\Users\\ana"},
      {"/tmp/cdrive", "C:\\"},
      {"/tmp/cdrive/", "C:\\"},
      {"/tmp/cdrive/inner/x", "D:\\x"},
      {"/tmp/cdrive/a/../b/./c", "C:\\b\\c"},
      {"/tmp/cdrivex/y", "Z:\\tmp\\cdrivex\\y"},  // whole components only
      {"/home/ana/proj", "Z:\\home\\ana\\proj"},
      {"/", "Z:\\"},
  };
  for (const auto& c : cases) {
    auto w = to_windows_path(c.host);
    ASSERT_TRUE(w.ok()) << c.host << ": " << w.error();
    EXPECT_EQ(*w, c.windows) << c.host;
  }
  EXPECT_FALSE(to_windows_path("relative/path").ok());
}

TEST(WindowsPaths, MovedZDriveLeavesOtherHostPathsUnmapped) {
  ScopedVariables env{{"VARNEX_DRIVE_Z", "/srv/z"}, {"VARNEX_DRIVE_C", std::nullopt}};
  EXPECT_EQ(to_windows_path("/srv/z/q").value(), "Z:\\q");
  EXPECT_FALSE(to_windows_path("/home/ana").ok());
  EXPECT_EQ(to_host_path("Z:\\q").value(), "/srv/z/q");
}

TEST(WindowsPaths, HostAndWindowsFormsRoundTrip) {
  auto env = drive_env();
  for (const char* w : {"C:\\Users\\ana\\AppData\\Local", "D:\\data", "Z:\\home\\ana", "C:\\", "Z:\\"}) {
    auto host = to_host_path(w);
    ASSERT_TRUE(host.ok()) << w;
    EXPECT_EQ(to_windows_path(*host).value(), w);
  }
}

TEST(WindowsPaths, DistroPathOfWindowsAndHostPaths) {
  auto env = drive_env();
  struct Case {
    const char* path;
    const char* distro;  // null: an error
  } cases[] = {
      {"C:\\Work\\proj", "/mnt/c/Work/proj"},
      {"c:/data", "/mnt/c/data"},
      {"F:", "/mnt/f"},  // needs no host mapping
      {"F:\\", "/mnt/f"},
      {"C:\\a\\..\\b", "/mnt/c/b"},
      {"/home/ana/x", "/mnt/z/home/ana/x"},
      {"/tmp/cdrive/inner/y", "/mnt/d/y"},
      {"\\\\server\\share", nullptr},
      {"C:data", nullptr},
      {"relative", nullptr},
  };
  for (const auto& c : cases) {
    auto d = to_distro_path(c.path);
    if (c.distro == nullptr) {
      EXPECT_FALSE(d.ok()) << c.path << " gave " << *d;
    } else {
      ASSERT_TRUE(d.ok()) << c.path << ": " << d.error();
      EXPECT_EQ(*d, c.distro) << c.path;
    }
  }
}

TEST(WindowsPaths, JoinFileNameAndParent) {
  struct Join {
    const char* base;
    const char* part;
    const char* joined;
  } joins[] = {
      {"C:\\Users", "ana", "C:\\Users\\ana"},
      {"C:\\Users\\", "\\ana", "C:\\Users\\ana"},
      {"C:", "Users", "C:\\Users"},
      {"C:\\", "Users", "C:\\Users"},
      {"C:\\a", "D:\\b", "D:\\b"},
      {"C:\\a", "\\\\srv\\share\\x", "\\\\srv\\share\\x"},
      {"C:\\a", "", "C:\\a"},
      {"", "x", "x"},
      {"C:/a/", "b/c", "C:/a\\b/c"},
  };
  for (const auto& j : joins) EXPECT_EQ(join_windows_path(j.base, j.part), j.joined) << j.base << " + " << j.part;
  EXPECT_EQ(join_windows_path("C:\\ProgramData", {"Varnex", "Desktop", "VarnexDesktopInstaller.exe"}),
            "C:\\ProgramData\\Varnex\\Desktop\\VarnexDesktopInstaller.exe");

  struct Split {
    const char* path;
    const char* file_name;
    std::optional<std::string> parent;
  } splits[] = {
      {"C:\\a\\b.txt", "b.txt", "C:\\a"},
      {"C:/a/b/", "b", "C:/a"},
      {"C:\\a", "a", "C:\\"},
      {"C:\\", "", std::nullopt},
      {"C:", "", std::nullopt},
      {"C:x", "x", "C:"},
      {"name", "name", ""},
      {"a\\b", "b", "a"},
      {"\\x", "x", "\\"},
      {"\\\\srv\\share\\f", "f", "\\\\srv\\share"},
      {"\\\\srv\\share", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& s : splits) {
    EXPECT_EQ(windows_file_name(s.path), s.file_name) << s.path;
    EXPECT_EQ(windows_parent(s.path), s.parent) << s.path;
  }
}

// --- known folders ---

ScopedVariables bare_windows_env() {
  return ScopedVariables{{"USERPROFILE", std::nullopt},   {"LOCALAPPDATA", std::nullopt},
                   {"APPDATA", std::nullopt},       {"TEMP", std::nullopt},
                   {"ProgramData", std::nullopt},   {"ProgramFiles", std::nullopt},
                   {"USERNAME", std::nullopt},      {"COMPUTERNAME", std::nullopt},
                   {"HOME", "/home/ana"},           {"USER", "ana"},
                   {"XDG_DATA_HOME", std::nullopt}, {"VARNEX_DRIVE_Z", std::nullopt},
                   {"VARNEX_DRIVE_C", std::nullopt}};
}

TEST(KnownFolders, DefaultsAreWindowsFormsUnderTheHome) {
  auto env = bare_windows_env();
  EXPECT_EQ(user_profile(), "Z:\\home\\ana");
  EXPECT_EQ(local_app_data(), "Z:\\home\\ana\\AppData\\Local");
  EXPECT_EQ(app_data(), "Z:\\home\\ana\\AppData\\Roaming");
  EXPECT_EQ(temp_dir(), "Z:\\home\\ana\\AppData\\Local\\Temp");
  EXPECT_EQ(program_data(), "Z:\\home\\ana\\.local\\share\\varnex-windows\\ProgramData");
  EXPECT_EQ(program_files(), "Z:\\home\\ana\\.local\\share\\varnex-windows\\Program Files");
  EXPECT_EQ(user_name(), "ana");
  std::string computer = computer_name();
  EXPECT_FALSE(computer.empty());
  EXPECT_EQ(computer.find('.'), std::string::npos);
  for (char c : computer) EXPECT_FALSE(c >= 'a' && c <= 'z') << computer;

  // The defaults follow the drive mapping and the data home.
  env.set("VARNEX_DRIVE_C", "/home");
  env.set("XDG_DATA_HOME", "/var/data");
  EXPECT_EQ(user_profile(), "C:\\ana");
  EXPECT_EQ(program_data(), "Z:\\var\\data\\varnex-windows\\ProgramData");
}

TEST(KnownFolders, SetVariablesWinAndDerivedFoldersFollowThem) {
  auto env = bare_windows_env();
  env.set("USERPROFILE", "C:\\Users\\bob");
  env.set("USERNAME", "bob");
  env.set("COMPUTERNAME", "BOX-7");
  EXPECT_EQ(local_app_data(), "C:\\Users\\bob\\AppData\\Local");
  EXPECT_EQ(app_data(), "C:\\Users\\bob\\AppData\\Roaming");
  EXPECT_EQ(user_name(), "bob");
  EXPECT_EQ(computer_name(), "BOX-7");

  env.set("LOCALAPPDATA", "D:\\local");
  EXPECT_EQ(temp_dir(), "D:\\local\\Temp");
  env.set("TEMP", "E:\\t");
  env.set("ProgramData", "C:\\ProgramData");
  env.set("ProgramFiles", "C:\\Program Files");
  EXPECT_EQ(temp_dir(), "E:\\t");
  EXPECT_EQ(program_data(), "C:\\ProgramData");
  EXPECT_EQ(program_files(), "C:\\Program Files");

  // Windows has no empty variables: an empty one is unset.
  env.set("USERPROFILE", "");
  EXPECT_EQ(user_profile(), "Z:\\home\\ana");
  EXPECT_EQ(windows_env("USERPROFILE"), std::nullopt);
}

TEST(KnownFolders, ExpandEnvironmentStrings) {
  ScopedVariables env{{"SystemDrive", "C:"}, {"H7_UNSET_VAR", std::nullopt}, {"b", std::nullopt}, {"H7_EMPTY", ""}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%SystemDrive%\\Users\\ana", "C:\\Users\\ana"},
      {"%systemdrive%\\x", "C:\\x"},  // names ignore case, as on Windows
      {"%H7_UNSET_VAR%\\x", "%H7_UNSET_VAR%\\x"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"a%H7_UNSET_VAR%b%SystemDrive%", "a%H7_UNSET_VAR%bC:"},
      {"[%H7_EMPTY%]", "[]"},
      {"no references", "no references"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_environment_strings(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace varnex::winapi
