#include "desktop/src/commands/file/project_context.h"

#include <gtest/gtest.h>

namespace varnex::desktop::commands::file {
namespace {

TEST(RequireCurrentProject, PathIsTestedBeforeName) {
  struct Case {
    std::optional<std::string> path, name;
    std::string error;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "No project path set. Please open a project folder first."},
      {"", "Alpha", "No project path set. Please open a project folder first."},
      {"C:\\Work\\Alpha", std::nullopt, "No project name set. Please open a project with a name."},
      {"C:\\Work\\Alpha", "", "No project name set. Please open a project with a name."},
      {"C:\\Work\\Alpha", "Alpha", ""},
  };
  for (const auto& c : cases) {
    CurrentProjectInfo info;
    info.set(c.path, c.name);
    auto r = require_current_project(info);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->path, *c.path);
      EXPECT_EQ(r->name, *c.name);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(VmPathToHost, MapsInsideTheProjectAndRefusesEveryEscape) {
  const std::string folder = "D:\\Work\\Alpha";
  struct Case {
    const char* path;
    const char* host;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"/home/user/user_data/Alpha/notes/today.md", "D:\\Work\\Alpha\\notes\\today.md"},
      {"/home/user/user_data/Alpha//notes/a.txt", "D:\\Work\\Alpha\\notes\\a.txt"},
      {"/home/user/user_data/Alpha/", "D:\\Work\\Alpha"},
      {"/home/user/user_data/Alpha", "D:\\Work\\Alpha"},
      {"/home/user/user_data/Alpha/a/../b.txt", "D:\\Work\\Alpha\\a\\..\\b.txt"},
      {"D:/Work/Alpha/x.txt", "D:\\Work\\Alpha\\x.txt"},
      {"d:\\work\\alpha\\x.txt", "d:\\work\\alpha\\x.txt"},  // Windows compares without case
      // escapes
      {"/home/user/user_data/Alpha/../Beta/x.txt", nullptr},
      {"/home/user/user_data/Alpha/a/../../x.txt", nullptr},
      {"/home/user/user_data/Alpha/a\\..\\..\\x.txt", nullptr},
      {"/home/user/user_data/Alpha/C:/x.txt", nullptr},
      {"/home/user/user_data/Alpha2/x.txt", nullptr},
      {"/home/user/user_data/Beta/x.txt", nullptr},
      {"C:/Temp/x.txt", nullptr},
      {"D:\\Work\\Alpha2\\x.txt", nullptr},
      {"D:\\Work\\x.txt", nullptr},
      {"x.txt", nullptr},
      {"/etc/passwd", nullptr},
      {"\\\\server\\share\\x.txt", nullptr},
  };
  for (const auto& c : cases) {
    auto r = vm_path_to_host(folder, "Alpha", c.path);
    if (c.host) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.host) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path << " gave " << *r;
      EXPECT_EQ(r.error(), std::string("Path is outside the project folder: ") + c.path);
    }
  }
}

TEST(HostPathToVm, ReplacesTheFolderWithTheWorkspaceRoot) {
  EXPECT_EQ(host_path_to_vm("C:\\Work\\Demo", "Demo", "C:\\Work\\Demo\\data\\x.csv"),
            "/home/user/user_data/Demo/data/x.csv");
  EXPECT_EQ(host_path_to_vm("C:\\Work\\Demo", "Demo", "C:\\Work\\Demo"), "/home/user/user_data/Demo");
  EXPECT_EQ(host_path_to_vm("C:\\Work\\Demo", "Demo", "c:\\work\\demo\\x.csv"), "c:/work/demo/x.csv");
}

}  // namespace
}  // namespace varnex::desktop::commands::file
