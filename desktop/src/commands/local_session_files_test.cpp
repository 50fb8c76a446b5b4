/*
 * Exercises the session-folder commands end to end: each test lays files and links out on disk,
 * runs commands by name with JSON arguments through the fixture's `call`, then compares the answer
 * or the exact error text and looks at the disk again. The answers are compared as dumped text in
 * places, so the order of their keys is pinned along with the values. Two plain tests at the end
 * of the chain, for file types and for page windows, call the pure helpers directly and need no
 * project. The project that commands run against is fixture state, so a test that closes or
 * switches it affects the calls that follow.
 */
#include "desktop/src/commands/local_session_files.h"
#include "desktop/src/commands/local_session_search.h"

#include "common/log/log.h"
#include "desktop/src/commands/testing/project_fixture.h"

#include <gtest/gtest.h>

namespace varnex::desktop::commands {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::ProjectFixture;

// Collects one text member from every entry, in answer order, so a comparison also checks sorting.
// Without `list` the answer itself is the array, as for the flat listings; with it, the array
// under that key is read, as for the tree, search and grouping. A missing key or a null value
// throws, which fails the test instead of giving a shorter list.
std::vector<std::string> field(const Answer& a, const std::string& key, const char* list = nullptr) {
  std::vector<std::string> out;
  const auto& items = list ? a.value.at(list) : a.value;
  for (const auto& item : items) out.push_back(item.at(key).get<std::string>());
  return out;
}

// The sample session is made on request and not during set-up, so a test that counts or orders
// files can start from an empty session and lay out its own.
class SessionFolders : public ProjectFixture {
 protected:
  // A session with a notebook, a context file, a bookkeeping file and a plot in a sub-folder.
  void make_run() {
    put(session("Run") / "note.ipynb", "{}");
    put(session("Run") / "contexts" / "c1.md", "ctx");
    put(session("Run") / "subagent_x.json", "{}");
    // The contents matter for their length: listings below expect 7 bytes for this plot and 2 for
    // each "{}" file.
    put(session("Run") / "out" / "plot.png", "PNGDATA");
  }
};

// A title that would name `History` itself, its parent, or a place beside it never reaches the disk: every
// session command refuses it, also without an open project, and the sessions stay as they were.
TEST_F(SessionFolders, HostileTitlesAreRefusedBeforeAnyDiskAccess) {
  make_run();
  put(session("Other") / "keep.txt", "keep");
  // Taken once after the sessions exist and compared once at the end, so a change made by any call
  // in between shows up, whichever title caused it.
  const auto before = snapshot(alpha());
  const std::string unsafe = "source_title contains path separators or '..'";
  const std::string empty = "source_title must not be empty";
  // A NUL byte never reaches the title rule: the argument layer refuses it for every path argument.
  const std::string nul = "a path must not contain a NUL character";
  // Blank titles get the "empty" text even when made of a tab and a line break, so the blank test
  // comes before the one for control characters. White space is judged beyond ASCII, as the NBSP
  // row shows. The NUL title needs its explicit length: built from a plain literal it would be an
  // empty string and test the wrong rule.
  struct Case {
    std::string title;
    std::string error;
  } cases[] = {
      {".", unsafe},       {"..", unsafe},   {" . ", unsafe},   {"...", unsafe},      {". .", unsafe},
      {"a/b", unsafe},     {"a\\b", unsafe}, {"C:x", unsafe},   {"C:", unsafe},       {"a..b", unsafe},
      {"/", unsafe},       {"\\", unsafe},   {std::string("\0", 1), nul},           {"x\ny", unsafe},
      {"", empty},         {"   ", empty},   {"\t\n", empty},   {"\xC2\xA0\xE2\x80\x83", empty},  // NBSP, em space
  };
  // The open project must come first, because closing it is not undone. The second round expects
  // the same texts with no project open, which holds only while the title is checked before the
  // project is looked up.
  for (bool open : {true, false}) {
    if (!open) project_->set(std::nullopt, std::nullopt);
    for (const auto& c : cases) {
      const json title = c.title;
      // Copy appears twice so that the bad title is tried on each side while the other side is a
      // good one. Rename has the bad title as its old title here; the new title is tried
      // separately below because its error texts differ.
      const std::vector<std::pair<std::string, json>> calls = {
          {"list_local_session_files", {{"sourceTitle", title}}},
          {"list_all_local_session_files", {{"sourceTitle", title}}},
          {"list_session_file_tree", {{"sourceTitle", title}}},
          {"search_local_session_files", {{"sourceTitle", title}, {"query", ""}}},
          {"list_local_session_files_by_type", {{"sourceTitle", title}}},
          {"delete_local_session_folder", {{"sourceTitle", title}}},
          {"copy_local_session_folder", {{"sourceTitle", "Run"}, {"destTitle", title}, {"selectedRelativePaths", json::array()}}},
          {"copy_local_session_folder", {{"sourceTitle", title}, {"destTitle", "Run"}, {"selectedRelativePaths", json::array()}}},
          {"rename_local_session_folder", {{"oldTitle", title}, {"newTitle", "Fresh"}}},
      };
      for (const auto& [name, args] : calls) {
        auto a = call(name, args);
        EXPECT_FALSE(a.ok) << name << " accepted " << json(c.title).dump();
        // For the NUL title only the ending is compared, which leaves open what the argument layer
        // puts in front of it.
        if (c.error == nul)
          EXPECT_TRUE(a.error_text().ends_with(nul)) << name << " " << a.error_text();
        else
          EXPECT_EQ(a.error_text(), c.error) << name << " " << json(c.title).dump();
      }
      // The old title is a good one here, so the error can only come from the new title. The same
      // rules apply to it, but the texts must name new_title, so the expected text is mapped from
      // the case's own error.
      auto renamed = call("rename_local_session_folder", {{"oldTitle", "Run"}, {"newTitle", title}});
      if (c.error == nul)
        EXPECT_TRUE(renamed.error_text().ends_with(nul)) << renamed.error_text();
      else
        EXPECT_EQ(renamed.error_text(), c.error == empty ? "new_title must not be empty"
                                                         : "new_title contains path separators or '..'")
            << json(c.title).dump();
    }
  }
  EXPECT_EQ(snapshot(alpha()), before);
}

// White space is ignored only for deciding whether a title is blank; the folder name keeps it. If
// the title were trimmed on the way to the disk, the listing would look for "Run", which does not
// exist here, and answer with an empty array.
TEST_F(SessionFolders, TitlesWithSurroundingSpaceAreKeptAsTheyAre) {
  put(session(" Run ") / "a.txt", "a");
  auto a = call("list_local_session_files", {{"sourceTitle", " Run "}});
  ASSERT_TRUE(a.ok) << a.error_text();
  EXPECT_EQ(field(a, "relative_path"), std::vector<std::string>{"a.txt"});
  auto tree = call("list_session_file_tree", {{"sourceTitle", " Run "}});
  EXPECT_EQ(tree.value.at("root_path"), "/home/user/user_data/Alpha/History/ Run ");
}

TEST_F(SessionFolders, ListingsOfTheFixtureSession) {
  make_run();
  auto selectable = call("list_local_session_files", {{"sourceTitle", "Run"}});
  ASSERT_TRUE(selectable.ok) << selectable.error_text();
  EXPECT_EQ(selectable.value.dump(),
            R"([{"file_id":"out/plot.png","original_filename":"plot.png","relative_path":"out/plot.png","file_size":7},)"
            R"({"file_id":"subagent_x.json","original_filename":"subagent_x.json","relative_path":"subagent_x.json","file_size":2}])");
  // This listing filters nothing, so all four files of the sample session come back, sorted by
  // path.
  auto all = call("list_all_local_session_files", {{"sourceTitle", "Run"}});
  EXPECT_EQ(field(all, "relative_path"),
            (std::vector<std::string>{"contexts/c1.md", "note.ipynb", "out/plot.png", "subagent_x.json"}));

  auto root = call("list_session_file_tree", {{"sourceTitle", "Run"}});
  ASSERT_TRUE(root.ok) << root.error_text();
  // The tree hides contexts and subagent_x.json at the top level but shows the notebook, which the
  // selectable listing leaves out. The folder comes before the file.
  EXPECT_EQ(field(root, "name", "items"), (std::vector<std::string>{"out", "note.ipynb"}));
  auto folder = root.value.at("items").at(0);
  auto file = root.value.at("items").at(1);
  // The modification time changes from run to run, so it is removed from these copies before the
  // exact text is compared.
  folder.erase("last_modified");
  file.erase("last_modified");
  EXPECT_EQ(folder.dump(),
            R"({"name":"out","path":"/home/user/user_data/Alpha/History/Run/out","type":"directory","size":null,)"
            R"("children":null,"file_id":null,"folder_id":"out","mime_type":null,"relative_path":"out"})");
  EXPECT_EQ(file.dump(),
            R"({"name":"note.ipynb","path":"/home/user/user_data/Alpha/History/Run/note.ipynb","type":"file","size":2,)"
            R"("children":null,"file_id":"note.ipynb","folder_id":null,"mime_type":"application/x-ipynb+json",)"
            R"("relative_path":"note.ipynb"})");
  EXPECT_EQ(root.value.at("root_path"), "/home/user/user_data/Alpha/History/Run");
  // A null parent marks the session folder itself. One level down the parent is "", the id of the
  // session folder, so the two must not be treated as the same value.
  EXPECT_TRUE(root.value.at("parent_folder_id").is_null());
  EXPECT_EQ(root.value.at("current_folder_id"), "");
  EXPECT_EQ(root.value.at("current_folder_name"), "Run");

  // A trailing backslash is accepted and dropped: the answer reports the id "out" and a root path
  // without a closing separator. A leading one is refused, as a later test shows.
  auto out = call("list_session_file_tree", {{"sourceTitle", "Run"}, {"folderId", "out\\"}});
  EXPECT_EQ(field(out, "relative_path", "items"), std::vector<std::string>{"out/plot.png"});
  EXPECT_EQ(out.value.at("root_path"), "/home/user/user_data/Alpha/History/Run/out");
  EXPECT_EQ(out.value.at("parent_folder_id"), "");
  EXPECT_EQ(out.value.at("current_folder_id"), "out");
  EXPECT_EQ(out.value.at("current_folder_name"), "out");
  EXPECT_EQ(out.value.at("items").at(0).at("mime_type"), "image/png");

  // The contexts folder is missing from the top level of the tree, yet it can still be opened by
  // its id.
  auto contexts = call("list_session_file_tree", {{"sourceTitle", "Run"}, {"folderId", "contexts"}});
  EXPECT_EQ(field(contexts, "name", "items"), std::vector<std::string>{"c1.md"});
}

TEST_F(SessionFolders, AbsentSessionsAndTargetsGiveEmptyAnswers) {
  make_run();
  for (const char* name : {"list_local_session_files", "list_all_local_session_files"}) {
    auto a = call(name, {{"sourceTitle", "Nope"}});
    ASSERT_TRUE(a.ok) << a.error_text();
    EXPECT_EQ(a.value, json::array());
  }
  // A session without a folder still gets its root path and name, so a page can show an empty
  // session without handling an error.
  auto tree = call("list_session_file_tree", {{"sourceTitle", "Nope"}});
  EXPECT_EQ(tree.value.dump(), R"({"items":[],"root_path":"/home/user/user_data/Alpha/History/Nope",)"
                               R"("parent_folder_id":null,"current_folder_id":"","current_folder_name":"Nope"})");
  // A file, a missing name and a path below a missing folder are well-formed ids that lead to no
  // folder. They give an empty level, not an error.
  for (const char* id : {"out/plot.png", "missing", "a/b"}) {
    auto a = call("list_session_file_tree", {{"sourceTitle", "Run"}, {"folderId", id}});
    ASSERT_TRUE(a.ok) << id;
    EXPECT_EQ(a.value.at("items"), json::array()) << id;
  }
  // These ids are refused by their form alone, before it matters whether anything is there:
  // "a/../b" would stay inside the session and is refused too, and "C:x" gets the same text
  // because of its colon.
  for (const char* id : {"../Other", "a/../b", "/abs", "\\abs", "C:x"}) {
    auto a = call("list_session_file_tree", {{"sourceTitle", "Run"}, {"folderId", id}});
    EXPECT_EQ(a.error_text(), "folder_id contains '..' or absolute path") << id;
  }
  // The requested page is echoed even past the end. With no matches there is still one page, so
  // page 3 has a previous page and no next one.
  auto none = call("search_local_session_files", {{"sourceTitle", "Nope"}, {"query", "x"}, {"page", 3}});
  EXPECT_EQ(none.value.dump(), R"({"items":[],"total":0,"page":3,"page_size":20,"total_pages":1,"has_next":false,)"
                               R"("has_previous":true})");
  auto grouped = call("list_local_session_files_by_type", {{"sourceTitle", "Nope"}});
  EXPECT_EQ(grouped.value.dump(), R"({"notebook":null,"plots":[],"documents":[],"tables":[],"code":[],"unsorted":[],"total":0})");
}

TEST_F(SessionFolders, TreeOrdersFoldersFirstThenNamesWithoutCase) {
  // The expected order is zz, a.csv, B.md, b.txt: the folder leads despite its name, and comparing
  // bytes would have put B.md before a.csv. conversation_1.TXT is absent because artifact names
  // are matched in any case.
  put(session("Run") / "b.txt");
  put(session("Run") / "B.md");
  put(session("Run") / "a.csv");
  put(session("Run") / "zz" / "x");
  put(session("Run") / "conversation_1.TXT");
  auto a = call("list_session_file_tree", {{"sourceTitle", "Run"}});
  EXPECT_EQ(field(a, "name", "items"), (std::vector<std::string>{"zz", "a.csv", "B.md", "b.txt"}));
}

// Links never lead a listing out of the project: not at `History`, not as a session folder, not inside one.
// A link cycle inside a session folder does not make the walk go round.
TEST_F(SessionFolders, LinksDoNotLeadListingsOutOfTheProjectAndCyclesEnd) {
  put(outside() / "secret.txt", "secret");
  put(session("Run") / "a.txt", "a");
  stdfs::create_directory_symlink(outside(), session("Run") / "ext");
  stdfs::create_symlink(outside() / "secret.txt", session("Run") / "secret-link.txt");
  // The target is resolved from the link's own folder, so it leads to `History`, which contains
  // Run again. A walk that followed it would go on through Run/loop/Run/loop.
  stdfs::create_directory_symlink("..", session("Run") / "loop");
  stdfs::create_directory_symlink(outside(), alpha() / "History" / "Evil");
  for (const char* name : {"list_all_local_session_files"}) {
    auto a = call(name, {{"sourceTitle", "Run"}});
    EXPECT_EQ(field(a, "relative_path"), std::vector<std::string>{"a.txt"});
    // A session folder that is itself a link out of the project answers like an absent session,
    // with success and an empty list.
    auto evil = call(name, {{"sourceTitle", "Evil"}});
    ASSERT_TRUE(evil.ok) << evil.error_text();
    EXPECT_EQ(evil.value, json::array());
  }
  auto ext = call("list_session_file_tree", {{"sourceTitle", "Run"}, {"folderId", "ext"}});
  EXPECT_EQ(ext.value.at("items"), json::array());
  auto root = call("list_session_file_tree", {{"sourceTitle", "Run"}});
  // Links are listed by name; the one inside the project that leads to a folder is a folder, the others files.
  std::map<std::string, std::string> kinds;
  for (const auto& item : root.value.at("items")) kinds[item.at("name")] = item.at("type");
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {"a.txt", "file"}, {"ext", "file"}, {"loop", "directory"}, {"secret-link.txt", "file"}}));
  // The empty query matches every file name, so a total of 0 shows that nothing behind the link
  // was reached, not that nothing matched.
  auto found = call("search_local_session_files", {{"sourceTitle", "Evil"}, {"query", ""}});
  EXPECT_EQ(found.value.at("total"), 0);

  // `History` itself a link that leads out: nothing outside is listed, and deleting a "session" there refuses.
  stdfs::remove_all(alpha() / "History");
  // Docs really exists on the far side of the link. Without it, an empty listing would look the
  // same as one for an absent session and prove nothing.
  put(outside() / "Docs" / "cv.pdf", "cv");
  stdfs::create_directory_symlink(outside(), alpha() / "History");
  EXPECT_EQ(call("list_all_local_session_files", {{"sourceTitle", "Docs"}}).value, json::array());
  // Listings treat the outward link as an absent session, but commands that change the disk report
  // an error, so the caller is not told that there was nothing to do.
  auto del = call("delete_local_session_folder", {{"sourceTitle", "Docs"}});
  EXPECT_EQ(del.error_text(), "Path is outside the project folder: C:\\Work\\Alpha\\History\\Docs");
  auto ren = call("rename_local_session_folder", {{"oldTitle", "Docs"}, {"newTitle", "Gone"}});
  EXPECT_EQ(ren.error_text(), "Path is outside the project folder: C:\\Work\\Alpha\\History\\Docs");
  auto copy = call("copy_local_session_folder",
                   {{"sourceTitle", "Docs"}, {"destTitle", "New"}, {"selectedRelativePaths", {"cv.pdf"}}});
  EXPECT_EQ(copy.error_text(),
            "Failed to create destination folder C:\\Work\\Alpha\\History\\New: leads outside the project folder");
  // The error texts alone do not show that nothing happened, so the far side is checked as well:
  // the file is intact and neither the copy nor the rename has made a folder there.
  EXPECT_EQ(read(outside() / "Docs" / "cv.pdf"), "cv");
  EXPECT_FALSE(stdfs::exists(outside() / "New"));
  EXPECT_FALSE(stdfs::exists(outside() / "Gone"));
}

