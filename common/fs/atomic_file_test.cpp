/*
 * Exercises the write, read and set-aside functions on real files in a folder named after the
 * process id. Each test starts with that folder absent; write_file_atomic can create it through
 * its default options, and read_file shows what ended up on disk.
 */
#include "common/fs/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace varnex::fs {
namespace {

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("varnex-atomic-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(AtomicFile, ReplacesContentAndLeavesNoTemporaryFiles) {
  auto path = dir_ / "nested" / "f.json";
  ASSERT_EQ(write_file_atomic(path, "one"), "");
  ASSERT_EQ(write_file_atomic(path, "two"), "");
  std::string content;
  ASSERT_TRUE(read_file(path, content));
  EXPECT_EQ(content, "two");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  // Only f.json may remain; a temporary file left by either write would raise the count.
  EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFile, SecretFilesAreOwnerOnly) {
  auto path = dir_ / "token";
  ASSERT_EQ(write_file_atomic(path, "s3cret", {.secret = true}), "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFile, SetAsideKeepsEveryDamagedCopyBesideTheFile) {
  auto path = dir_ / "store.json";
  std::filesystem::create_directories(dir_);
  std::vector<std::string> added;
  for (const char* content : {"first", "second", "third"}) {
    ASSERT_EQ(write_file_atomic(path, content), "");
    auto suffix = set_aside(path);
    ASSERT_TRUE(suffix.ok()) << suffix.error();
    EXPECT_TRUE(suffix->starts_with(".corrupt-")) << *suffix;
    EXPECT_FALSE(std::filesystem::exists(path));
    std::string kept;
    auto aside = path;
    aside += *suffix;
    ASSERT_TRUE(read_file(aside, kept));
    EXPECT_EQ(kept, content);  // a second set-aside within the same second takes another name
    added.push_back(*suffix);
  }
  // Within one second the names differ by an added -2 or -3, across seconds by the time itself.
  EXPECT_NE(added[0], added[1]);
  EXPECT_NE(added[1], added[2]);

  auto missing = set_aside(dir_ / "absent.json");
  ASSERT_FALSE(missing.ok());
  // ENOENT from the first rename is neither EEXIST nor EINVAL, so no further name is tried.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(AtomicFile, ReportsErrorWhenFolderCannotBeCreated) {
  ASSERT_EQ(write_file_atomic(dir_ / "plain", "x"), "");
  // Here plain is a regular file, so creating it as the parent folder fails before a temporary
  // file is opened.
  EXPECT_NE(write_file_atomic(dir_ / "plain" / "child", "x"), "");
}

}  // namespace
}  // namespace varnex::fs
