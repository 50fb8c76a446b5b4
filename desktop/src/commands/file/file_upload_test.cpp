/*
 * Checks the import's naming, size, reason and cloud rules as plain functions, and then the two
 * commands against real folders. The fixture maps drives C: and D: to folders on different
 * volumes, so the choice of source drive decides between hard link and copy. Tests first hand
 * files to a window through `drop` or a scripted dialog answer, then call the command and look at
 * the answer, the files on disk, the events and the log. The last test calls the clean-up directly
 * while another thread keeps swapping a folder with a link.
 */
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/file/file_upload.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/log_lines.h"
#include "common/testing/scoped_env.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/utils/testing/recording_webview.h"
#include "framework/chosen_paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace varnex::desktop::commands::file {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Use = framework::ChosenPaths::Use;
using testing_support::logged;

TEST(FileImportRules, NamesBucketsReasonsAndCloudFolders) {
  // Both "report.csv" and "report_1.csv" are taken, so the search must go on to "report_2.csv".
  // "free.txt" is absent and keeps its name.
  std::set<std::string> taken = {"report.csv", "report_1.csv", "README", "archive.tar.gz", ".bashrc", "name.", "x"};
  auto is_taken = [&](const std::string& n) { return taken.count(n) > 0; };
  struct NameCase {
    const char* name;
    const char* chosen;
  } names[] = {
      {"report.csv", "report_2.csv"},        {"README", "README_1"},     {"archive.tar.gz", "archive.tar_1.gz"},
      {".bashrc", ".bashrc_1"},              {"name.", "name_1"},         {"free.txt", "free.txt"},
  };
  for (const auto& c : names) EXPECT_EQ(free_name(c.name, is_taken), c.chosen) << c.name;

  // The sizes sit on the limits and one byte above the first and the last, which shows that a
  // limit belongs to the lower bucket.
  struct BucketCase {
    std::uint64_t size;
    const char* bucket;
  } buckets[] = {{0, "lt_512kb"},          {524288, "lt_512kb"},       {524289, "lt_10mb"},
                 {10485760, "lt_10mb"},    {104857600, "lt_100mb"},    {1073741824, "lt_1gb"},
                 {1073741825, "gt_1gb"}};
  for (const auto& c : buckets) EXPECT_EQ(size_bucket(c.size), c.bucket) << c.size;

  EXPECT_EQ(link_fallback_reason(EXDEV), "cross_device");
  EXPECT_EQ(link_fallback_reason(EPERM), "permission_denied");
  EXPECT_EQ(link_fallback_reason(EACCES), "permission_denied");
  EXPECT_EQ(link_fallback_reason(ENOTSUP), "unsupported");
  EXPECT_EQ(link_fallback_reason(ENOENT), "other");

  // Covers both separators, other letter case and near misses: a longer folder name, a file named
  // after a client, and a /run/user path without gvfs.
  struct CloudCase {
    const char* path;
    std::optional<std::string> provider;
  } clouds[] = {
      {"C:\\Users\\ana\\OneDrive\\data.csv", "OneDrive"},
      {"C:\\Users\\ana\\OneDrive - Contoso\\data.csv", std::nullopt},  // the folder's name goes on
      {"/Users/ana/Library/CloudStorage/GoogleDrive-ana@x.org/a.txt", "Google Drive"},  // before row 5
      {"/Users/ana/Library/CloudStorage/Box-Box/a.txt", "Cloud Storage"},
      {"/Users/ana/Library/Mobile Documents/com~apple~CloudDocs/a", "iCloud Drive"},
      {"D:\\Google Drive\\x", "Google Drive"},
      {"/home/ana/DROPBOX/x", "Dropbox"},
      {"C:\\iCloudDrive\\x", "iCloud Drive"},
      {"/run/user/1000/gvfs/google-drive:host=x/a", "Cloud Storage (GVFS)"},
      {"/run/user/1000/doc/a", std::nullopt},
      {"C:\\Users\\ana\\Documents\\dropbox.txt", std::nullopt},
  };
  for (const auto& c : clouds) EXPECT_EQ(detect_cloud_storage_provider(c.path), c.provider) << c.path;
}