TEST_F(SessionFolders, CopyCarriesNotebookAndContextsAndCountsWhatItCouldNotCopy) {
  make_run();
  put(session("Run") / "data.csv", "1,2");
  put(session("Dest") / "data.csv", "old");
  put(session("Dest") / "mine.txt", "mine");
  // Of the eleven entries the second data.csv is not counted again, and "", "../x", "a:b", "/abs"
  // and "\abs" are dropped without counting as skipped. That leaves five, of which three are
  // copied and two skipped; contexts/c1.md is carried along unasked and makes four copied. The
  // notebook is selected here and still counts once.
  auto a = call("copy_local_session_folder",
                {{"sourceTitle", "Run"},
                 {"destTitle", "Dest"},
                 {"selectedRelativePaths",
                  {"data.csv", "data.csv", "note.ipynb", "out", "missing.txt", "", "../x", "a:b", "/abs", "\\abs",
                   "out\\plot.png"}}});
  ASSERT_TRUE(a.ok) << a.error_text();
  // Copied: contexts/c1.md, data.csv, note.ipynb, out\plot.png; skipped: out (a folder), missing.txt.
  EXPECT_EQ(a.value.dump(), R"({"copied":4,"skipped":2,"dest_virtual_path":"/home/user/user_data/Alpha/History/Dest"})");
  // Copying merges into an existing destination: a file of the same name is replaced, and files
  // the source does not have are kept.
  EXPECT_EQ(read(session("Dest") / "data.csv"), "1,2");
  EXPECT_EQ(read(session("Dest") / "mine.txt"), "mine");
  EXPECT_EQ(read(session("Dest") / "contexts" / "c1.md"), "ctx");
  // The backslash in the selected path acts as a separator, so the plot lands in a sub-folder,
  // although selecting the folder "out" itself copies nothing.
  EXPECT_EQ(read(session("Dest") / "out" / "plot.png"), "PNGDATA");

  // An absent source is no error: each selected file counts as skipped, and the destination folder
  // is created all the same.
  auto empty = call("copy_local_session_folder",
                    {{"sourceTitle", "Nope"}, {"destTitle", "Fresh"}, {"selectedRelativePaths", {"a.txt", "b.txt"}}});
  EXPECT_EQ(empty.value.at("copied"), 0);
  EXPECT_EQ(empty.value.at("skipped"), 2);
  EXPECT_TRUE(stdfs::is_directory(session("Fresh")));
}

