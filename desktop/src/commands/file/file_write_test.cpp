#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/file/file_write.h"

#include "common/fs/atomic_file.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/scoped_env.h"
#include "desktop/src/commands/dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace varnex::desktop::commands::file {
namespace {

using utils::AppHandle;
namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The drive C: is a temporary folder; the project Alpha is C:\Work\Alpha, beside C:\Work\Beta.
class FileWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = stdfs::temp_directory_path() /
             ("varnex-filewrite-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(drive_);
    stdfs::create_directories(drive_ / "Work" / "Alpha");
    stdfs::create_directories(drive_ / "Work" / "Beta");
    env_.emplace("VARNEX_DRIVE_C", drive_.string());
    project_ = std::make_shared<CurrentProjectInfo>();
    project_->set("C:\\Work\\Alpha", "Alpha");
    app_.state().manage(project_);
  }
  void TearDown() override { stdfs::remove_all(drive_); }

  Answer call(const std::string& name, json arguments) {
    return commands::testing::call_command(app_, name, std::move(arguments), "main", std::chrono::seconds(60));
  }
  Answer write(const std::string& file_name, const std::string& content, const std::string& session = "s-1") {
    return call("write_file", json{{"sessionId", session}, {"fileName", file_name}, {"content", content}});
  }
  Answer folder(const std::string& dest, const std::string& name) {
    return call("create_folder", json{{"destPath", dest}, {"folderName", name}});
  }
  std::string read(const stdfs::path& p) {
    std::string out;
    fs::read_file(p, out);
    return out;
  }
  std::size_t entries_outside_alpha() {
    std::size_t n = 0;
    for (auto& e : stdfs::recursive_directory_iterator(drive_)) {
      auto rel = e.path().lexically_relative(drive_ / "Work" / "Alpha");
      if (!rel.empty() && *rel.begin() != "..") continue;
      if (e.path() == drive_ / "Work" || e.path() == drive_ / "Work" / "Alpha" || e.path() == drive_ / "Work" / "Beta")
        continue;
      ++n;
    }
    return n;
  }

  stdfs::path drive_;
  std::optional<testing_support::ScopedEnv> env_;
  std::shared_ptr<CurrentProjectInfo> project_;
  AppHandle app_;
};

TEST_F(FileWrite, WritesUnderTheProjectAndAnswersWithTheNamesAsReceived) {
  log::ScopedCapture logs;
  auto a = write("/home/user/user_data/Alpha/notes/today.md", "line 1\r\nline 2\n", "any session at all");
  ASSERT_TRUE(a.ok) << a.error_text();
  EXPECT_EQ(a.value.dump(),
            R"({"message":"Successfully saved /home/user/user_data/Alpha/notes/today.md",)"
            R"("file_name":"/home/user/user_data/Alpha/notes/today.md","session_id":"any session at all"})");
  EXPECT_EQ(read(drive_ / "Work" / "Alpha" / "notes" / "today.md"), "line 1\r\nline 2\n");
  EXPECT_TRUE(logs.sink().contains("Writing file to: C:\\Work\\Alpha\\notes\\today.md"));
  EXPECT_TRUE(logs.sink().contains("Successfully wrote file: C:\\Work\\Alpha\\notes\\today.md"));
  EXPECT_FALSE(logs.sink().contains("line 1"));  // content never reaches the log

  ASSERT_TRUE(write("/home/user/user_data/Alpha//notes//today.md", "").ok);
  EXPECT_EQ(read(drive_ / "Work" / "Alpha" / "notes" / "today.md"), "");
  ASSERT_TRUE(write("C:/Work/Alpha/direct.txt", "host path inside").ok);
  EXPECT_EQ(read(drive_ / "Work" / "Alpha" / "direct.txt"), "host path inside");
}