// Drive C: is a temporary folder with the project C:\Work\Demo (name Demo) and the user's files in C:\Users\ana;
// drive D: is a folder on another volume (tmpfs). The dialog's answers are scripted; what a window was handed is
// the framework's own record.
class FileImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the folders of tests running at the same time apart.
    const std::string tag = std::to_string(::getpid()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    drive_c_ = stdfs::temp_directory_path() / ("varnex-import-c-" + tag);
    // A hard link cannot cross file systems, so files from here force the copy. This relies on the
    // temporary folder not being on the same tmpfs.
    drive_d_ = stdfs::path("/dev/shm") / ("varnex-import-d-" + tag);
    for (const auto& d : {drive_c_, drive_d_}) {
      // Clears what an aborted run with the same process id may have left.
      stdfs::remove_all(d);
      stdfs::create_directories(d);
    }
    stdfs::create_directories(drive_c_ / "Work" / "Demo");
    stdfs::create_directories(drive_c_ / "Users" / "ana");
    // These variables tell the path conversion which host folder stands for each drive letter, so
    // they must be set before a command runs.
    env_.emplace_back("VARNEX_DRIVE_C", drive_c_.string());
    env_.emplace_back("VARNEX_DRIVE_D", drive_d_.string());
    project_ = std::make_shared<CurrentProjectInfo>();
    project_->set("C:\\Work\\Demo", "Demo");
    rec_.app.state().manage(project_);
    rec_.app.state().manage(chosen_);
    auto picker = std::make_shared<FilePicker>();
    // Takes one scripted answer per call and notes the window that asked. An empty queue means the
    // user cancelled, as does a queued nullopt.
    picker->pick_files = [this](const std::string& window) -> std::optional<std::vector<std::string>> {
      picked_for_.push_back(window);
      if (picker_answers_.empty()) return std::nullopt;
      auto answer = picker_answers_.front();
      picker_answers_.pop_front();
      // The chosen files are recorded for the window, so a later call may name them without a new
      // dialog.
      if (answer) chosen_->record(window, Use::Read, *answer);
      return answer;
    };
    rec_.app.state().manage(picker);
  }
  void TearDown() override {
    stdfs::remove_all(drive_c_);
    stdfs::remove_all(drive_d_);
  }

  stdfs::path write(const stdfs::path& path, const std::string& content) {
    stdfs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the content is in the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string read(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The user drops files onto the window.
  void drop(const std::vector<stdfs::path>& files, const std::string& window = "main") {
    std::vector<std::string> uris;
    // Drops are recorded as file URIs, while the dialog records plain paths; the tests rely on the
    // record treating both as the same file.
    for (const auto& f : files) uris.push_back("file://" + f.string());
    chosen_->record(window, Use::Read, uris);
  }

  Answer call(const std::string& name, json arguments, const std::string& window = "main") {
    return commands::testing::call_command(rec_.app, name, std::move(arguments), window);
  }
  Answer pick(json paths, std::optional<std::string> dest = std::nullopt, const std::string& window = "main") {
    json args{{"filePaths", std::move(paths)}};
    // The argument is left out, not sent as null, when no folder is given, which is how the
    // default folder gets tested.
    if (dest) args["destFolder"] = *dest;
    return call("pick_files_for_upload", std::move(args), window);
  }

  stdfs::path drive_c_, drive_d_;
  // A deque builds its entries in place and does not move earlier ones as it grows, so the scoped
  // settings stay where they were made.
  std::deque<testing_support::ScopedEnv> env_;
  utils::testing::RecordingApp rec_;
  std::shared_ptr<CurrentProjectInfo> project_;
  std::shared_ptr<framework::ChosenPaths> chosen_ = std::make_shared<framework::ChosenPaths>();
  std::deque<std::optional<std::vector<std::string>>> picker_answers_;
  std::vector<std::string> picked_for_;
};

// The same file is imported twice, once under each form of its path. Both calls must succeed, the
// second under a new name.
TEST_F(FileImport, ADroppedFileOnTheProjectVolumeIsHardLinkedUnderAFreeName) {
  auto source = write(drive_c_ / "Users" / "ana" / "report.csv", "a,b\n1,2\n");
  drop({source});
  log::ScopedCapture logs;
  auto first = pick(json::array({source.string()}));
  ASSERT_TRUE(first.ok) << first.error_text();
  // A dropped file named in Windows form is the same file.
  auto second = pick(json::array({"C:\\Users\\ana\\report.csv"}));
  ASSERT_TRUE(second.ok) << second.error_text();

  // Comparing the dumped text also checks the order of the fields, which comparing JSON values
  // would not. The size 8 is two lines of "a,b" form with their line ends.
  EXPECT_EQ(first.value.dump(),
            nlohmann::ordered_json::array({{{"original_path", source.string()},
                          {"linked_path", "/home/user/user_data/Demo/Project Files/report.csv"},
                          {"filename", "report.csv"},
                          {"size", 8},
                          {"method", "hard_link"}}})
                .dump());
  // The suffix shows only in the workspace path; `filename` stays the source's own name.
  EXPECT_EQ(second.value[0]["linked_path"], "/home/user/user_data/Demo/Project Files/report_1.csv");
  EXPECT_EQ(second.value[0]["filename"], "report.csv");
  const auto folder = drive_c_ / "Work" / "Demo" / "Project Files";
  struct stat a, b, s;
  ASSERT_EQ(::stat(source.c_str(), &s), 0);
  ASSERT_EQ(::stat((folder / "report.csv").c_str(), &a), 0);
  ASSERT_EQ(::stat((folder / "report_1.csv").c_str(), &b), 0);
  // Equal inode numbers on one volume mean one file with several names, so no bytes were copied.
  EXPECT_EQ(a.st_ino, s.st_ino);
  EXPECT_EQ(b.st_ino, s.st_ino);
  // Progress belongs to the copy, so a hard link sends none.
  EXPECT_EQ(rec_.webview->count("file-copy-progress"), 0u);
  EXPECT_TRUE(logged(logs.sink(), {"[event] file_upload result=ok duration_ms=", " method=hard_link size_bucket=lt_512kb"}));
}

TEST_F(FileImport, ACopyAcrossVolumesReportsProgressAndEndsWithIdenticalBytes) {
  std::string mib(1 << 20, '\0');
  // `i * 131` alone repeats every 256 bytes and would make the four chunks of the copy identical.
  // Adding `i / 7` makes them differ, so a chunk written twice or in the wrong order is noticed.
  for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  auto big = write(drive_d_ / "in" / "data.bin", mib);
  auto small = write(drive_d_ / "in" / "notes", "short");
  auto empty = write(drive_d_ / "in" / "empty.txt", "");
  drop({big, small, empty});
  log::ScopedCapture logs;
  // One source is named in Windows form, so the batch mixes both kinds of path.
  auto a = pick(json::array({big.string(), "D:\\in\\notes", empty.string()}));
  ASSERT_TRUE(a.ok) << a.error_text();
  ASSERT_EQ(a.value.size(), 3u);
  for (const auto& link : a.value) EXPECT_EQ(link["method"], "copy") << link.dump();

  const auto folder = drive_c_ / "Work" / "Demo" / "Project Files";
  EXPECT_EQ(read(folder / "data.bin"), mib);
  EXPECT_EQ(read(folder / "notes"), "short");
  EXPECT_EQ(read(folder / "empty.txt"), "");
  // No temporary file is left beside them.
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) names.insert(e.path().filename().string());
  // Comparing the whole set would also reveal leftovers such as "data.bin.tmp" or "notes..tmp".
  EXPECT_EQ(names, (std::set<std::string>{"data.bin", "notes", "empty.txt"}));

  std::vector<std::string> events;
  for (const auto& p : rec_.webview->payloads_of("file-copy-progress"))
    events.push_back(p["filename"].get<std::string>() + ":" + std::to_string(p["copied_bytes"].get<std::uint64_t>()) +
                     "/" + std::to_string(p["total_bytes"].get<std::uint64_t>()) + "@" +
                     std::to_string(p["percentage"].get<unsigned>()));
  // 1048576 bytes are four buffers of 262144, hence steps of 25 percent. "notes" fits one read and
  // reaches 100 in the loop and again at the end, while the empty file has only the closing event.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "data.bin:262144/1048576@25", "data.bin:524288/1048576@50", "data.bin:786432/1048576@75",
                        "data.bin:1048576/1048576@100", "data.bin:1048576/1048576@100",  // the last is the final one
                        "notes:5/5@100", "notes:5/5@100", "empty.txt:0/0@100"}));
  // The reason appears twice because it is sent both as an attribute and as the warning's own
  // reason. The log writes a warning as result=fail although the import goes on.
  EXPECT_TRUE(logs.sink().contains("[event] file_copy_fallback result=fail reason=cross_device reason=cross_device"));
  EXPECT_TRUE(logged(logs.sink(), {"[event] file_upload result=ok duration_ms=", " method=copy size_bucket=lt_10mb"}));
  EXPECT_TRUE(logs.sink().contains("Copied data.bin (1048576 bytes) to C:\\Work\\Demo\\Project Files\\data.bin"));
}