// A selected path may pass through links in either folder; none of them reads or writes outside the project.
TEST_F(SessionFolders, CopyNeverReadsOrWritesOutsideTheProject) {
  put(outside() / "secret.txt", "secret");
  put(session("Run") / "ok.txt", "ok");
  stdfs::create_directory_symlink(outside(), session("Run") / "ext");
  stdfs::create_symlink(outside() / "secret.txt", session("Run") / "leak.txt");
  // This file makes the destination folder exist, which creating a link inside it requires.
  put(session("Dest") / "keep");
  stdfs::create_directory_symlink(outside(), session("Dest") / "sub");
  // The source side is an ordinary folder with the same name as the link in the destination, so
  // this file can be read and only the write would leave the project.
  put(session("Run") / "sub" / "planted.txt", "planted");
  const auto outside_before = snapshot(outside());
  auto a = call("copy_local_session_folder", {{"sourceTitle", "Run"},
                                              {"destTitle", "Dest"},
                                              {"selectedRelativePaths", {"ok.txt", "ext/secret.txt", "leak.txt", "sub/planted.txt"}}});
  ASSERT_TRUE(a.ok) << a.error_text();
  // The three refused entries cover a linked folder in the source, a linked file in the source and
  // a linked folder in the destination. Each is counted as skipped and the remaining file is still
  // copied.
  EXPECT_EQ(a.value.at("copied"), 1);
  EXPECT_EQ(a.value.at("skipped"), 3);
  EXPECT_EQ(snapshot(outside()), outside_before);
  EXPECT_FALSE(stdfs::exists(session("Dest") / "leak.txt"));
  EXPECT_EQ(read(session("Dest") / "ok.txt"), "ok");
}

