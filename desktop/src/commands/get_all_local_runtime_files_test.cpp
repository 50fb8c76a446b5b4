#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/get_all_local_runtime_files.h"

#include "common/tasks/tasks.h"
#include "common/testing/scoped_env.h"
#include "desktop/src/commands/dispatcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Drive C: is a temporary folder; the project Demo is C:\Work\Demo, beside a folder outside it that links lead
// to.
class RuntimeFilesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = stdfs::temp_directory_path() /
             ("varnex-runtimefiles-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(drive_);
    stdfs::create_directories(project_dir());
    stdfs::create_directories(drive_ / "Work" / "Outside");
    write(drive_ / "Work" / "Outside" / "secret.txt");
    env_.emplace_back("VARNEX_DRIVE_C", drive_.string());
    project_ = std::make_shared<file::CurrentProjectInfo>();
    project_->set(std::string("C:\\Work\\Demo"), std::string("Demo"));
    app_.state().manage(project_);
  }
  void TearDown() override { stdfs::remove_all(drive_); }

  stdfs::path project_dir() const { return drive_ / "Work" / "Demo"; }
  static void write(const stdfs::path& file) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }

  Answer call(json arguments) {
    return commands::testing::call_command(app_, "get_all_local_runtime_files", std::move(arguments), "main", std::chrono::seconds(10));
  }

  stdfs::path drive_;
  std::deque<testing_support::ScopedEnv> env_;
  AppHandle app_;
  std::shared_ptr<file::CurrentProjectInfo> project_;
};

TEST_F(RuntimeFilesCommand, FlatListHoldsEveryFileWithWorkspacePathsAndEntersNoLink) {
  write(project_dir() / "a.txt");
  write(project_dir() / "data" / "deep" / "b.csv");
  write(project_dir() / ".cache" / "c.bin");
  write(project_dir() / std::string("bad-\xff.bin"));
  stdfs::create_symlink(project_dir() / "a.txt", project_dir() / "link-to-file");
  stdfs::create_directory_symlink(project_dir() / "data", project_dir() / "link-to-data");
  stdfs::create_directory_symlink(drive_ / "Work" / "Outside", project_dir() / "link-out");

  auto a = call(json::object());
  ASSERT_TRUE(a.ok) << a.error_text();
  EXPECT_EQ(a.value.at("success"), true);
  EXPECT_EQ(a.value.at("message"), "Local runtime tree fetched successfully");
  const auto& tree = a.value.at("data").at("local_runtime_tree");
  std::set<std::string> paths;
  std::map<std::string, std::string> names;
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::regex rfc3339(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)");
  std::set<std::string> ids;
  for (const auto& r : tree) {
    paths.insert(r.at("file_path"));
    names[r.at("file_path")] = r.at("original_filename");
    EXPECT_TRUE(std::regex_match(r.at("file_id").get<std::string>(), uuid)) << r.dump();
    EXPECT_TRUE(std::regex_match(r.at("created_at").get<std::string>(), rfc3339)) << r.dump();
    ids.insert(r.at("file_id"));
  }
  const std::string bad = "/home/user/user_data/Demo/bad-\xEF\xBF\xBD.bin";
  EXPECT_EQ(paths, (std::set<std::string>{"/home/user/user_data/Demo/a.txt", "/home/user/user_data/Demo/data/deep/b.csv",
                                          "/home/user/user_data/Demo/.cache/c.bin", bad}));
  EXPECT_EQ(names["/home/user/user_data/Demo/data/deep/b.csv"], "b.csv");
  EXPECT_EQ(names[bad], "") << "a name that is not UTF-8 is listed without its name";

  // The identifiers name the records of one answer: the next call gives every file new ones.
  auto again = call(json::object());
  ASSERT_TRUE(again.ok);
  for (const auto& r : again.value.at("data").at("local_runtime_tree")) EXPECT_FALSE(ids.count(r.at("file_id")));

  // An empty project is a success with an empty list.
  stdfs::remove_all(project_dir());
  stdfs::create_directories(project_dir());
  auto empty = call(json::object());
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value.at("data").at("local_runtime_tree"), json::array());
}

