/*
 * Checks the lookups against a made-up machine inside a temporary folder, with its own registry,
 * environment variables and program path. A test lays out files and registry values, calls a
 * lookup with places(), and compares the returned path, the error text or the exact log messages.
 * The log matters because it tells which branch produced a path when several could have. Each test
 * gets a new fixture, but steps within one test build on what earlier steps left on disk.
 */
#include "desktop/src/local_runtime/windows/installer_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/log/log.h"
#include "common/app_folders/paths_testing.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

namespace fs = std::filesystem;
namespace reg = winapi::registry;
using app_folders::testing::ScopedEnv;
using app_folders::testing::TempDir;

// Parent folders are created first because ofstream doesn't create them and would fail silently.
// The content is irrelevant, as the lookups check existence and never open the file.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "archive";
}

std::string utf16(std::string_view text) { return reg::utf16le_encode(text); }

// Spelled out again here, so a change to the message in the implementation makes these tests fail.
constexpr const char* kMissing = "Unable to locate varnex-vm.wsl.gz (or varnex-vm.wsl) image";

// A machine laid out in one temporary folder: the registry, ProgramData, the user profile and the program.
class InstallerFilesTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp_.path(); }
  fs::path program_data() const { return root() / "ProgramData"; }
  fs::path profile() const { return root() / "profile"; }
  fs::path program_dir() const { return root() / "app"; }
  fs::path shared_dir() const { return program_data() / "Varnex" / "Desktop" / "shared"; }
  fs::path beside_program() const { return program_dir() / "_up_" / "installer" / "windows"; }
  fs::path profile_windows() const { return profile() / ".varnex" / "windows"; }
  fs::path image_dir() const { return root() / "images"; }

  InstallerPlaces places() const {
    // The program file is never created, since the lookups use only its parent folder. The
    // registry is opened on the same folder that set_image_path writes to, which is how a stored
    // value reaches the lookup.
    return InstallerPlaces{program_dir() / "varnex-desktop", reg::Registry(root() / "registry")};
  }
  // Returns void because the ASSERT macros require it. The default view is the one the lookup
  // reads; passing the other one stores a value it must not see.
  void set_image_path(const reg::Value& value, reg::View view = reg::View::Bits64) {
    auto key =
        reg::Registry(root() / "registry").create_key(reg::Hive::LocalMachine, "SOFTWARE\\Varnex\\Desktop", view);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->set_value("WslImagePath", value).ok());
  }

  // Must stay the first member: the two environment members below call program_data() and
  // profile() while being initialised, and both read temp_.
  TempDir temp_;
  ScopedEnv program_data_env_{"ProgramData", program_data().string()};
  ScopedEnv profile_env_{"USERPROFILE", profile().string()};
  // Collects the log messages that tests compare in full, so an additional message fails them as
  // well.
  log::ScopedCapture capture_;
};