TEST_F(SessionFolders, DeleteIsRepeatableAndRemovesLinksNotWhatTheyPointAt) {
  make_run();
  put(outside() / "keep" / "k.txt", "k");
  stdfs::create_directory_symlink(outside() / "keep", session("Run") / "ext");
  auto first = call("delete_local_session_folder", {{"sourceTitle", "Run"}});
  ASSERT_TRUE(first.ok) << first.error_text();
  EXPECT_EQ(first.value.dump(), R"({"deleted":1,"source_virtual_path":"/home/user/user_data/Alpha/History/Run"})");
  // symlink_status looks at the entry itself. A plain exists would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(session("Run"))));
  // Deleting an absent session succeeds with a count of 0, so a caller can repeat the call.
  EXPECT_EQ(call("delete_local_session_folder", {{"sourceTitle", "Run"}}).value.at("deleted"), 0);
  EXPECT_EQ(read(outside() / "keep" / "k.txt"), "k");

  // A session that is a link to a folder inside the project: the link goes, the folder stays.
  put(alpha() / "Data" / "d.txt", "d");
  stdfs::create_directory_symlink(alpha() / "Data", session("Linked"));
  EXPECT_EQ(call("delete_local_session_folder", {{"sourceTitle", "Linked"}}).value.at("deleted"), 1);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(session("Linked"))));
  EXPECT_EQ(read(alpha() / "Data" / "d.txt"), "d");

  // An ordinary file in the place of a session folder is refused and kept, unlike a link, which is
  // removed.
  put(session("File"), "not a folder");
  EXPECT_EQ(call("delete_local_session_folder", {{"sourceTitle", "File"}}).error_text(),
            "Refusing to delete C:\\Work\\Alpha\\History\\File: not a directory");
  EXPECT_TRUE(stdfs::exists(session("File")));
}