TEST_F(FileImport, APathTheUserNeverChoseIsRefusedAndNothingIsImported) {
  auto secret = write(drive_c_ / "Users" / "ana" / ".ssh" / "id_ed25519", "PRIVATE KEY");
  auto dropped = write(drive_c_ / "Users" / "ana" / "dropped.txt", "ok");
  auto saved = write(drive_c_ / "Users" / "ana" / "saved.txt", "ok");
  drop({dropped});
  // The record is kept per window: this drop gives "main" no right to the file.
  drop({secret}, "other-window");
  chosen_->record("main", Use::Write, {saved.string()});
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {secret.string(), "never handed to this window"},
      {"C:\\Users\\ana\\.ssh\\id_ed25519", "the same in Windows form"},
      {saved.string(), "chosen as a save target, not for reading"},
      {(drive_c_ / "Users" / "ana" / "dropped.txt" / ".." / ".ssh" / "id_ed25519").string(), "climbs out of a drop"},
      {"dropped.txt", "relative"},
      {"\\\\server\\share\\x", "another machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // One refused path refuses the whole batch, also beside a file the user did drop.
    auto a = pick(json::array({dropped.string(), c.path}));
    // The error names the refused path and not the dropped file beside it, which shows that the
    // dropped one passed its check.
    EXPECT_EQ(a.error_text(), not_chosen_by_user(c.path));
  }
  // Even the upload folder is missing, because the check of all paths comes before the first
  // change on disk.
  EXPECT_FALSE(stdfs::exists(drive_c_ / "Work" / "Demo" / "Project Files"));
  // The same file the other window was handed goes in there.
  auto other = pick(json::array({secret.string()}), std::nullopt, "other-window");
  EXPECT_TRUE(other.ok) << other.error_text();
}