TEST_F(InstallerFilesTest, RegistryValueIsReadAsAWindowsProgramReadsIt) {
  const std::string image = (image_dir() / "varnex-vm.wsl.gz").string();
  const std::string fallback = (shared_dir() / "varnex-vm.wsl").string();
  touch(image);
  // The fallback exists throughout, so a rejected registry value still yields a path, and a
  // wrongly accepted one shows up as the other path.
  touch(fallback);
  const std::string used = "[wsl] using shared VM image from HKLM WslImagePath: " + image;
  const std::string fell_back = "[wsl] using shared VM image from ProgramData: " + fallback;
  // Two zero bytes, that is one UTF-16 NUL.
  const std::string nul(2, '\0');
  auto sibling = [&](const std::string& value) {
    return fmt::format("[wsl] HKLM WslImagePath set ({}) but missing; using sibling image {}", value, image);
  };

  // The raw values differ in how they end. For N characters, the value without a terminator has 2N
  // bytes and the one with an odd zero byte 2N + 1; both land in a buffer of 2N + 2, and the zero
  // unit at the end is dropped. Size 0 and the other type are refused before any path is formed,
  // so only the ProgramData message appears. Only NULs decode to empty text, which does count as
  // set and is therefore warned about with empty brackets.
  struct Case {
    const char* name;
    reg::Value value;
    std::string found;
    std::vector<std::string> logged;
  } cases[] = {
      {"as Windows programs write it", reg::Value::string(image), image, {used}},
      {"several trailing NULs", reg::Value::raw(reg::ValueType::Sz, utf16(image) + nul + nul + nul), image, {used}},
      {"no terminating NUL", reg::Value::raw(reg::ValueType::Sz, utf16(image)), image, {used}},
      {"an odd zero byte at the end", reg::Value::raw(reg::ValueType::Sz, utf16(image) + '\0'), image, {used}},
      // The odd byte fills the low half of the extra unit, so it becomes a character of the path; a name with
      // a NUL inside names no file (the check must not stop at the NUL), and the folder's archive is taken.
      {"an odd byte after the terminator",
       reg::Value::raw(reg::ValueType::Sz, utf16(image) + nul + "x"),
       image,
       {sibling(image + '\0' + "x")}},
      {"only NULs",
       reg::Value::raw(reg::ValueType::Sz, nul + nul),
       fallback,
       {"[wsl] HKLM WslImagePath set () but file missing; falling back", fell_back}},
      {"size 0", reg::Value::raw(reg::ValueType::Sz, ""), fallback, {fell_back}},
      {"another type", reg::Value::string(image, reg::ValueType::ExpandSz), fallback, {fell_back}},
      {"a NUL inside",
       reg::Value::raw(reg::ValueType::Sz, utf16(image) + nul + utf16("x") + nul),
       image,
       {sibling(image + '\0' + "x")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_image_path(c.value);
    // The capture lives as long as the fixture, so messages of the previous case would otherwise
    // be compared again.
    capture_.sink().clear();
    auto found = find_distro_archive(places());
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->string(), c.found);
    EXPECT_EQ(capture_.sink().messages(), c.logged);
  }
}

TEST_F(InstallerFilesTest, RegistryValueIsReadFromThe64BitViewOnly) {
  const std::string image = (image_dir() / "varnex-vm.wsl").string();
  touch(image);
  set_image_path(reg::Value::string(image), reg::View::Bits32);
  // The file exists and the value names it, but in the other view. With no archive in the
  // remaining places, the lookup has to fail.
  auto found = find_distro_archive(places());
  EXPECT_FALSE(found.ok());
  set_image_path(reg::Value::string(image), reg::View::Bits64);
  found = find_distro_archive(places());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->string(), image);
}

TEST_F(InstallerFilesTest, MissingRegistryFileGivesWayToAnArchiveBesideIt) {
  const std::string value = (image_dir() / "renamed.wsl.gz").string();
  // The value names a file that is never created, and its folder doesn't exist yet either; the
  // next step adds an archive there under a known name.
  set_image_path(reg::Value::string(value));

  touch(image_dir() / "varnex-vm.wsl");
  auto found = find_distro_archive(places());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, image_dir() / "varnex-vm.wsl");
  EXPECT_EQ(capture_.sink().messages(),
            std::vector<std::string>{"[wsl] HKLM WslImagePath set (" + value + ") but missing; using sibling image " +
                                     (image_dir() / "varnex-vm.wsl").string()});

  // Both names are now present, so the order of kDistroArchiveNames decides.
  touch(image_dir() / "varnex-vm.wsl.gz");
  EXPECT_EQ(*find_distro_archive(places()), image_dir() / "varnex-vm.wsl.gz") << "the gz name comes first";
}

TEST_F(InstallerFilesTest, WindowsFormPathsAreMappedOnlyToCheckThem) {
  // Maps C: to the temporary root, which makes `C:\images` the same folder as image_dir().
  ScopedEnv drive("VARNEX_DRIVE_C", root().string());
  touch(image_dir() / "varnex-vm.wsl.gz");
  set_image_path(reg::Value::string("C:\\images\\varnex-vm.wsl.gz"));
  auto found = find_distro_archive(places());
  ASSERT_TRUE(found.ok());
  // The result must be the text from the registry, not the host path under which the file was
  // found.
  EXPECT_EQ(found->string(), "C:\\images\\varnex-vm.wsl.gz");

  set_image_path(reg::Value::string("C:\\images\\old.wsl.gz"));
  EXPECT_EQ(find_distro_archive(places())->string(), "C:\\images\\varnex-vm.wsl.gz") << "sibling in Windows form";

  // Neither the file nor its parent can be mapped, so the sibling search finds nothing as well,
  // and the other places are empty.
  set_image_path(reg::Value::string("Q:\\unmapped\\varnex-vm.wsl.gz"));
  EXPECT_EQ(find_distro_archive(places()).error(), kMissing);
}