TEST_F(SessionFolders, RenameMovesOnceAndNeverOverAnotherSession) {
  make_run();
  put(session("Taken") / "t.txt", "t");
  // Same title: no disk access at all, so not even a missing project folder matters.
  project_->set("C:\\Work\\Missing", "Alpha");
  EXPECT_EQ(call("rename_local_session_folder", {{"oldTitle", "Run"}, {"newTitle", "Run"}}).value.at("renamed"), 0);
  // The real project has to be set again, because the renames below do reach the disk.
  project_->set("C:\\Work\\Alpha", "Alpha");
  // A missing source answers with a count of 0, as delete does, while an existing destination is
  // an error.
  EXPECT_EQ(call("rename_local_session_folder", {{"oldTitle", "Nope"}, {"newTitle", "X"}}).value.at("renamed"), 0);
  EXPECT_EQ(call("rename_local_session_folder", {{"oldTitle", "Run"}, {"newTitle", "Taken"}}).error_text(),
            "destination already exists");
  // This rename also shows that the refused one before it left Run in place.
  auto a = call("rename_local_session_folder", {{"oldTitle", "Run"}, {"newTitle", "Run 2"}});
  ASSERT_TRUE(a.ok) << a.error_text();
  EXPECT_EQ(a.value.dump(), R"({"renamed":1,"source_virtual_path":"/home/user/user_data/Alpha/History/Run",)"
                            R"("dest_virtual_path":"/home/user/user_data/Alpha/History/Run 2"})");
  EXPECT_EQ(read(session("Run 2") / "out" / "plot.png"), "PNGDATA");
  EXPECT_FALSE(stdfs::exists(session("Run")));
  EXPECT_EQ(read(session("Taken") / "t.txt"), "t");
}

