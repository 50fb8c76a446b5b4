/*
 * Checks the sweep of stale run folders on a real directory tree in a temporary folder. Each test
 * builds run folders, sets their modification times back from one fixed now_, sweeps, and compares
 * both the notes and what is left on disk. The data folder sits two levels below ProgramData,
 * because the sweep checks permissions from the folder up to the data folder's grandparent.
 */
#include "installer/src/shell/run_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace varnex::installer {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class RunLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(data_);
    // Sets 0755 outright: a umask that leaves group write would make the sweep refuse the whole
    // data folder.
    stdfs::permissions(data_, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                  stdfs::perms::others_read | stdfs::perms::others_exec);
  }
  // A folder of a run with a file in it, last changed `age` before now.
  stdfs::path run_folder(const stdfs::path& dir, std::chrono::hours age) {
    stdfs::create_directories(dir);
    std::ofstream(dir / "VarnexDesktopUninstall.exe") << std::string(4096, 'M');
    // Has to come after the file is written, because a new entry sets the folder's modification
    // time to the present.
    age_by(dir, age);
    return dir;
  }
  void age_by(const stdfs::path& p, std::chrono::hours age) {
    const auto when = std::chrono::duration_cast<std::chrono::seconds>((now_ - age).time_since_epoch()).count();
    // The first entry is the access time, the second the modification time, which is the one the
    // sweep reads.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  std::vector<std::string> sweep(std::string_view keep = {}) { return sweep_stale_run_folders(data_, now_, keep); }

  testing_support::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it.
  stdfs::path data_ = tmp_.path() / "ProgramData" / "Varnex" / "Desktop";
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

// Folders of killed runs older than a day go; the running uninstall's own folder, young folders and links stay,
// and a link never leads the sweep to what it points at.
TEST_F(RunLeftovers, StaleRunFoldersOfTheAdministratorGoAndNothingElse) {
  // Old enough to be removed, so only the refusal to follow links protects it.
  const auto outside = run_folder(tmp_.path() / "outside", 72h);
  // 25 and 23 hours lie on either side of the 24-hour limit: the first folder goes, the second
  // stays.
  const auto old_uninstall = run_folder(data_ / "varnex-uninstall-65f0a1b2-1c2d", 25h);
  const auto young_uninstall = run_folder(data_ / "varnex-uninstall-65f0a1b2-1c2e", 23h);
  // Its age alone would have it removed; only the name passed as `keep` saves it.
  const auto own = run_folder(data_ / "varnex-uninstall-65f0a1b2-1c2f", 72h);
  const auto old_run = run_folder(data_ / "master-staging" / "run-a1B2c3", 48h);
  const auto young_run = run_folder(data_ / "master-staging" / "run-d4E5f6", 1h);
  // Without the "run-" prefix it is never considered, so it gets no note either.
  const auto other = run_folder(data_ / "master-staging" / "kept-by-someone", 72h);
  stdfs::create_directory_symlink(outside, data_ / "varnex-uninstall-link");
  stdfs::create_directory_symlink(outside, data_ / "master-staging" / "run-link");
  std::ofstream(data_ / "varnex-uninstall-file") << "not a folder";

  const auto notes = sweep(own.filename().string());
  EXPECT_FALSE(stdfs::exists(old_uninstall));
  EXPECT_FALSE(stdfs::exists(old_run));
  for (const auto& stays : {young_uninstall, own, young_run, other, outside / "VarnexDesktopUninstall.exe"})
    EXPECT_TRUE(stdfs::exists(stays)) << stays;
  EXPECT_TRUE(stdfs::is_symlink(data_ / "varnex-uninstall-link"));
  EXPECT_TRUE(stdfs::is_symlink(data_ / "master-staging" / "run-link"));
  EXPECT_TRUE(stdfs::exists(data_ / "varnex-uninstall-file"));

  // Compares whole notes and ignores their order, which follows the order the folder's names are
  // read in.
  const auto has = [&](const std::string& note) {
    return std::find(notes.begin(), notes.end(), note) != notes.end();
  };
  EXPECT_TRUE(has("removed varnex-uninstall-65f0a1b2-1c2d")) << ::testing::PrintToString(notes);
  EXPECT_TRUE(has("removed master-staging/run-a1B2c3")) << ::testing::PrintToString(notes);
  EXPECT_TRUE(has("left varnex-uninstall-65f0a1b2-1c2e: changed within the last day"));
  EXPECT_TRUE(has("left master-staging/run-link: not a folder (a link or a file)"));
  EXPECT_TRUE(has("left varnex-uninstall-file: not a folder (a link or a file)"));
  // The first sweep gives seven notes: four for the data folder (one removed, one young, the link,
  // the file) and three for master-staging (one removed, one young, the link). The two removed
  // folders are gone, so the second gives five.
  EXPECT_TRUE(sweep(own.filename().string()).size() == notes.size() - 2) << "a second sweep finds the rest again";
}

// Another user's folder is not the administrator's to remove; a data folder others may change is not swept at
// all (what is checked could be swapped before it is removed).
TEST_F(RunLeftovers, ForeignFoldersAndAnOpenDataFolderAreLeftAlone) {
  if (::geteuid() == 0) {
    const auto foreign = run_folder(data_ / "varnex-uninstall-foreign", 72h);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    age_by(foreign, 72h);
    const auto notes = sweep();
    EXPECT_TRUE(stdfs::exists(foreign));
    // The owner is checked before the age, so a single note names the user.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "left varnex-uninstall-foreign: it belongs to user 65534, not to the administrator");
    // Left in place, it would add its own note to the exact comparisons below.
    stdfs::remove_all(foreign);
  }
  const auto old_run = run_folder(data_ / "master-staging" / "run-x1y2z3", 72h);
  stdfs::permissions(data_ / "master-staging", stdfs::perms::others_write, stdfs::perm_options::add);
  // The run folder is old enough to go, but others can now write to its parent, so the sweep stops
  // before looking at any run.
  EXPECT_EQ(sweep(), std::vector<std::string>{"left master-staging alone: it is not the administrator's alone"});
  EXPECT_TRUE(stdfs::exists(old_run));
  stdfs::permissions(data_, stdfs::perms::group_write, stdfs::perm_options::add);
  // master-staging is still open too, but the data folder is checked first and ends the sweep, so
  // there is just one note.
  EXPECT_EQ(sweep(), std::vector<std::string>{"left the data folder alone: it is not the administrator's alone"});
  EXPECT_TRUE(stdfs::exists(old_run));

  EXPECT_TRUE(sweep_stale_run_folders(tmp_.path() / "missing", now_).empty()) << "no data folder, nothing to do";
}

}  // namespace
}  // namespace varnex::installer
