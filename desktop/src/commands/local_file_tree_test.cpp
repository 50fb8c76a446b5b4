#include "desktop/src/commands/get_local_file_tree.h"
#include "desktop/src/commands/search_local_files.h"

#include "common/fs/walk.h"

#include "common/log/log.h"
#include "desktop/src/commands/testing/project_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace varnex::desktop::commands {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::ProjectFixture;

// The child names of a tree node, in the order the answer carries them.
std::vector<std::string> names(const nlohmann::ordered_json& node) {
  std::vector<std::string> out;
  for (auto it = node.at("children").begin(); it != node.at("children").end(); ++it) out.push_back(it.key());
  return out;
}

class LocalFiles : public ProjectFixture {
 protected:
  // Alpha: README.md, docs/guide.md, docs/Images/a.png, b/, Zeta.txt
  void make_project() {
    put(alpha() / "README.md", "r");
    put(alpha() / "docs" / "guide.md", "g");
    put(alpha() / "docs" / "Images" / "a.png", "p");
    stdfs::create_directories(alpha() / "b");
    put(alpha() / "Zeta.txt", "z");
  }
  Answer tree(std::optional<std::string> folder = std::nullopt) {
    return call("get_local_file_tree", folder ? json{{"folderPath", *folder}} : json::object());
  }
  Answer search(const std::string& query, std::optional<std::uint32_t> limit = std::nullopt) {
    json args{{"query", query}};
    if (limit) args["limit"] = *limit;
    return call("search_local_files", args);
  }
  std::vector<std::string> paths(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& item : a.value) out.push_back(item.at("path"));
    return out;
  }
};

TEST_F(LocalFiles, TreeOfTheWholeProjectAndOfOneFolder) {
  make_project();
  auto whole = tree();
  ASSERT_TRUE(whole.ok) << whole.error_text();
  EXPECT_EQ(whole.value.at("name"), "Local Files");
  EXPECT_EQ(whole.value.at("path"), "");
  EXPECT_EQ(whole.value.at("type"), "folder");
  // Byte order: upper-case names first.
  EXPECT_EQ(names(whole.value), (std::vector<std::string>{"README.md", "Zeta.txt", "b", "docs"}));
  auto guide = whole.value.at("children").at("docs").at("children").at("guide.md");
  EXPECT_EQ(guide.at("path"), "/home/user/user_data/Alpha/docs/guide.md");
  EXPECT_EQ(guide.at("type"), "file");
  EXPECT_EQ(guide.at("children"), json::object());
  std::vector<std::string> keys;
  for (auto it = guide.begin(); it != guide.end(); ++it) keys.push_back(it.key());
  if (guide.contains("created_at"))
    EXPECT_EQ(keys, (std::vector<std::string>{"children", "created_at", "name", "path", "type"}));
  else
    EXPECT_EQ(keys, (std::vector<std::string>{"children", "name", "path", "type"}));

  auto root = tree("/home/user/user_data/Alpha");
  ASSERT_TRUE(root.ok) << root.error_text();
  EXPECT_EQ(root.value.at("name"), "Alpha");
  EXPECT_EQ(root.value.at("path"), "/home/user/user_data/Alpha");

  auto docs = tree("/home/user/user_data/Alpha/b/../docs");
  ASSERT_TRUE(docs.ok) << docs.error_text();
  EXPECT_EQ(docs.value.at("name"), "docs");
  EXPECT_EQ(names(docs.value), (std::vector<std::string>{"Images", "guide.md"}));

  auto file = tree("/home/user/user_data/Alpha/README.md");
  EXPECT_EQ(file.value.at("type"), "file");
  EXPECT_EQ(file.value.at("children"), json::object());
}

// The answer is written as text while the folders are read: names that JSON must escape read back unchanged,
// and keys stay in byte order.
TEST_F(LocalFiles, NamesThatNeedEscapingReadBackUnchanged) {
  const std::vector<std::string> odd = {"quote\"d", "back\\slash", "tab\there", "new\nline", "\x01ctl",
                                        "\u00e4rger \U0001F600.txt", "{}[],:"};
  for (const auto& name : odd) put(alpha() / "odd" / name, "x");
  auto whole = tree();
  ASSERT_TRUE(whole.ok) << whole.error_text();
  const auto& children = whole.value.at("children").at("odd").at("children");
  std::vector<std::string> expected = odd;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(whole.value.at("children").at("odd")), expected);
  for (const auto& name : odd) {
    EXPECT_EQ(children.at(name).at("name"), name);
    // In a Windows path a backslash separates folders, so only the name keeps it.
    if (name.find('\\') == std::string::npos)
      EXPECT_EQ(children.at(name).at("path"), "/home/user/user_data/Alpha/odd/" + name);
  }
}