TEST(SessionFileTypes, ExtensionsMimeTypesAndCategories) {
  // The extension is what follows the last dot, so archive.tar.gz gives "gz". "trailing." has an
  // empty extension, while a name without a dot, one with only a leading dot or one that is not
  // valid text has none. MIME type and category come from separate rules: "rmd" has a category but
  // no MIME type, and "txt" the reverse.
  struct Case {
    const char* name;
    std::optional<std::string> ext, mime;
    FileCategory category;
  } cases[] = {
      {"Data.CSV", "csv", "text/csv", FileCategory::Tables},
      {"archive.tar.gz", "gz", "application/gzip", FileCategory::Unsorted},
      {"Makefile", std::nullopt, std::nullopt, FileCategory::Unsorted},
      {"trailing.", "", std::nullopt, FileCategory::Unsorted},
      {".bashrc", std::nullopt, std::nullopt, FileCategory::Unsorted},
      {"report.Rmd", "rmd", std::nullopt, FileCategory::Documents},
      {"data.TSV", "tsv", std::nullopt, FileCategory::Tables},
      {"structure.pdbqt", "pdbqt", std::nullopt, FileCategory::Plots},
      {"notes.txt", "txt", "text/plain", FileCategory::Unsorted},
      {"analysis.ipynb", "ipynb", "application/x-ipynb+json", FileCategory::Code},
      {"page.HTM", "htm", "text/html", FileCategory::Unsorted},
      {"ÜBER.PY", "py", "text/x-python", FileCategory::Code},
      {"bad\xFF.txt", std::nullopt, std::nullopt, FileCategory::Unsorted},
  };
  for (const auto& c : cases) {
    auto ext = lowercase_extension(c.name);
    EXPECT_EQ(ext, c.ext) << c.name;
    // The MIME lookup needs an actual extension, so a missing one is handled here; the category
    // lookup accepts a missing one and answers Unsorted.
    EXPECT_EQ(ext ? mime_type_for_extension(*ext) : std::nullopt, c.mime) << c.name;
    EXPECT_EQ(category_of_extension(ext), c.category) << c.name;
  }
  EXPECT_TRUE(is_hidden_artifact("SUBAGENT_log.json"));
  EXPECT_TRUE(is_hidden_artifact("Conversation_7.TXT"));
  // The conversation_ prefix counts only together with .txt, while subagent_ is enough by itself.
  EXPECT_FALSE(is_hidden_artifact("conversation_7.md"));
  EXPECT_TRUE(is_excluded_from_selection("contexts/a/b"));
  // Unlike the artifact rule, this one minds case, and it compares the path from the session
  // folder down, so a note.ipynb in a sub-folder remains selectable.
  EXPECT_FALSE(is_excluded_from_selection("Contexts/a"));
  EXPECT_FALSE(is_excluded_from_selection("out/note.ipynb"));
}

