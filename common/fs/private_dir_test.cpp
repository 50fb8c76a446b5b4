/*
 * Runs make_private_dir on real folders and reads the resulting modes back with stat. The
 * fixture's own folder is set to 0755, which lets the tests tell a parent that was already there
 * from one the call created.
 */
#include "common/fs/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace varnex::fs {
namespace {

class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("varnex-private-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Gives 0 for a path that cannot be read, which no expected mode equals.
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::filesystem::path dir_;
};

TEST_F(PrivateDir, CreatesOwnerOnlyAndTightensAnExistingFolder) {
  struct Case {
    const char* what;
    const char* folder;
    unsigned existing_mode;  // 0: the folder does not exist yet
  } cases[] = {
      {"missing, with missing parents", "a/b/Data", 0},
      {"existing, readable by everyone", "open", 0755},
      {"existing, writable by everyone", "wide", 0777},
      {"existing, already owner-only", "closed", 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = dir_ / c.folder;
    if (c.existing_mode) {
      std::filesystem::create_directories(folder);
      // Set explicitly because the umask may have taken bits away when the folder was created.
      ASSERT_EQ(::chmod(folder.c_str(), c.existing_mode), 0);
    }
    ASSERT_TRUE(make_private_dir(folder).ok());
    EXPECT_EQ(mode(folder), 0700u);
    // A second call finds the folder already private and must change nothing.
    ASSERT_TRUE(make_private_dir(folder).ok()) << "again";
    EXPECT_EQ(mode(folder), 0700u);
  }
  // The first case made "a" on the way to "a/b/Data".
  EXPECT_EQ(mode(dir_ / "a"), 0700u) << "a created parent";
  EXPECT_EQ(mode(dir_), 0755u) << "an existing parent is left alone";
}

TEST_F(PrivateDir, AFileInTheWayIsAnError) {
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(make_private_dir(dir_ / "file").ok());
  // Here the file is a parent: "below" counts as missing, and making it fails because "file" is
  // not a folder.
  EXPECT_FALSE(make_private_dir(dir_ / "file" / "below").ok());
  EXPECT_FALSE(make_private_dir("").ok());
}

}  // namespace
}  // namespace varnex::fs
