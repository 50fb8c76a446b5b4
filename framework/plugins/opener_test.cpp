// The opener's reveal through its real command-line programs: stand-ins for `gdbus` and `xdg-open` first on
// PATH record the arguments they were started with.
#include "framework/plugins/basic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"

namespace varnex::framework {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class RevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "varnex-reveal-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    use_path(dir_.string() + ":/usr/bin:/bin");
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // PATH set to `value` until the test ends (the old setting goes first, so the end restores the original).
  void use_path(const std::string& value) {
    path_.reset();
    path_ = std::make_unique<testing_support::ScopedEnv>("PATH", value);
  }

  // A program `name` that records its arguments, one a line, and ends with `code`.
  void recording_program(const std::string& name, int code) {
    const stdfs::path program = dir_ / name;
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / (name + ".args")).string()
                           << "'\nexit " << code << "\n";
    stdfs::permissions(program, stdfs::perms::owner_all);
  }

  // The recorded arguments of `name`, once it has run.
  std::vector<std::string> recorded(const std::string& name) {
    const stdfs::path file = dir_ / (name + ".args");
    std::vector<std::string> lines;
    if (!testing_support::eventually([&] { return stdfs::exists(file) && stdfs::file_size(file) > 0; }, 10s))
      return lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  stdfs::path dir_;
  std::unique_ptr<testing_support::ScopedEnv> path_;
};

TEST(FileUri, EncodesEverythingButUnreservedCharactersAndSlashes) {
  EXPECT_EQ(file_uri("/home/ana/proj/a-b_c.~1.csv"), "file:///home/ana/proj/a-b_c.~1.csv");
  EXPECT_EQ(file_uri("/p/it's [x] $(reboot) ü'],'"),
            "file:///p/it%27s%20%5Bx%5D%20%24%28reboot%29%20%C3%BC%27%5D%2C%27");
}

TEST_F(RevealTest, AsksTheFileManagerToShowTheItemSelected) {
  recording_program("gdbus", 0);
  recording_program("xdg-open", 0);
  ASSERT_TRUE(make_file_manager_revealer()->reveal("/work/my project/it's.csv").ok());
  EXPECT_EQ(recorded("gdbus"),
            (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                                      "/org/freedesktop/FileManager1", "--method",
                                      "org.freedesktop.FileManager1.ShowItems",
                                      "['file:///work/my%20project/it%27s.csv']", ""}));
  std::this_thread::sleep_for(200ms);  // a fallback would have started by now
  EXPECT_FALSE(stdfs::exists(dir_ / "xdg-open.args"));
}

TEST_F(RevealTest, WithoutAFileManagerTheFolderIsOpened) {
  recording_program("gdbus", 1);
  recording_program("xdg-open", 0);
  ASSERT_TRUE(make_file_manager_revealer()->reveal("/work/my project/data.csv").ok());
  EXPECT_EQ(recorded("xdg-open"), (std::vector<std::string>{"/work/my project"}));

  // No bus client at all: the folder is opened straight away.
  stdfs::remove(dir_ / "gdbus");
  stdfs::remove(dir_ / "xdg-open.args");
  use_path(dir_.string());
  ASSERT_TRUE(make_file_manager_revealer()->reveal("/srv/b.txt").ok());
  EXPECT_EQ(recorded("xdg-open"), (std::vector<std::string>{"/srv"}));
}

TEST_F(RevealTest, RefusesRelativePathsAndReportsAMissingOpener) {
  auto relative = make_file_manager_revealer()->reveal("data/a.csv");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "not an absolute path: data/a.csv");

  use_path(dir_.string());  // neither program exists
  auto missing = make_file_manager_revealer()->reveal("/srv/b.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot start xdg-open: No such file or directory");
}

}  // namespace
}  // namespace varnex::framework