TEST(SessionFilePages, WindowsOfTheMatches) {
  // A missing page or size means 1 and 20; 0 is raised to 1 and a size above 500 is lowered to
  // 500. Page 3 of 45 matches at 20 each covers 40 up to but not including 45. A page past the end
  // keeps its number but gets the empty window 0 to 0. In the last row the start, 4294967294 times
  // 500, does not fit in 32 bits and the window must still be empty.
  struct Case {
    std::uint64_t total;
    std::optional<std::uint32_t> page, size;
    std::uint32_t want_page, want_size, want_pages;
    std::size_t begin, end;
  } cases[] = {
      {45, std::nullopt, std::nullopt, 1, 20, 3, 0, 20},
      {45, 2, 20, 2, 20, 3, 20, 40},
      {45, 3, 20, 3, 20, 3, 40, 45},
      {45, 4, 20, 4, 20, 3, 0, 0},
      {45, 0, 0, 1, 1, 45, 0, 1},
      {45, 1, 1000, 1, 500, 1, 0, 45},
      {0, 2, std::nullopt, 2, 20, 1, 0, 0},
      {45, 4294967295u, 500, 4294967295u, 500, 1, 0, 0},
  };
  for (const auto& c : cases) {
    auto w = page_window(c.total, c.page, c.size);
    EXPECT_EQ(w.page, c.want_page);
    EXPECT_EQ(w.page_size, c.want_size);
    EXPECT_EQ(w.total_pages, c.want_pages);
    EXPECT_EQ(w.begin, c.begin);
    EXPECT_EQ(w.end, c.end);
  }
}