TEST_F(FileImport, TheDialogAsksWhenThePageNamesNoFile) {
  auto source = write(drive_d_ / "picked.txt", "picked");
  // Cancelled: nothing is made, nothing is sent.
  auto cancelled = pick(json::array());
  ASSERT_TRUE(cancelled.ok) << cancelled.error_text();
  EXPECT_EQ(cancelled.value, json::array());
  EXPECT_FALSE(stdfs::exists(drive_c_ / "Work" / "Demo" / "Project Files"));

  picker_answers_.push_back(std::vector<std::string>{source.string()});
  auto a = pick(json::array(), std::nullopt, "second");
  ASSERT_TRUE(a.ok) << a.error_text();
  EXPECT_EQ(a.value[0]["linked_path"], "/home/user/user_data/Demo/Project Files/picked.txt");
  EXPECT_EQ(read(drive_c_ / "Work" / "Demo" / "Project Files" / "picked.txt"), "picked");
  // Each empty request asked the dialog once, under the label of the calling window.
  EXPECT_EQ(picked_for_, (std::vector<std::string>{"main", "second"}));
  // What the dialog answered counts as handed to that window afterwards.
  EXPECT_TRUE(pick(json::array({source.string()}), std::nullopt, "second").ok);

  // A picked file in a folder whose name is not valid text: imported, its original path sent empty.
  auto odd = write(drive_d_ / "caf\xe9" / "menu.txt", "menu");
  // The folder ends in a lone 0xE9 byte, which is not valid UTF-8, but "menu.txt" is. Only the
  // file's own name has to be valid, so the import goes through.
  picker_answers_.push_back(std::vector<std::string>{odd.string()});
  auto b = pick(json::array());
  ASSERT_TRUE(b.ok) << b.error_text();
  EXPECT_EQ(b.value[0]["original_path"], "");
  EXPECT_EQ(b.value[0]["filename"], "menu.txt");
}

