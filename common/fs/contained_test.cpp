/*
 * These tests drive ContainedFolder against a real folder tree in the temporary directory and
 * check the result with plain std::filesystem and stat calls, so a wrong answer from the class
 * cannot hide itself. The fixture builds a project folder and an empty sibling beside it; the
 * folder object is opened on the first, and whatever turns up in the second has got out. Fixed
 * link layouts come first, then file modes and folder creation. The last two tests race a write
 * against a thread that swaps links and against a kill signal, so they check what must hold at
 * every moment rather than one exact course.
 */
#include "common/fs/contained.h"

#include "common/fs/atomic_file.h"
#include "common/testing/file_text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace varnex::fs {
namespace {

using ::varnex::testing_support::read_text;

namespace stdfs = std::filesystem;

// A project folder with a sibling folder outside it that no access may reach.
class Contained : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate folders.
    // A killed earlier run may have left a folder under the same id, so it is cleared first.
    base_ = stdfs::temp_directory_path() /
            ("varnex-contained-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(base_);
    stdfs::create_directories(project() / "inside");
    stdfs::create_directories(outside());
    auto folder = ContainedFolder::open(project());
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use folder_
    // without checking it.
    ASSERT_TRUE(folder.ok()) << folder.error();
    folder_.emplace(std::move(folder).value());
  }
  void TearDown() override { stdfs::remove_all(base_); }
  stdfs::path project() const { return base_ / "project"; }
  stdfs::path outside() const { return base_ / "outside"; }
  // Counts at every depth, so a folder made outside shows up as well as a file.
  std::size_t outside_entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : stdfs::recursive_directory_iterator(outside())) ++n;
    return n;
  }
  stdfs::path base_;
  // Optional because a ContainedFolder comes only from open(), which has to wait until SetUp has
  // made the project folder.
  std::optional<ContainedFolder> folder_;
};

TEST(PathNames, BothSeparatorsSplitAndEmptyNamesAreDropped) {
  struct Case {
    const char* path;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a/b\\c", {"a", "b", "c"}},
      {"/a//b/", {"a", "b"}},
      {"\\\\server\\x", {"server", "x"}},
      {"a/../b", {"a", "..", "b"}},  // names are split, never resolved
      {"///", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_names(c.path), c.names) << c.path;
}

TEST_F(Contained, LinksThatLeadOutAreRefusedWhereverTheyStand) {
  stdfs::create_directory_symlink(outside(), project() / "out_dir");
  // A relative target counts from the folder that holds the link: from project/inside,
  // "../../outside" climbs to the base folder and ends in its "outside".
  stdfs::create_directory_symlink("../../outside", project() / "inside" / "up_dir");
  // The target does not exist, so a write that followed the link would create it and raise the
  // count checked at the end.
  stdfs::create_symlink(outside() / "victim.txt", project() / "out_file");
  stdfs::create_symlink("/etc/passwd", project() / "abs_file");
  struct Case {
    const char* what;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"folder link to an absolute path outside", {"out_dir", "x.txt"}},
      {"relative folder link climbing out", {"inside", "up_dir", "x.txt"}},
      {"folder link with new folders below it", {"out_dir", "new", "deeper", "x.txt"}},
      {"file link to a file outside", {"out_file"}},
      {"file link to a system file", {"abs_file"}},
  };
  // Both ways of creating something are tried on each path, since either could make the missing
  // folders or the last name on the far side of a link.
  for (const auto& c : cases) {
    auto w = folder_->write_file(c.names, "payload");
    ASSERT_FALSE(w.ok()) << c.what;
    EXPECT_TRUE(w.error().escapes) << c.what << ": " << w.error().text;
    auto f = folder_->create_folder(c.names);
    ASSERT_FALSE(f.ok()) << c.what;
    EXPECT_TRUE(f.error().escapes) << c.what << ": " << f.error().text;
  }
  EXPECT_EQ(outside_entries(), 0u);
  EXPECT_TRUE(stdfs::is_symlink(project() / "out_file"));  // refused, not replaced
}

TEST_F(Contained, LinksThatStayInsideAreFollowed) {
  stdfs::create_directory_symlink("inside", project() / "alias");
  stdfs::create_symlink("inside/target.txt", project() / "file_alias");
  ASSERT_TRUE(folder_->write_file({"alias", "a.txt"}, "via folder link").ok());
  EXPECT_EQ(read_text(project() / "inside" / "a.txt"), "via folder link");
  // The target has to exist before the write through file_alias, because a link that leads to
  // nothing is refused, as the end of this test shows.
  ASSERT_TRUE(folder_->write_file({"inside", "target.txt"}, "old").ok());
  ASSERT_TRUE(folder_->write_file({"file_alias"}, "via file link").ok());
  EXPECT_EQ(read_text(project() / "inside" / "target.txt"), "via file link");
  EXPECT_TRUE(stdfs::is_symlink(project() / "file_alias"));  // written through, the link stays
  // A dangling link: where it leads is not known to be inside, so it is not written through.
  stdfs::create_symlink("inside/missing.txt", project() / "dangling");
  auto dangling = folder_->write_file({"dangling"}, "x");
  ASSERT_FALSE(dangling.ok());
  EXPECT_TRUE(dangling.error().escapes);
}