TEST_F(SessionFolders, SearchMatchesOwnNamesOnlyAndLeavesOutReservedFiles) {
  make_run();
  put(session("Run") / "MyPlot.csv");
  put(session("Run") / "plots" / "data.csv");
  put(session("Run") / "a" / "b" / "plot.txt");
  put(session("Run") / "sub" / "note.ipynb");
  // The query is trimmed and matched without regard to case against the file's own name, so
  // plots/data.csv is not found through its folder. Results are ordered by bytes, which puts
  // MyPlot.csv before a/b/plot.txt, unlike the tree.
  auto a = call("search_local_session_files", {{"sourceTitle", "Run"}, {"query", " Plot "}});
  ASSERT_TRUE(a.ok) << a.error_text();
  EXPECT_EQ(field(a, "relative_path", "items"),
            (std::vector<std::string>{"MyPlot.csv", "a/b/plot.txt", "out/plot.png"}));
  auto rec = a.value.at("items").at(1);
  EXPECT_EQ(rec.dump(), R"({"file_id":"a/b/plot.txt","original_filename":"plot.txt",)"
                        R"("file_path":"/home/user/user_data/Alpha/History/Run/a/b/plot.txt","relative_path":"a/b/plot.txt",)"
                        R"("file_size":1,"file_type":"txt","mime_type":"text/plain","status":"available","folder_id":"a/b"})");
  // The five files in order are MyPlot.csv, a/b/plot.txt, out/plot.png, plots/data.csv and
  // sub/note.ipynb. Page 2 of size 2 takes the third and fourth, and the nested notebook is left
  // for page 3, because only the one at the top of the session is reserved.
  auto all = call("search_local_session_files", {{"sourceTitle", "Run"}, {"query", ""}, {"pageSize", 2}, {"page", 2}});
  EXPECT_EQ(all.value.at("total"), 5);  // not note.ipynb, contexts/..., subagent_x.json
  EXPECT_EQ(all.value.at("total_pages"), 3);
  EXPECT_EQ(field(all, "relative_path", "items"), (std::vector<std::string>{"out/plot.png", "plots/data.csv"}));
  EXPECT_TRUE(all.value.at("has_next"));
  EXPECT_TRUE(all.value.at("has_previous"));
}

TEST_F(SessionFolders, GroupingPlacesEveryFileOnceByItsExtension) {
  put(session("Run") / "NOTE.IPYNB");
  put(session("Run") / "sub" / "note.ipynb");
  put(session("Run") / "analysis.ipynb");
  put(session("Run") / "report.Rmd");
  put(session("Run") / "data.TSV");
  put(session("Run") / "b.png");
  put(session("Run") / "A.svg");
  put(session("Run") / "Makefile");
  put(session("Run") / "contexts" / "c.md");
  put(session("Run") / "subagent_1.json");
  auto a = call("list_local_session_files_by_type", {{"sourceTitle", "Run"}});
  ASSERT_TRUE(a.ok) << a.error_text();
  // The notebook slot goes to the note.ipynb at the top of the session, matched in any case, and
  // that file is not repeated under code. The one in the sub-folder is listed as code like any
  // other notebook.
  EXPECT_EQ(a.value.at("notebook").at("relative_path"), "NOTE.IPYNB");
  EXPECT_EQ(field(a, "relative_path", "plots"), (std::vector<std::string>{"A.svg", "b.png"}));
  EXPECT_EQ(field(a, "relative_path", "documents"), std::vector<std::string>{"report.Rmd"});
  EXPECT_EQ(field(a, "relative_path", "tables"), std::vector<std::string>{"data.TSV"});
  EXPECT_EQ(field(a, "relative_path", "code"), (std::vector<std::string>{"analysis.ipynb", "sub/note.ipynb"}));
  EXPECT_EQ(field(a, "relative_path", "unsorted"), std::vector<std::string>{"Makefile"});
  EXPECT_TRUE(a.value.at("unsorted").at(0).at("file_type").is_null());
  EXPECT_EQ(a.value.at("unsorted").at(0).at("folder_id"), "");
  // Ten files were put down; contexts/c.md and subagent_1.json are left out. The remaining 8 are 1
  // notebook, 2 plots, 1 document, 1 table, 2 code files and 1 unsorted, so the notebook is part
  // of the total.
  EXPECT_EQ(a.value.at("total"), 8);
  // The keys are gathered by iterating, because looking them up by name would not show a change in
  // their order.
  auto keys = std::vector<std::string>{};
  for (auto it = a.value.begin(); it != a.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"notebook", "plots", "documents", "tables", "code", "unsorted", "total"}));
}

}  // namespace
}  // namespace varnex::desktop::commands