TEST_F(FileImport, TheDestinationFolderStaysInsideTheProject) {
  auto source = write(drive_c_ / "Users" / "ana" / "x.csv", "x");
  drop({source});
  auto a = pick(json::array({source.string()}), std::string("/home/user/user_data/Demo/data/in///"));
  ASSERT_TRUE(a.ok) << a.error_text();
  // The trailing slashes are gone from the answer, and the missing folders "data" and "in" were
  // made on the way.
  EXPECT_EQ(a.value[0]["linked_path"], "/home/user/user_data/Demo/data/in/x.csv");
  EXPECT_TRUE(stdfs::exists(drive_c_ / "Work" / "Demo" / "data" / "in" / "x.csv"));

  // This path is refused from its text alone, before any folder is opened. The linked one below
  // looks fine as text and fails only when its folders are made, hence the longer message.
  EXPECT_EQ(pick(json::array({source.string()}), std::string("/home/user/user_data/Demo/../Other")).error_text(),
            "Path is outside the project folder: /home/user/user_data/Demo/../Other");
  // A link inside the project that leads out does not carry the import with it.
  stdfs::create_directories(drive_c_ / "Outside");
  stdfs::create_directory_symlink(drive_c_ / "Outside", drive_c_ / "Work" / "Demo" / "escape");
  auto escaped = pick(json::array({source.string()}), std::string("/home/user/user_data/Demo/escape/sub"));
  EXPECT_EQ(escaped.error_text(),
            "Failed to create upload directory: Path is outside the project folder: C:\\Work\\Demo\\escape\\sub");
  // An empty folder shows that neither the file nor the subfolder "sub" was made through the link.
  EXPECT_TRUE(stdfs::is_empty(drive_c_ / "Outside"));
}

TEST_F(FileImport, TheFirstFailureEndsTheBatchAndEarlierFilesStay) {
  std::vector<stdfs::path> files;
  for (const char* n : {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}) files.push_back(write(drive_d_ / n, n));
  drop(files);
  // Removed after the drop was recorded: the path still counts as chosen, so the batch starts and
  // fails only when the third file's size is read.
  stdfs::remove(files[2]);
  json paths = json::array();
  for (const auto& f : files) paths.push_back(f.string());
  auto a = pick(paths);
  EXPECT_TRUE(a.error_text().starts_with("Failed to read file metadata: ")) << a.error_text();
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(drive_c_ / "Work" / "Demo" / "Project Files"))
    names.insert(e.path().filename().string());
  // The first two stay although the command answered with an error, and the last two were never
  // tried.
  EXPECT_EQ(names, (std::set<std::string>{"1.txt", "2.txt"}));
}

