#include "framework/plugins/store.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/fs/atomic_file.h"
#include "common/json/strict_json.h"
#include "framework/app.h"
#include "common/testing/little_memory.h"

namespace varnex::framework {
namespace {

namespace fsys = std::filesystem;

class StoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() / ("varnex-store-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    path_ = dir_ / "nested" / "store.json";
  }
  void TearDown() override { fsys::remove_all(dir_); }
  void write(const std::string& text) {
    fsys::create_directories(path_.parent_path());
    std::ofstream(path_) << text;
  }
  nlohmann::json on_disk() {
    std::string text;
    EXPECT_TRUE(fs::read_file(path_, text));
    return nlohmann::json::parse(text);
  }
  fsys::path dir_, path_;
};

TEST_F(StoreFile, MissingOrBrokenFileLoadsEmpty) {
  for (const char* content : {"", "not json", "[1,2]", "42", "{\"a\":"}) {
    if (*content) write(content);
    Store s(path_);
    EXPECT_EQ(s.length(), 0u) << content;
    EXPECT_FALSE(s.get("a").has_value());
  }
}

// A file the store cannot use is moved beside under a name the next save does not touch, so the user's bytes
// survive. Nesting deeper than the strict reader allows counts as damage: written back indented, 20,000 levels
// became 800 MB.
TEST_F(StoreFile, DamagedFileIsSetAsideBeforeTheNextSave) {
  const std::string deep = R"({"a":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::string contents[] = {"not json", "[1,2]", "{\"a\":", deep, std::string("{}\0{\"a\":1}", 10)};
  for (const auto& content : contents) {
    SCOPED_TRACE(::testing::PrintToString(content));
    fsys::remove_all(dir_);
    write(content);
    Store s(path_);
    EXPECT_EQ(s.length(), 0u);
    std::vector<fsys::path> aside;
    for (auto& e : fsys::directory_iterator(path_.parent_path()))
      if (e.path().filename().string().starts_with("store.json.corrupt-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    std::string kept;
    ASSERT_TRUE(fs::read_file(aside[0], kept));
    EXPECT_EQ(kept, content);

    ASSERT_TRUE(s.set("k", 1).ok());
    ASSERT_TRUE(s.save().ok());
    EXPECT_EQ(on_disk(), (nlohmann::json{{"k", 1}}));
    ASSERT_TRUE(fs::read_file(aside[0], kept));
    EXPECT_EQ(kept, content);
  }
}

// Sets a value whose indented text is a hundred times its compact text in an address space too small for it;
// exits 0 when the save answers with an error.
[[noreturn]] void save_with_little_memory(const fsys::path& path) {
  Store s(path);
  if (!s.set("wide", varnex::testing_support::wide_nested_value())) ::_exit(3);
  if (!varnex::testing_support::cap_address_space(96 * 1024 * 1024)) ::_exit(2);
  ::_exit(s.save().ok() ? 1 : 0);
}

TEST_F(StoreFile, SaveThatRunsOutOfMemoryIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh: other threads hold no locks
  EXPECT_EXIT(save_with_little_memory(path_), ::testing::ExitedWithCode(0), "");
}

TEST_F(StoreFile, SaveWritesTheWholeObjectCreatingFolders) {
  Store s(path_);
  ASSERT_TRUE(s.set("selected_is_gpu", true).ok());
  ASSERT_TRUE(s.set("gateway_params", {{"instance_name", "x"}}).ok());
  ASSERT_TRUE(s.set("nothing", nullptr).ok());
  ASSERT_TRUE(s.save().ok());
  EXPECT_EQ(on_disk(), (nlohmann::json{{"selected_is_gpu", true}, {"gateway_params", {{"instance_name", "x"}}}, {"nothing", nullptr}}));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only";

  EXPECT_TRUE(s.remove("selected_is_gpu"));
  EXPECT_FALSE(s.remove("selected_is_gpu"));
  EXPECT_TRUE(s.has("nothing"));
  EXPECT_EQ(s.get("nothing"), nlohmann::json(nullptr));
  ASSERT_TRUE(s.save().ok());
  Store again(path_);
  EXPECT_EQ(again.keys(), (std::vector<std::string>{"gateway_params", "nothing"}));
}

TEST_F(StoreFile, MemoryWinsOverLaterFileChangesUntilReload) {
  write(R"({"a":1})");
  Store s(path_);
  write(R"({"a":2,"b":3})");
  EXPECT_EQ(s.get("a"), nlohmann::json(1));
  s.reload();
  EXPECT_EQ(s.get("a"), nlohmann::json(2));
  EXPECT_EQ(s.entries(), nlohmann::json::parse(R"([["a",2],["b",3]])"));
}

TEST_F(StoreFile, FailedSaveKeepsTheChangeInMemory) {
  // A file where the folder should be makes every save fail.
  fsys::create_directories(dir_);
  std::ofstream(dir_ / "nested") << "x";
  Store s(path_);
  ASSERT_TRUE(s.set("k", "v").ok());
  EXPECT_FALSE(s.save().ok());
  EXPECT_EQ(s.get("k"), nlohmann::json("v"));
}

// A page's `set` of a value nested past what the reader loads back is refused, so the file keeps loading: before,
// the save went through and the next start set the whole file aside, every other key with it.
TEST_F(StoreFile, APageCannotSetAValueTheNextLoadWouldRefuse) {
  auto nested = [](std::size_t depth) {
    nlohmann::json v = 0;
    for (std::size_t i = 0; i < depth; ++i) v = nlohmann::json::array({std::move(v)});
    return v;
  };
  Application app(AppConfig{}, AssetTable{}, PermissionAuthority{});
  StorePlugin plugin(dir_);
  auto call = [&](const std::string& command, nlohmann::json args) {
    PluginCall c;
    c.command = command;
    c.args = std::move(args);
    c.args["path"] = "settings.json";
    c.window_label = "main";
    std::string answer;
    c.reply = Reply(command, [&](bool ok, std::string payload) { answer = (ok ? "ok " : "error ") + payload; });
    EXPECT_TRUE(plugin.handle(app, c)) << command;
    return answer;
  };
  ASSERT_EQ(call("set", {{"key", "kept"}, {"value", "yes"}}), "ok null");
  struct Case {
    const char* what;
    std::size_t depth;
    std::string answer;
  } cases[] = {
      {"the deepest the file reads back", json::kMaxDepth - 1, "ok null"},
      {"one level deeper", json::kMaxDepth, "error recursion limit exceeded"},
      {"far deeper", 20000, "error recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call("set", {{"key", c.what}, {"value", nested(c.depth)}}), c.answer);
    ASSERT_EQ(call("save", nlohmann::json::object()), "ok null");
    Store again(dir_ / "settings.json");
    EXPECT_EQ(again.get("kept"), nlohmann::json("yes"));
    EXPECT_EQ(again.has(c.what), c.answer == "ok null");
  }
}

TEST(StorePlugin, PagePathsStayInsideTheDataFolder) {
  StorePlugin plugin;
  for (const char* bad : {"", "/etc/passwd", "../x.json", "a/../../x.json", "a/.."})
    EXPECT_FALSE(plugin.resolve_page_path(bad).ok()) << bad;
  auto ok = plugin.resolve_page_path("settings/store.json");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->filename(), "store.json");
}

// A program that gives the plug-in a folder of its own keeps every page store in it: a page naming
// "store.json" reaches the folder's file, not the program's own store beside the folder.
TEST(StorePlugin, PageStoresStayInTheFolderGivenToThePlugin) {
  const std::filesystem::path root = "/data/Varnex/Data/WebStores";
  StorePlugin plugin(root);
  for (const char* page : {"store.json", "settings/store.json"}) {
    auto path = plugin.resolve_page_path(page);
    ASSERT_TRUE(path.ok()) << page;
    EXPECT_EQ(*path, root / page);
  }
  for (const char* bad : {"../store.json", "/data/Varnex/Data/store.json", "a/../../store.json"})
    EXPECT_FALSE(plugin.resolve_page_path(bad).ok()) << bad;
}

TEST(StorePlugin, OneStorePerPath) {
  StorePlugin plugin;
  auto p = fsys::temp_directory_path() / ("varnex-store-one-" + std::to_string(::getpid()) + ".json");
  auto a = plugin.store(p);
  auto b = plugin.store(p);
  EXPECT_EQ(a.get(), b.get());
  fsys::remove(p);
}

}  // namespace
}  // namespace varnex::framework
