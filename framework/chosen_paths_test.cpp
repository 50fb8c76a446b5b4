#include "framework/chosen_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "framework/app.h"
#include "framework/internal.h"
#include "framework/plugins/basic.h"

namespace varnex::framework {
namespace {

using Use = ChosenPaths::Use;

TEST(ChosenPaths, DropsAndDialogEntriesTakeOneNormalForm) {
  struct Case {
    const char* entry;
    const char* normal;  // "" when the entry names no local file
  } cases[] = {
      {"/home/ana/a.txt", "/home/ana/a.txt"},
      {"file:///home/ana/a%20b.txt", "/home/ana/a b.txt"},
      {"FILE://localhost/home/ana/x", "/home/ana/x"},
      {"file:///home/ana/%C3%BC.txt", "/home/ana/\xC3\xBC.txt"},
      {"/home/ana/./d/../a.txt", "/home/ana/a.txt"},
      {"/home/ana/dir/", "/home/ana/dir"},
      {"file://server/share/a.txt", ""},  // another machine's file
      {"file:///home/ana/%2", ""},        // a broken escape
      {"file:///home/ana/a%00b", ""},     // a NUL cuts the name short
      {"a.txt", ""},                      // relative: depends on a current folder
      {"https://example.com/a.txt", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChosenPaths::normal_local_path(c.entry).string(), c.normal) << c.entry;
}

TEST(ChosenPaths, APathCountsOnlyForTheWindowAndUseItWasHandedTo) {
  ChosenPaths chosen;
  chosen.record("main", Use::Read, {"file:///home/ana/in.csv", "relative.txt"});
  chosen.record("main", Use::Write, {"/home/ana/Downloads/out.bin"});
  chosen.record("other", Use::Read, {"/home/ana/other.txt"});

  EXPECT_TRUE(chosen.chosen("main", Use::Read, "/home/ana/in.csv"));
  EXPECT_TRUE(chosen.chosen("main", Use::Read, "/home/ana/sub/../in.csv"));
  EXPECT_TRUE(chosen.chosen("main", Use::Write, "/home/ana/Downloads/out.bin"));
  // Handed to read is not handed to write, nor the other way round.
  EXPECT_FALSE(chosen.chosen("main", Use::Write, "/home/ana/in.csv"));
  EXPECT_FALSE(chosen.chosen("main", Use::Read, "/home/ana/Downloads/out.bin"));
  // Another window's files, neighbours and folders above are not handed over.
  EXPECT_FALSE(chosen.chosen("main", Use::Read, "/home/ana/other.txt"));
  EXPECT_FALSE(chosen.chosen("main", Use::Read, "/home/ana/in.csv2"));
  EXPECT_FALSE(chosen.chosen("main", Use::Read, "/home/ana"));
  EXPECT_FALSE(chosen.chosen("main", Use::Read, "relative.txt"));

  chosen.forget_window("main");
  EXPECT_FALSE(chosen.chosen("main", Use::Read, "/home/ana/in.csv"));
  EXPECT_TRUE(chosen.chosen("other", Use::Read, "/home/ana/other.txt"));
}

// A drop onto a window and the answers of its file dialogs (scripted here) land in the application's record.
TEST(ChosenPaths, DropsAndFileDialogsRecordForTheirWindow) {
  ::setenv("VARNEX_DIALOG_ANSWERS", R"([["/home/ana/p1.txt", "/home/ana/p2.txt"], "/home/ana/save.bin", null, true])",
           1);
  Application app(AppConfig{}, AssetTable{}, PermissionAuthority{});
  DialogPlugin dialogs;
  ASSERT_TRUE(dialogs.initialize(app));
  ::unsetenv("VARNEX_DIALOG_ANSWERS");

  files_dropped(app, "main", {"file:///home/ana/dropped%20file.txt", "https://x/y"});
  auto chosen = app.chosen_paths();
  EXPECT_TRUE(chosen->chosen("main", Use::Read, "/home/ana/dropped file.txt"));
  EXPECT_FALSE(chosen->chosen("second", Use::Read, "/home/ana/dropped file.txt"));

  for (const char* command : {"open", "save", "open", "confirm"}) {
    PluginCall call;
    call.command = command;
    call.window_label = "main";
    call.reply = Reply(command, [](bool, std::string) {});
    ASSERT_TRUE(dialogs.handle(app, call)) << command;
  }
  EXPECT_TRUE(chosen->chosen("main", Use::Read, "/home/ana/p1.txt"));
  EXPECT_TRUE(chosen->chosen("main", Use::Read, "/home/ana/p2.txt"));
  EXPECT_TRUE(chosen->chosen("main", Use::Write, "/home/ana/save.bin"));
  EXPECT_FALSE(chosen->chosen("main", Use::Read, "/home/ana/save.bin"));
}

}  // namespace
}  // namespace varnex::framework