TEST_F(FileWrite, EveryEscapeIsRefusedAndNothingLandsOutside) {
  stdfs::create_directory_symlink(drive_ / "Work" / "Beta", drive_ / "Work" / "Alpha" / "beta_link");
  stdfs::create_directory_symlink("/tmp", drive_ / "Work" / "Alpha" / "tmp_link");
  stdfs::create_symlink(drive_ / "Work" / "Beta" / "secret.txt", drive_ / "Work" / "Alpha" / "file_link");
  const std::vector<std::string> escapes = {
      "/home/user/user_data/Alpha/../Beta/x.txt",
      "/home/user/user_data/Alpha/notes/../../x.txt",
      "/home/user/user_data/Beta/x.txt",
      "C:/Work/Beta/x.txt",
      "C:\\Work\\x.txt",
      "x.txt",
      "/etc/x.txt",
      "/home/user/user_data/Alpha/beta_link/x.txt",
      "/home/user/user_data/Alpha/beta_link/new/deeper/x.txt",
      "/home/user/user_data/Alpha/tmp_link/x.txt",
      "/home/user/user_data/Alpha/file_link",
  };
  for (const auto& name : escapes) {
    auto a = write(name, "escaped");
    ASSERT_FALSE(a.ok) << name;
    EXPECT_EQ(a.error_text(), "Path is outside the project folder: " + name);
  }
  auto f = folder("/home/user/user_data/Alpha", "../Beta/new");
  EXPECT_EQ(f.error_text(), "Path is outside the project folder: /home/user/user_data/Alpha/../Beta/new");
  f = folder("/home/user/user_data/Alpha/beta_link", "new");
  EXPECT_EQ(f.error_text(), "Path is outside the project folder: /home/user/user_data/Alpha/beta_link/new");
  f = folder("C:/Work/Beta", "new");
  EXPECT_EQ(f.error_text(), "Path is outside the project folder: C:/Work/Beta/new");
  EXPECT_EQ(entries_outside_alpha(), 0u);
  EXPECT_FALSE(stdfs::exists("/tmp/x.txt") && read("/tmp/x.txt") == "escaped");
}

TEST_F(FileWrite, WithoutAnOpenProjectNothingIsWritten) {
  project_->set(std::nullopt, std::nullopt);
  EXPECT_EQ(write("/home/user/user_data/Alpha/a.txt", "x").error_text(),
            "No project path set. Please open a project folder first.");
  project_->set("C:\\Work\\Alpha", std::nullopt);
  EXPECT_EQ(folder("/home/user/user_data/Alpha", "new").error_text(),
            "No project name set. Please open a project with a name.");
  EXPECT_FALSE(stdfs::exists(drive_ / "Work" / "Alpha" / "a.txt"));
}

TEST_F(FileWrite, AFileInTheWayOfTheParentFailsAsParentCreation) {
  ASSERT_TRUE(write("/home/user/user_data/Alpha/plain", "x").ok);
  auto a = write("/home/user/user_data/Alpha/plain/child.txt", "x");
  EXPECT_EQ(a.error_text().rfind("Failed to create parent directories: ", 0), 0u) << a.error_text();
  auto b = write("/home/user/user_data/Alpha/", "x");
  EXPECT_EQ(b.error_text().rfind("Failed to write file: ", 0), 0u) << b.error_text();
}

TEST_F(FileWrite, CreateFolderCases) {
  auto made = folder("/home/user/user_data/Alpha/new/dest", "Data");
  ASSERT_TRUE(made.ok) << made.error_text();
  EXPECT_EQ(made.value, json("Successfully created folder: Data"));
  EXPECT_TRUE(stdfs::is_directory(drive_ / "Work" / "Alpha" / "new" / "dest" / "Data"));
  EXPECT_EQ(folder("/home/user/user_data/Alpha/new/dest", "Data").error_text(), "Folder already exists: Data");
  ASSERT_TRUE(write("/home/user/user_data/Alpha/afile", "x").ok);
  EXPECT_EQ(folder("/home/user/user_data/Alpha", "afile").error_text().rfind("Failed to create folder: ", 0), 0u);
  // A link to a folder inside the project names an existing folder.
  stdfs::create_directory_symlink("new", drive_ / "Work" / "Alpha" / "alias");
  EXPECT_EQ(folder("/home/user/user_data/Alpha", "alias").error_text(), "Folder already exists: alias");
}

// A NUL byte ends a name for the file system, so a path that holds one would name a shorter path than the page
// sent: such a path is refused before anything is written or made.
TEST_F(FileWrite, APathWithANulByteIsRefusedAndNothingIsMade) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string command;
    json arguments;
    std::string key;
  };
  const Case cases[] = {
      {"file name", "write_file",
       json{{"sessionId", "s-1"}, {"fileName", "/home/user/user_data/Alpha/sub/a\0b"s}, {"content", "x"}}, "fileName"},
      {"folder name", "create_folder",
       json{{"destPath", "/home/user/user_data/Alpha"}, {"folderName", "made\0.hidden"s}}, "folderName"},
      {"destination", "create_folder",
       json{{"destPath", "/home/user/user_data/Alpha/sub\0/x"s}, {"folderName", "n"}}, "destPath"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.arguments);
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.error_text(), "invalid args `" + c.key + "` for command `" + c.command +
                                  "`: a path must not contain a NUL character")
        << c.what;
  }
  EXPECT_TRUE(stdfs::is_empty(drive_ / "Work" / "Alpha"));
}

}  // namespace
}  // namespace varnex::desktop::commands::file