// A folder of the project is swapped, atomically and over and over, with a link to a folder outside it while
// the whole list is read: no file from outside ever shows up in the list.
TEST_F(RuntimeFilesCommand, AFolderSwappedForALinkMidWalkListsNothingFromOutside) {
  for (int i = 0; i < 20; ++i) write(project_dir() / "a" / ("inside-" + std::to_string(i) + ".txt"));
  stdfs::create_directory_symlink(drive_ / "Work" / "Outside", project_dir() / "swapped");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const auto a = (project_dir() / "a").string();
    const auto b = (project_dir() / "swapped").string();
    while (!done.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  std::size_t leaked = 0;
  for (int round = 0; round < 1000 && leaked == 0; ++round) {
    auto all = list_all_runtime_files(*project_);
    if (!all || !all->local_runtime_tree) continue;
    for (const auto& record : *all->local_runtime_tree) leaked += record.original_filename == "secret.txt";
  }
  done = true;
  swapper.join();
  EXPECT_EQ(leaked, 0u);
}

TEST_F(RuntimeFilesCommand, FolderListingPutsFoldersFirstThenNamesInByteOrder) {
  for (const char* f : {"b.txt", "B.txt", "a", "ab", "Zeta.md"}) write(project_dir() / "data" / f);
  for (const char* d : {"sub", "Sub", "x"}) stdfs::create_directories(project_dir() / "data" / d);
  stdfs::create_directory_symlink(project_dir() / "data" / "x", project_dir() / "data" / "linked");
  stdfs::create_symlink(project_dir() / "data" / "missing", project_dir() / "data" / "dangling");

  auto a = call({{"path", "/home/user/user_data/Demo/data/"}});
  ASSERT_TRUE(a.ok) << a.error_text();
  EXPECT_EQ(a.value.at("root_path"), "/home/user/user_data/Demo/data/");
  std::vector<std::string> order;
  for (const auto& e : a.value.at("items")) {
    order.push_back(e.at("type").get<std::string>() + " " + e.at("name").get<std::string>());
    EXPECT_EQ(e.at("path"), "/home/user/user_data/Demo/data/" + e.at("name").get<std::string>());
    EXPECT_TRUE(e.at("size").is_null() && e.at("last_modified").is_null() && e.at("children").is_null());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"directory Sub", "directory linked", "directory sub", "directory x",
                                             "file B.txt", "file Zeta.md", "file a", "file ab", "file b.txt",
                                             "file dangling"}));
  // The depth changes nothing.
  auto deep = call({{"path", "/home/user/user_data/Demo/data/"}, {"maxDepth", 5}});
  ASSERT_TRUE(deep.ok);
  EXPECT_EQ(deep.value, a.value);
  // The project folder itself, and an empty folder.
  auto root = call({{"path", "/home/user/user_data/Demo"}});
  ASSERT_TRUE(root.ok) << root.error_text();
  EXPECT_EQ(root.value.at("items").size(), 1u);
  auto empty = call({{"path", "/home/user/user_data/Demo/data/x"}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value.at("items"), json::array());
}

TEST_F(RuntimeFilesCommand, RefusalsAndMissingFolders) {
  write(project_dir() / "a.txt");
  stdfs::create_directory_symlink(drive_ / "Work" / "Outside", project_dir() / "link-out");
  stdfs::create_directories(project_dir() / "inner");
  stdfs::create_directory_symlink(project_dir() / "inner", project_dir() / "link-in");
  struct Case {
    const char* what;
    json arguments;
    std::string error;  // empty: succeeds
  };
  const std::string outside = "Path is outside the project folder: ";
  const std::vector<Case> cases = {
      {"a file", {{"path", "/home/user/user_data/Demo/a.txt"}},
       "Path is not a directory: /home/user/user_data/Demo/a.txt"},
      {"missing", {{"path", "/home/user/user_data/Demo/none"}},
       "Path does not exist: /home/user/user_data/Demo/none"},
      {"dot-dot out", {{"path", "/home/user/user_data/Demo/../Outside"}}, outside + "/home/user/user_data/Demo/../Outside"},
      {"empty path", {{"path", ""}}, outside},
      {"host path elsewhere", {{"path", "C:\\Work\\Outside"}}, outside + "C:\\Work\\Outside"},
      {"a link inside the project that leads out", {{"path", "/home/user/user_data/Demo/link-out"}},
       outside + "/home/user/user_data/Demo/link-out"},
      {"a link that stays inside", {{"path", "/home/user/user_data/Demo/link-in"}}, ""},
      {"negative depth", {{"path", "/home/user/user_data/Demo"}, {"maxDepth", -1}}, "invalid args"},
  };
  for (const auto& c : cases) {
    auto a = call(c.arguments);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << c.what << ": " << a.error_text();
    } else if (c.error == "invalid args") {
      EXPECT_TRUE(a.error_text().starts_with("invalid args `maxDepth`")) << c.what << ": " << a.error_text();
    } else {
      EXPECT_EQ(a.error_text(), c.error) << c.what;
    }
  }

  // Without a folder on disk, the flat list says so; without a project, both modes answer the project's error.
  project_->set(std::string("C:\\Work\\Gone"), std::string("Demo"));
  EXPECT_EQ(call(json::object()).error_text(), "Project path does not exist: C:\\Work\\Gone");
  project_->set(std::string("C:\\Work\\Demo"), std::nullopt);
  EXPECT_EQ(call(json::object()).error_text(), "No project name set. Please open a project with a name.");
  project_->set(std::nullopt, std::nullopt);
  EXPECT_EQ(call({{"path", "/home/user/user_data/Demo"}}).error_text(),
            "No project path set. Please open a project folder first.");
}

}  // namespace
}  // namespace varnex::desktop::commands