// An entry's path is its folder's with the name joined on, except where the name changes how the whole path
// reads: a backslash is a separator in a Windows path, a name can be a whole Windows path itself, and names can
// spell the project folder's own path again below it, which reads as the workspace root once more.
TEST_F(LocalFiles, PathsOfNamesThatReadAsPathsThemselves) {
  put(alpha() / "C:" / "Work" / "Alpha" / "x.txt");
  put(alpha() / "Work" / "Alpha" / "y.txt");
  put(alpha() / "odd" / "a\\b");
  put(alpha() / "odd" / "\\lead");
  put(alpha() / "odd" / "C:\\Work\\Alpha" / "f");
  auto whole = tree();
  ASSERT_TRUE(whole.ok) << whole.error_text();
  struct Case {
    std::vector<std::string> names;
    std::string path;
  } cases[] = {
      {{"C:", "Work"}, "/home/user/user_data/Alpha/C:/Work"},
      {{"C:", "Work", "Alpha"}, "/home/user/user_data/Alpha//home/user/user_data/Alpha"},
      {{"C:", "Work", "Alpha", "x.txt"}, "/home/user/user_data/Alpha//home/user/user_data/Alpha/x.txt"},
      {{"Work", "Alpha", "y.txt"}, "/home/user/user_data/Alpha/Work/Alpha/y.txt"},
      {{"odd", "a\\b"}, "/home/user/user_data/Alpha/odd/a/b"},
      {{"odd", "\\lead"}, "/home/user/user_data/Alpha/odd/lead"},
      {{"odd", "C:\\Work\\Alpha"}, "/home/user/user_data/Alpha"},
      {{"odd", "C:\\Work\\Alpha", "f"}, "/home/user/user_data/Alpha/f"},
  };
  for (const auto& c : cases) {
    const nlohmann::ordered_json* node = &whole.value;
    for (const auto& name : c.names) node = &node->at("children").at(name);
    EXPECT_EQ(node->at("path"), c.path) << c.names.back();
    EXPECT_EQ(node->at("name"), c.names.back());
  }
}