TEST_F(FileImport, WithoutAProjectAndTheCleanUp) {
  auto source = write(drive_c_ / "Users" / "ana" / "a.txt", "a");
  drop({source});
  // Into the folder the clean-up removes (user_data\Project Files), and into the default one, which it keeps.
  ASSERT_TRUE(pick(json::array({source.string()}), std::string("/home/user/user_data/Demo/user_data/Project Files")).ok);
  ASSERT_TRUE(pick(json::array({source.string()})).ok);
  auto cleaned = call("cleanup_uploaded_files", json::object());
  ASSERT_TRUE(cleaned.ok) << cleaned.error_text();
  // A command whose body returns only a status answers null on success.
  EXPECT_EQ(cleaned.value, nullptr);
  EXPECT_FALSE(stdfs::exists(drive_c_ / "Work" / "Demo" / "user_data" / "Project Files"));
  EXPECT_TRUE(stdfs::exists(drive_c_ / "Work" / "Demo" / "Project Files" / "a.txt"));
  EXPECT_TRUE(stdfs::exists(source));  // the hard link's other name is untouched
  // The folder is already gone, and a repeated clean-up still succeeds.
  EXPECT_TRUE(call("cleanup_uploaded_files", json::object()).ok);

  // user_data as a link out of the project: the clean-up removes nothing there.
  stdfs::create_directories(drive_c_ / "Outside" / "Project Files");
  write(drive_c_ / "Outside" / "Project Files" / "keep.txt", "keep");
  stdfs::remove_all(drive_c_ / "Work" / "Demo" / "user_data");
  stdfs::create_directory_symlink(drive_c_ / "Outside", drive_c_ / "Work" / "Demo" / "user_data");
  // A user_data that leads out is an error, unlike a missing one, and the file behind it must
  // survive.
  EXPECT_FALSE(call("cleanup_uploaded_files", json::object()).ok);
  EXPECT_TRUE(stdfs::exists(drive_c_ / "Outside" / "Project Files" / "keep.txt"));

  project_->set(std::nullopt, std::nullopt);
  EXPECT_EQ(pick(json::array({source.string()})).error_text(), "No project path set. Please open a project folder first.");
  // The clean-up has nothing to do without a project, whereas the import above has to report it.
  EXPECT_TRUE(call("cleanup_uploaded_files", json::object()).ok);
  project_->set("C:\\Work\\Demo", std::nullopt);
  // The list is empty, yet no dialog is asked: the missing name is reported first, where a
  // cancelled dialog would have given success.
  EXPECT_EQ(pick(json::array()).error_text(), "No project name set. Please open a project with a name.");
}

// The project's user_data folder is swapped, atomically and over and over, with a link to a folder outside the
// project that holds a "Project Files" of its own. Whatever the clean-up meets, it removes nothing out there.
TEST_F(FileImport, TheCleanUpNeverRemovesOutsideThroughALinkSwappedInMeanwhile) {
  const auto project = drive_c_ / "Work" / "Demo";
  const auto outside = drive_c_ / "Outside";
  write(outside / "Project Files" / "keep.txt", "keep");
  stdfs::create_directories(project / "user_data");
  stdfs::create_directory_symlink(outside, project / "swapped");
  // The descriptor stays with the real folder whichever name it has at the moment, so the loop
  // below refills that folder and never the one outside.
  const int real_folder = ::open((project / "user_data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real_folder, 0);
  std::atomic<bool> done{false};
  // RENAME_EXCHANGE swaps both names in one step, so "user_data" exists at every moment, either as
  // the folder or as the link.
  std::thread swapper([&] {
    while (!done.load())
      ::renameat2(AT_FDCWD, (project / "user_data").c_str(), AT_FDCWD, (project / "swapped").c_str(), RENAME_EXCHANGE);
  });
  // Each round puts back something to remove and runs the clean-up against whatever it meets. Its
  // status is ignored because success and refusal are both valid here; only the outside file
  // counts. The loop stops early once that file is gone.
  for (int round = 0; round < 3000 && stdfs::exists(outside / "Project Files" / "keep.txt"); ++round) {
    ::mkdirat(real_folder, "Project Files", 0755);
    ::close(::openat(real_folder, "Project Files/f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    (void)cleanup_uploaded_files(*project_);
  }
  // The thread uses local variables by reference, so it must be stopped and joined before they go
  // and before the folders are removed.
  done = true;
  swapper.join();
  ::close(real_folder);
  EXPECT_TRUE(stdfs::exists(outside / "Project Files" / "keep.txt"));
}

}  // namespace
}  // namespace varnex::desktop::commands::file