TEST_F(InstallerFilesTest, PlacesAreTriedInOrder) {
  // Where two places compete, the later one holds the gz name and the earlier one the plain name.
  // The plain name must win, which shows that place outranks name; the name decides only within
  // one folder.
  struct Case {
    const char* name;
    std::vector<fs::path> present;
    std::optional<fs::path> found;
  } cases[] = {
      {"nothing anywhere", {}, std::nullopt},
      {"profile only", {profile_windows() / "varnex-vm.wsl"}, profile_windows() / "varnex-vm.wsl"},
      {"beside the program before the profile",
       {profile_windows() / "varnex-vm.wsl.gz", beside_program() / "varnex-vm.wsl"},
       beside_program() / "varnex-vm.wsl"},
      {"ProgramData before the program",
       {beside_program() / "varnex-vm.wsl.gz", shared_dir() / "varnex-vm.wsl"},
       shared_dir() / "varnex-vm.wsl"},
      {"the gz name first in one folder",
       {shared_dir() / "varnex-vm.wsl", shared_dir() / "varnex-vm.wsl.gz"},
       shared_dir() / "varnex-vm.wsl.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers from the previous case would win over later places. remove_all accepts a folder
    // that doesn't exist, as in the first round.
    fs::remove_all(program_data());
    fs::remove_all(profile());
    fs::remove_all(program_dir());
    for (const auto& p : c.present) touch(p);
    auto found = find_distro_archive(places());
    if (c.found) {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error(), kMissing);
    }
  }
}

TEST_F(InstallerFilesTest, UnsetVariablesAndAnUnknownProgramSkipTheirPlaces) {
  // Both archives do exist, so the errors below show that the places were skipped rather than
  // searched in vain.
  touch(shared_dir() / "varnex-vm.wsl");
  touch(profile_windows() / "varnex-vm.wsl");
  ScopedEnv no_program_data("ProgramData", std::nullopt);
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  // The program path is cleared on a copy, because places() builds a new value on each call.
  InstallerPlaces unknown = places();
  unknown.program_path.reset();
  EXPECT_EQ(find_distro_archive(unknown).error(), kMissing);
  EXPECT_EQ(find_config_folder(unknown).error(), "Unable to locate config-folder");
}

TEST_F(InstallerFilesTest, ConfigFolderBesideTheProgramThenInTheProfile) {
  EXPECT_EQ(find_config_folder(places()).error(), "Unable to locate config-folder");
  // Folders are added from the last place to the first, so each step must change the answer; at
  // the end both exist and the one beside the program wins.
  fs::create_directories(profile() / ".varnex");
  EXPECT_EQ(*find_config_folder(places()), profile() / ".varnex");
  fs::create_directories(program_dir() / "_up_" / "installer" / "config-folder");
  EXPECT_EQ(*find_config_folder(places()), program_dir() / "_up_" / "installer" / "config-folder");
}

TEST_F(InstallerFilesTest, TarFilesAreListedByExtensionAndSortedByBytes) {
  const fs::path folder = root() / "preload";
  // `c.tar.gz` has the extension `.gz`, while `.tar` and `tar` have none at all, so these drop out
  // along with the text file.
  for (const char* name : {"b.tar", "A.TAR", "c.tar.gz", "x.Tar", ".tar", "notes.txt", "tar"}) touch(folder / name);
  // The name fits but it is a folder, so it must not be listed.
  fs::create_directories(folder / "d.tar");
  auto listed = list_tar_files(folder);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // In byte order `A` (65) comes before `b` (98) and `x` (120), and the names keep their original
  // case.
  EXPECT_EQ(*listed, (std::vector<fs::path>{folder / "A.TAR", folder / "b.tar", folder / "x.Tar"}));

  // An empty folder is a success with an empty list, unlike the missing folder below, which is an
  // error.
  fs::create_directories(root() / "empty");
  auto empty = list_tar_files(root() / "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto missing = list_tar_files(root() / "no-such-folder");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace varnex::desktop::local_runtime::windows