TEST_F(Contained, WriteKeepsTheModeOfTheFileItReplacesAndLeavesNoTemporaryFile) {
  auto path = project() / "inside" / "private.txt";
  ASSERT_TRUE(folder_->write_file({"inside", "private.txt"}, "old").ok());
  // Narrows the mode after the first write, so that the second one has to carry 0600 over from the
  // file it replaces.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(folder_->write_file({"inside", "private.txt"}, "new").ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, which the mask removes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(path), "new");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : stdfs::directory_iterator(path.parent_path())) ++entries;
  // The folder started empty, so a temporary file left by either write would make this 2.
  EXPECT_EQ(entries, 1u);
}

TEST_F(Contained, CreateFolderTellsAnExistingFolderFromAFileInTheWay) {
  auto made = folder_->create_folder({"a", "b", "c"});
  ASSERT_TRUE(made.ok());
  // ok() says that the call worked, the value whether the folder is new; the repeated call below
  // succeeds with false.
  EXPECT_TRUE(*made);
  EXPECT_TRUE(stdfs::is_directory(project() / "a" / "b" / "c"));
  auto again = folder_->create_folder({"a", "b", "c"});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  ASSERT_TRUE(folder_->write_file({"a", "file"}, "x").ok());
  auto blocked = folder_->create_folder({"a", "file"});
  ASSERT_FALSE(blocked.ok());
  EXPECT_FALSE(blocked.error().escapes);
  EXPECT_FALSE(blocked.error().text.empty());
  auto under_file = folder_->write_file({"a", "file", "x.txt"}, "x");
  ASSERT_FALSE(under_file.ok());
  // "a/file" is a regular file in the place of a parent, so the write fails before it reaches
  // x.txt.
  EXPECT_TRUE(under_file.error().in_parents);
}

// A folder inside the project is swapped for a link to the outside and back while writes run: whichever
// moment the swap hits, nothing may land outside.
TEST_F(Contained, ALinkSwappedInBetweenCheckAndWriteNeverLeadsOut) {
  const auto real = project() / "swap";
  const auto parked = project() / "swap.real";
  stdfs::create_directory(real);
  std::atomic<bool> done{false};
  // One turn prepares a link at swap.link, parks the real folder as swap.real, moves the link to
  // "swap", then undoes both moves. Between two renames "swap" does not exist at all, which the
  // writer can meet too.
  std::thread swapper([&] {
    const auto link = project() / "swap.link";
    while (!done.load()) {
      stdfs::remove(link);
      // The renames report through an error code because the writer may create "swap" itself in a
      // gap and make one fail; an exception leaving the thread's function would end the whole test
      // program.
      std::error_code ec;
      stdfs::create_directory_symlink(outside(), link, ec);
      stdfs::rename(real, parked, ec);
      stdfs::rename(link, real, ec);  // "swap" now leads out
      std::this_thread::yield();
      stdfs::rename(real, link, ec);
      stdfs::rename(parked, real, ec);  // and is a real folder again
    }
  });
  // The counts only explain a failure. How many writes succeed depends on timing, and one may also
  // fail without an escape, which neither counter takes.
  int refused = 0, written = 0;
  for (int i = 0; i < 600; ++i) {
    auto w = folder_->write_file({"swap", "f.txt"}, "payload");
    if (w.ok()) ++written;
    else if (w.error().escapes) ++refused;
  }
  done.store(true);
  // Joined before the check, so the tree is at rest when it is counted and when TearDown removes
  // it.
  swapper.join();
  EXPECT_EQ(outside_entries(), 0u) << written << " writes, " << refused << " refused";
}

// A writer killed at random moments leaves the file with the whole old or the whole new content, never a
// part of either.
TEST_F(Contained, AWriterKilledAtRandomMomentsLeavesOldOrNewContent) {
  // The two contents have the same size but differ in every byte, so a mixture of them matches
  // neither, and a cut-off one has the wrong size.
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  const auto path = project() / "inside" / "doc.txt";
  ASSERT_TRUE(folder_->write_file({"inside", "doc.txt"}, a).ok());
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot return into the test framework or run
      // TearDown on the shared folder. It starts with b, since i is 0.
      for (int i = 0;; ++i) (void)folder_->write_file({"inside", "doc.txt"}, i % 2 ? a : b);
    }
    // Waits between 0 and 20 milliseconds. The fixed seed repeats the delays from run to run,
    // though where in a write the kill lands still varies.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    ::kill(child, SIGKILL);
    // Waiting for the child's end makes sure that no write is still going on when the file is
    // read, and leaves no zombie behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = read_text(path);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace varnex::fs
