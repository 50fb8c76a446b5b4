/*
 * Calls the read command by its name, as a page would, and compares the answer or the exact error
 * text for tables of paths. The fixture supplies the project folder, a folder beside it, the
 * open-project state and `call`. One table holds spellings that must all reach a file, the next
 * spellings that must be refused for leaving the project, and the third paths inside it that
 * cannot be read as text. The last test takes away first the project and then only its name.
 */
#include "desktop/src/commands/file/file_read.h"

#include "common/log/log.h"
#include "desktop/src/commands/testing/project_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace varnex::desktop::commands::file {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// The project Alpha is C:\Work\Alpha beside C:\Work\Outside, which holds a secret no page may read.
class FileRead : public commands::testing::ProjectFixture {
 protected:
  // The base set-up runs first, since the folder that `outside()` names belongs to the fixture.
  void SetUp() override {
    ProjectFixture::SetUp();
    put(outside() / "secret.txt", "outside secret");
  }
  Answer read_file(const std::string& path) { return call("read_project_file", json{{"filePath", path}}); }
};

TEST_F(FileRead, AnswersTheWholeFileUnchanged) {
  const std::string content = "\xEF\xBB\xBFline 1\r\nline 2 \xC3\xBC\n";  // byte-order mark and CRLF stay
  put(alpha() / "data" / "x.csv", content);
  put(alpha() / "empty.txt", "");
  // The link's target is relative to the project folder, so following it stays inside and the read
  // is allowed.
  stdfs::create_symlink("data/x.csv", alpha() / "inner_link");
  log::ScopedCapture logs;
  // One file in several spellings: doubled and trailing slashes, a ".." that does not leave the
  // project, and host paths with either separator and in another letter case. An empty file
  // answers an empty string, not an error.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/user/user_data/Alpha/data/x.csv", content},
      {"/home/user/user_data/Alpha//data///x.csv/", content},
      {"/home/user/user_data/Alpha/data/../data/./x.csv", content},
      {"C:/Work/Alpha/data/x.csv", content},
      {"c:\\work\\alpha\\data\\x.csv", content},
      {"/home/user/user_data/Alpha/inner_link", content},
      {"/home/user/user_data/Alpha/empty.txt", ""},
  };
  for (const auto& [path, expected] : cases) {
    auto a = read_file(path);
    ASSERT_TRUE(a.ok) << path << ": " << a.error_text();
    EXPECT_EQ(a.value, json(expected)) << path;
  }
  EXPECT_TRUE(logs.sink().contains("Reading file from: /home/user/user_data/Alpha/data/x.csv"));
  EXPECT_TRUE(logs.sink().contains("Current project path: C:\\Work\\Alpha"));
  EXPECT_TRUE(logs.sink().contains("Normalized path to: C:\\Work\\Alpha\\data\\x.csv"));
  // The size is counted in bytes, not characters: 3 for the mark, 8 for the first line and 10 for
  // the second, whose "ü" takes two, make 21.
  EXPECT_TRUE(logs.sink().contains(
      fmt::format("Successfully read {} bytes from C:\\Work\\Alpha\\data\\x.csv", content.size())));
  EXPECT_FALSE(logs.sink().contains("line 1"));  // the content never reaches the log
}

// Whatever the path's form, nothing outside the project folder is read.
TEST_F(FileRead, EveryEscapeIsRefused) {
  stdfs::create_directory_symlink(outside(), alpha() / "outside_link");
  stdfs::create_symlink(outside() / "secret.txt", alpha() / "secret_link");
  stdfs::create_symlink("../Outside/secret.txt", alpha() / "relative_link");
  stdfs::create_symlink("/etc/passwd", alpha() / "system_link");
  // Workspace paths are matched by whole component and exact case: "alpha" and "Alpha2" are not
  // the project, although the host form "c:\\work\\alpha" is accepted above. The last four look
  // inside by their text and are refused only because of where their links lead.
  const std::string escapes[] = {
      "/home/user/user_data/Alpha/../Outside/secret.txt",
      "/home/user/user_data/Alpha/..\\Outside\\secret.txt",
      "/home/user/user_data/Alpha/data/../../Outside/secret.txt",
      "/home/user/user_data/alpha/secret.txt",
      "/home/user/user_data/Alpha2/secret.txt",
      "C:/Work/Outside/secret.txt",
      "C:\\Work\\Alpha\\..\\Outside\\secret.txt",
      "D:\\other\\x.txt",
      "data\\x.csv",
      "/etc/passwd",
      "/home/user/user_data/Alpha/outside_link/secret.txt",
      "/home/user/user_data/Alpha/secret_link",
      "/home/user/user_data/Alpha/relative_link",
      "/home/user/user_data/Alpha/system_link",
  };
  for (const auto& path : escapes) {
    auto a = read_file(path);
    EXPECT_FALSE(a.ok) << path;
    // The message repeats the path as the page wrote it, so a refused link does not reveal its
    // target.
    EXPECT_EQ(a.error_text(), "Path is outside the project folder: " + path);
  }
}

TEST_F(FileRead, WhatIsNotAReadableTextFileFailsWithItsReason) {
  stdfs::create_directories(alpha() / "folder");
  // The length 10 covers the whole literal. 0x89 cannot start a UTF-8 sequence, so the check fails
  // at the first byte.
  put(alpha() / "binary.bin", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
  ASSERT_EQ(::mkfifo((alpha() / "pipe").c_str(), 0600), 0);  // reading it would block
  stdfs::create_symlink("missing.txt", alpha() / "dangling");
  const std::pair<std::string, std::string> cases[] = {
      {"/home/user/user_data/Alpha", "Path is not a file: C:\\Work\\Alpha"},
      {"/home/user/user_data/Alpha/", "Path is not a file: C:\\Work\\Alpha"},
      {"/home/user/user_data/Alpha/folder", "Path is not a file: C:\\Work\\Alpha\\folder"},
      {"/home/user/user_data/Alpha/pipe", "Path is not a file: C:\\Work\\Alpha\\pipe"},
      {"/home/user/user_data/Alpha/none.txt", "File not found: C:\\Work\\Alpha\\none.txt"},
      {"/home/user/user_data/Alpha/dangling", "File not found: C:\\Work\\Alpha\\dangling"},
      {"/home/user/user_data/Alpha/binary.bin", "Failed to read file: stream did not contain valid UTF-8"},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(read_file(path).error_text(), error) << path;

  // With the project folder itself gone the answer is still the ordinary "File not found", not an
  // error of its own.
  stdfs::remove_all(alpha());
  EXPECT_EQ(read_file("/home/user/user_data/Alpha/x.txt").error_text(), "File not found: C:\\Work\\Alpha\\x.txt");
}

TEST_F(FileRead, WithoutAnOpenProjectNothingIsRead) {
  put(alpha() / "a.txt", "a");
  // The path is checked before the name: with both missing the path is reported, and the name only
  // once a path is set.
  project_->set(std::nullopt, std::nullopt);
  EXPECT_EQ(read_file("C:/Work/Alpha/a.txt").error_text(), "No project path set. Please open a project folder first.");
  project_->set("C:\\Work\\Alpha", std::nullopt);
  EXPECT_EQ(read_file("C:/Work/Alpha/a.txt").error_text(), "No project name set. Please open a project with a name.");
}

}  // namespace
}  // namespace varnex::desktop::commands::file