TEST_F(LocalFiles, TreeRefusalsAndMissingRoots) {
  make_project();
  struct Case {
    std::string folder;
    std::string error;
  } cases[] = {
      {"", "Path is outside the project folder: "},
      {"/home/user/user_data/Alpha/../Outside", "Path is outside the project folder: /home/user/user_data/Alpha/../Outside"},
      {"/home/user/user_data/Alpha2", "Path is outside the project folder: /home/user/user_data/Alpha2"},
      {"/etc", "Path is outside the project folder: /etc"},
      {"/home/user/user_data/Alpha/nope", "Path does not exist: C:\\Work\\Alpha\\nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.folder).error_text(), c.error) << c.folder;
  // A folder that leads out through a link is refused by where it leads, not by its text.
  stdfs::create_directory_symlink(outside(), alpha() / "out");
  EXPECT_EQ(tree("/home/user/user_data/Alpha/out").error_text(),
            "Path is outside the project folder: /home/user/user_data/Alpha/out");
  project_->set(std::nullopt, std::nullopt);
  EXPECT_EQ(tree().error_text(), "No project path set. Please open a project folder first.");
  EXPECT_EQ(search("x").error_text(), "No project path set. Please open a project folder first.");
  project_->set("C:\\Work\\Missing", "Missing");
  EXPECT_EQ(tree().error_text(), "Path does not exist: C:\\Work\\Missing");
  EXPECT_EQ(search("x").error_text(), "Project path does not exist: C:\\Work\\Missing");
}

// Links inside the project are entered, a link that leads out is a file and is not read, a dangling link is a
// file, and a link back to a folder above it ends the descent there.
TEST_F(LocalFiles, TreeFollowsLinksOnlyInsideAndACycleEnds) {
  make_project();
  put(outside() / "secret.txt", "s");
  stdfs::create_directory_symlink(alpha() / "docs", alpha() / "b" / "docs-link");
  stdfs::create_directory_symlink(outside(), alpha() / "b" / "ext");
  stdfs::create_symlink(alpha() / "gone", alpha() / "b" / "dangling");
  stdfs::create_directory_symlink("../..", alpha() / "docs" / "Images" / "up");
  log::ScopedCapture logs;
  auto whole = tree();
  ASSERT_TRUE(whole.ok) << whole.error_text();
  const auto& b = whole.value.at("children").at("b").at("children");
  EXPECT_EQ(b.at("docs-link").at("type"), "folder");
  EXPECT_EQ(b.at("docs-link").at("children").at("guide.md").at("path"), "/home/user/user_data/Alpha/b/docs-link/guide.md");
  EXPECT_EQ(b.at("ext").at("type"), "file");
  EXPECT_EQ(b.at("ext").at("children"), json::object());
  EXPECT_EQ(b.at("dangling").at("type"), "file");
  EXPECT_EQ(whole.value.dump().find("secret"), std::string::npos);
  // Images/up leads to Alpha itself, which contains it: a folder left without entries.
  const auto& up = whole.value.at("children").at("docs").at("children").at("Images").at("children").at("up");
  EXPECT_EQ(up.at("type"), "folder");
  EXPECT_EQ(up.at("children"), json::object());
  EXPECT_TRUE(logs.sink().contains("leads back to a folder that contains it"));
}

TEST_F(LocalFiles, VeryDeepTreesGiveABoundedAnswer) {
  stdfs::path p = alpha();
  for (int i = 0; i < varnex::fs::kMaxWalkDepth + 20; ++i) p /= "d";
  stdfs::create_directories(p);
  put(p / "deep-leaf.txt");
  auto whole = tree();
  ASSERT_TRUE(whole.ok) << whole.error_text();
  int depth = 0;
  const nlohmann::ordered_json* node = &whole.value;
  while (node->at("children").contains("d")) {
    node = &node->at("children").at("d");
    ++depth;
  }
  EXPECT_EQ(depth, varnex::fs::kMaxWalkDepth);
  EXPECT_EQ(node->at("type"), "folder");
  auto found = search("d", 100000);
  ASSERT_TRUE(found.ok);
  EXPECT_EQ(found.value.size(), static_cast<std::size_t>(varnex::fs::kMaxWalkDepth));  // the deepest are not reached
}

TEST_F(LocalFiles, SearchByNameInWalkOrderWithTheProjectFirst) {
  make_project();
  put(alpha() / "docs" / "ärger.txt");
  auto all = search("");
  ASSERT_TRUE(all.ok) << all.error_text();
  ASSERT_EQ(all.value.size(), 9u);
  EXPECT_EQ(all.value.at(0).dump(), R"({"name":"Alpha","path":"/home/user/user_data/Alpha","item_type":"folder"})");
  // Every folder is followed at once by its contents.
  auto list = paths(all);
  auto at = [&](const std::string& p) { return std::find(list.begin(), list.end(), p) - list.begin(); };
  EXPECT_EQ(at("/home/user/user_data/Alpha/docs/Images/a.png"), at("/home/user/user_data/Alpha/docs/Images") + 1);
  EXPECT_EQ(search("", 0).value, json::array());
  EXPECT_EQ(search("", 3).value.size(), 3u);

  EXPECT_EQ(paths(search("GUIDE")), std::vector<std::string>{"/home/user/user_data/Alpha/docs/guide.md"});
  EXPECT_EQ(paths(search("ÄRGER")), std::vector<std::string>{"/home/user/user_data/Alpha/docs/ärger.txt"});
  EXPECT_EQ(search("docs/guide").value, json::array());
  EXPECT_EQ(search("docs\\guide").value, json::array());
  auto images = search("images");
  ASSERT_EQ(images.value.size(), 1u);
  EXPECT_EQ(images.value.at(0).at("item_type"), "folder");
}

TEST_F(LocalFiles, SearchReportsLinksWithoutEnteringThem) {
  make_project();
  put(outside() / "secret-report.txt");
  stdfs::create_directory_symlink(alpha() / "docs", alpha() / "report-link");
  stdfs::create_directory_symlink(outside(), alpha() / "report-out");
  stdfs::create_symlink(alpha() / "gone", alpha() / "report-dangling");
  stdfs::create_directory_symlink("..", alpha() / "docs" / "report-loop");
  auto a = search("report");
  ASSERT_TRUE(a.ok) << a.error_text();
  std::map<std::string, std::string> kinds;
  for (const auto& item : a.value) kinds[item.at("name")] = item.at("item_type");
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"report-link", "folder"},
                                                       {"report-out", "file"},
                                                       {"report-dangling", "file"},
                                                       {"report-loop", "folder"}}));
  EXPECT_EQ(search("guide").value.size(), 1u);  // not again through report-link or report-loop
}

}  // namespace
}  // namespace varnex::desktop::commands
