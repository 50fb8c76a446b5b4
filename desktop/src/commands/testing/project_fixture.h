// A project folder for command tests: drive C: is a fresh temporary folder, the open project Alpha is
// C:\Work\Alpha beside C:\Work\Outside (a place links can point at), and commands are called by name through
// the dispatcher as a page calls them.
#pragma once

#include "common/tasks/tasks.h"
#include "common/testing/scoped_env.h"
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/file/project_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace varnex::desktop::commands::testing {

class ProjectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = std::filesystem::temp_directory_path() /
             ("varnex-project-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(drive_);
    std::filesystem::create_directories(alpha());
    std::filesystem::create_directories(outside());
    env_.emplace("VARNEX_DRIVE_C", drive_.string());
    project_ = std::make_shared<file::CurrentProjectInfo>();
    project_->set("C:\\Work\\Alpha", "Alpha");
    app_.state().manage(project_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(drive_, ec);
  }

  std::filesystem::path alpha() const { return drive_ / "Work" / "Alpha"; }
  std::filesystem::path outside() const { return drive_ / "Work" / "Outside"; }
  std::filesystem::path session(const std::string& title) const { return alpha() / "History" / title; }

  // Writes a file (parents made) and returns its path.
  static std::filesystem::path put(const std::filesystem::path& p, const std::string& content = "x") {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Every path below `root` (links not followed) with its content ("<dir>" for folders, "-> target" for links).
  static std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(std::filesystem::symlink_status(root))) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
      auto rel = e.path().lexically_relative(root).string();
      if (e.is_symlink()) out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
      else if (e.is_directory()) out[rel] = "<dir>";
      else out[rel] = read(e.path());
    }
    return out;
  }

  Answer call(const std::string& name, nlohmann::json arguments) {
    return commands::testing::call_command(app_, name, std::move(arguments), "main", std::chrono::seconds(60));
  }

  std::filesystem::path drive_;
  std::optional<testing_support::ScopedEnv> env_;
  std::shared_ptr<file::CurrentProjectInfo> project_;
  utils::AppHandle app_;
};

}  // namespace varnex::desktop::commands::testing
