/*
 * Runs the checked copy against real files, links, a FIFO, a pipe and a file size limit, checking
 * the reported step and errno value as well as what is left in the folder. The fixture opens its
 * temporary folder once, and its copy helper chains open_copy_source by path with copy_to_new_file
 * by that handle. Two tests change process-wide settings: one restores the umask before it
 * asserts, the other sets its limit in a forked child.
 */
#include "common/fs/checked_copy.h"

#include "common/testing/file_text.h"
#include "common/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace varnex::fs {
namespace {

using ::varnex::testing_support::read_text;
using ::varnex::testing_support::write_text;
namespace stdfs = std::filesystem;

class CheckedCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_.valid());
  }
  void put(const std::string& name, const std::string& content) const { write_text(dir_ / name, content); }
  // Copies the file `from` (a name in the folder) to `to` by the folder's handle.
  FileResult<std::uint64_t> copy(const std::string& from, const std::string& to, bool follow_link,
                                 NewFileRules rules = {}) const {
    auto in = open_copy_source(dir_ / from, follow_link);
    if (!in) return in.error();
    return copy_to_new_file(in->get(), folder_.get(), to, rules);
  }
  testing_support::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  const stdfs::path dir_ = temp_.path();
  UniqueFd folder_;
};

TEST_F(CheckedCopy, RefusesWhatMustNotBeReadOrReplaced) {
  put("source", "the program");
  put("taken", "already here");
  put("elsewhere", "not to be touched");
  stdfs::create_symlink(dir_ / "source", dir_ / "source-link");
  stdfs::create_symlink(dir_ / "elsewhere", dir_ / "target-link");
  stdfs::create_symlink(dir_ / "nowhere", dir_ / "dangling-link");
  // No writer ever opens this FIFO, so a blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string from, to;
    bool follow_link;
    std::uint64_t limit;
    FileStep step;
    int code;
  };
  const std::uint64_t any = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"link at the source", "source-link", "a", false, any, FileStep::OpenSource, ELOOP},
      {"a FIFO as the source, without waiting for a writer", "fifo", "b", true, any, FileStep::NotRegular, 0},
      {"a folder as the source", ".", "c", true, any, FileStep::NotRegular, 0},
      {"a name already taken", "source", "taken", true, any, FileStep::Create, EEXIST},
      {"a link at the target", "source", "target-link", true, any, FileStep::Create, EEXIST},
      {"a dangling link at the target", "source", "dangling-link", true, any, FileStep::Create, EEXIST},
      {"more than the limit", "source", "d", true, 10, FileStep::TooLarge, 0},
  };
  for (const auto& c : cases) {
    auto copied = copy(c.from, c.to, c.follow_link, {std::nullopt, c.limit});
    ASSERT_FALSE(copied.ok()) << c.what;
    EXPECT_EQ(static_cast<int>(copied.error().step), static_cast<int>(c.step)) << c.what;
    EXPECT_EQ(copied.error().code, c.code) << c.what;
  }
  EXPECT_EQ(read_text(dir_ / "taken"), "already here");
  EXPECT_EQ(read_text(dir_ / "elsewhere"), "not to be touched");
  EXPECT_FALSE(stdfs::exists(dir_ / "nowhere"));
  // The target is created before the source is read, so its absence shows that the refusal removed
  // it.
  EXPECT_FALSE(stdfs::exists(dir_ / "d")) << "a refused copy leaves nothing behind";

  // The source holds 11 bytes: a limit of 11 passes because only a larger total is refused, while
  // the limit of 10 above fails.
  auto within = copy("source", "e", true, {std::nullopt, 11});
  ASSERT_TRUE(within.ok());
  EXPECT_EQ(*within, 11u);
  auto through = copy("source-link", "f", true);
  ASSERT_TRUE(through.ok()) << "links at the source are followed when the caller allows it";
  EXPECT_EQ(read_text(dir_ / "f"), "the program");
}

TEST_F(CheckedCopy, TheModeIsSetExactlyAndTheFileIsOurs) {
  put("source", "x");
  // Strips every permission bit at creation, so the 0700 found later can only come from fchmod.
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  const mode_t old_umask = ::umask(0777);
  auto exact = copy("source", "exact", true, {0700u});
  auto fallback = copy("source", "default", true);
  ::umask(old_umask);
  ASSERT_TRUE(exact.ok());
  ASSERT_TRUE(fallback.ok());
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "exact").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the umask narrows the creation, the mode is set afterwards";
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat((dir_ / "default").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u) << "without a mode the umask decides";
}

TEST_F(CheckedCopy, ShortReadsAreReadOnAndAPathWorksLikeAHandle) {
  // A read from a pipe can return less than the whole text, and the end of input comes only when
  // the writer closes its end.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  UniqueFd read_end(pipe_ends[0]);
  std::thread writer([w = pipe_ends[1]] {
    for (const char* piece : {"first ", "second ", "third"}) {
      (void)write_all(w, piece, std::char_traits<char>::length(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(w);
  });
  auto copied = copy_to_new_file(read_end.get(), AT_FDCWD, (dir_ / "joined").string(), {0600u});
  writer.join();
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(read_text(dir_ / "joined"), "first second third");
}

// A write that takes only part of a piece and then fails: the file size limit lets the first bytes through
// and refuses the rest. Run in a child so the limit binds nothing else.
TEST_F(CheckedCopy, APartialWriteThatThenFailsRemovesTheFile) {
  put("source", std::string(100000, 'v'));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, exceeding the limit gives EFBIG instead of killing the child. Of the
    // first 65536-byte chunk 5000 bytes are taken, and the attempt to write the rest then fails.
    const rlimit limit{5000, 5000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto copied = copy("source", "cut", true, {0600u});
    // The child cannot report through the parent's assertions, so the outcome is folded into its
    // exit status; _exit skips destructors and exit handlers that the parent will run itself.
    const bool right = !copied.ok() && copied.error().step == FileStep::Write && copied.error().code == EFBIG &&
                       !stdfs::exists(dir_ / "cut");
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy reports the failed write and leaves no partial file";
}

}  // namespace
}  // namespace varnex::fs
