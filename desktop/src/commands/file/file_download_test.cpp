/*
 * Checks the download and save code in two ways. The text rules are called directly with tables of
 * inputs. The commands are called by name through call_command, so argument names, error texts,
 * log lines and events are checked as a page would meet them. Downloads use a loopback server, and
 * the fixture points drive C: at a folder made for the test, so each case can compare the answer
 * with the files really on disk. Cases in a table share that folder, and some depend on what the
 * earlier ones left there.
 */
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/file/file_download.h"

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/testing/http_listener.h"
#include "common/testing/log_lines.h"
#include "common/testing/scoped_env.h"
#include "common/winapi/paths.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/utils/testing/recording_webview.h"
#include "framework/chosen_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace varnex::desktop::commands::file {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::HttpListener;
using Use = framework::ChosenPaths::Use;
using testing_support::logged;

// The tables pin down rules that the command tests below build on. For instance, a body cut short
// gives "transfer closed with ... bytes remaining", which holds none of the searched words and is
// therefore "other", the reason expected for the /cut/ download.
TEST(DownloadRules, FailureKindsHostsAndPlainNames) {
  struct Kind {
    const char* error;
    const char* kind;
  } kinds[] = {
      {"Download failed with status: 404 Not Found", "bad_status"},
      {"Failed to write chunk to file: No space left on device", "disk"},
      {"Failed to flush file: Input/output error", "disk"},
      {"Failed to start download: Operation Timeout after 3600000 ms", "timeout"},
      {"Failed to read chunk: Connection reset by peer", "network"},
      {"Failed to start download: networking is down", "network"},
      {"Failed to write chunk to file: status of the disk unknown", "bad_status"},  // row 1 wins
      {"Failed to create file: Permission denied", "other"},
      {"Failed to read chunk: transfer closed with 600 bytes remaining to read", "other"},
      {"NETWOR\u212A gone", "network"},  // lower-cased by Unicode rules
  };
  // The last row holds U+212A, the Kelvin sign, whose Unicode lower case is a plain "k". Lowering
  // only ASCII letters would leave it in place, "network" would not be found and the kind would be
  // "other".
  for (const auto& c : kinds) EXPECT_EQ(classify_download_error(c.error), c.kind) << c.error;

  struct Host {
    const char* url;
    const char* host;
  } hosts[] = {{"https://Downloads.EXAMPLE.com:8443/a/b.msi", "downloads.example.com"},
               {"http://[::1]:3000/x", "[::1]"},
               {"not a url", "unknown"},
               {"file:///tmp/x", "unknown"},
               {"", "unknown"}};
  // The port is dropped, but the brackets of an IPv6 address stay. A file URL parses yet has no
  // host, so it gives the same "unknown" as text that is no URL.
  for (const auto& c : hosts) EXPECT_EQ(download_url_host(c.url), c.host) << c.url;

  struct Name {
    const char* given;
    const char* plain;
  } names[] = {
      {"setup.exe", "setup.exe"},          {"pkg/setup.msi", "setup.msi"},
      {"..\\..\\Windows\\evil.dll", "evil.dll"}, {"../../.bashrc", ".bashrc"},
      {"..", "installer"},                 {"", "installer"},
      {"dir/", "installer"},               {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},             {"com1", "_com1"},
      {"LPT9.log", "_LPT9.log"},           {"console.txt", "console.txt"},
      {"a:b*c?.exe", "a_b_c_.exe"},        {"x.exe. . ", "x.exe"},
      {"C:evil.exe", "C_evil.exe"},        {"setup.exe?token=1", "setup.exe_token=1"},
  };
  // A colon is replaced and not taken as a separator, so "C:evil.exe" keeps its letter as
  // "C_evil.exe" and cannot act as a path relative to a drive. "console.txt" stays as it is
  // because a device name has to fill the whole part before the extension, as in "nul.txt".
  for (const auto& c : names) EXPECT_EQ(plain_download_name(c.given), c.plain) << c.given;
}

// Drive C: is a temporary folder: the user's profile C:\Users\ana (with Downloads) and the temporary folder
// C:\Temp. Downloads come from a loopback server whose answers each case scripts.
class Downloads : public ::testing::Test {
 protected:
  // Builds a fresh drive for one test. The process id and test name keep parallel runs apart, and
  // a folder left by an aborted run is removed first. C:\Temp is not created here, so downloads
  // must also work when the temporary folder does not exist yet.
  void SetUp() override {
    drive_ = stdfs::temp_directory_path() / ("varnex-download-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(drive_);
    stdfs::create_directories(drive_ / "Users" / "ana");
    env_.emplace_back("VARNEX_DRIVE_C", drive_.string());
    env_.emplace_back("USERPROFILE", "C:\\Users\\ana");
    env_.emplace_back("TEMP", "C:\\Temp");
    // The app state and the fixture share this object, so a choice that a test records later is
    // seen by the command.
    rec_.app.state().manage(chosen_);
  }
  // The members, env_ among them, are destroyed only after this has run, so the drive is removed
  // while the variables still point at it.
  void TearDown() override { stdfs::remove_all(drive_); }

  // The window label matters for saving, where a path chosen in one window gives no right to
  // another.
  Answer call(const std::string& name, json arguments, const std::string& window = "main") {
    return commands::testing::call_command(rec_.app, name, std::move(arguments), window);
  }
  // A file that cannot be opened also reads as empty text, so a comparison with "" does not prove
  // that the file exists. Tests that need this check the folder listing or the file size as well.
  static std::string read(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The payloads as delivered, in their field order.
  std::vector<std::string> delivered_texts(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& d : rec_.webview->deliveries())
      if (d.event == event) out.push_back(d.text);
    return out;
  }
  // Lists everything below C:\Temp, subfolders included, by relative path, so a leftover in a
  // nested folder would show up too. A missing folder gives an empty set.
  std::set<std::string> temp_files() const {
    std::set<std::string> names;
    if (stdfs::exists(drive_ / "Temp"))
      for (const auto& e : stdfs::recursive_directory_iterator(drive_ / "Temp"))
        names.insert(stdfs::relative(e.path(), drive_ / "Temp").string());
    return names;
  }

  stdfs::path drive_;
  // A deque builds each guard in place and never moves the earlier ones when another is added, as
  // a growing vector would.
  std::deque<testing_support::ScopedEnv> env_;
  utils::testing::RecordingApp rec_;
  std::shared_ptr<framework::ChosenPaths> chosen_ = std::make_shared<framework::ChosenPaths>();
};

// Runs good and failing answers against one temporary folder. The failures come first, while the
// earlier setup.exe is still there to be damaged; the first good download then replaces it.
TEST_F(Downloads, EachAnswerEndsAsItsFailureKindSaysAndNoHalfFileIsPresented) {
  const std::string body(300000, 'b');
  HttpListener server([&](const HttpListener::Request& r) -> HttpListener::Answer {
    if (r.target == "/good/setup.exe")
      return {{"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body.substr(0, 100000), body.substr(100000, 100000),
               body.substr(200000)}, 5ms};
    // Promises 300000 bytes but delivers 120000, so the failure comes after part of the body has
    // already been received.
    if (r.target == "/cut/setup.exe")
      return {{"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body.substr(0, 120000)}, 0ms, true};
    if (r.target == "/500/setup.exe") return HttpListener::reply(500, "boom");
    if (r.target == "/404/setup.exe") return HttpListener::reply(404, "nope");
    // Without a length or chunked framing, HTTP ends a body when the connection closes. The 1500
    // bytes therefore count as a complete file, unlike the /cut/ answer.
    if (r.target == "/nolength/setup.exe")
      return {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body.substr(0, 1000), body.substr(1000, 500)}, 5ms, true};
    if (r.target == "/empty/") return HttpListener::reply(200, "");
    return HttpListener::reply(404, "");
  });
  // A complete earlier download of the same name: a failed one must leave it as it was.
  stdfs::create_directories(drive_ / "Temp");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the first download starts.
  std::ofstream(drive_ / "Temp" / "setup.exe") << "earlier complete file";

  struct Case {
    std::string path;
    std::optional<std::string> file_name;
    std::string error;  // "" for success
    std::string kind;   // telemetry reason of a failure
    std::string target; // file in the temporary folder and its expected content after the case
    std::string content;
  } cases[] = {
      {"/cut/setup.exe", std::nullopt, "Failed to read chunk: ", "other", "setup.exe", "earlier complete file"},
      {"/500/setup.exe", std::nullopt, "Download failed with status: 500 Internal Server Error", "bad_status",
       "setup.exe", "earlier complete file"},
      {"/404/setup.exe", std::nullopt, "Download failed with status: 404 Not Found", "bad_status", "setup.exe",
       "earlier complete file"},
      {"/good/setup.exe", std::nullopt, "", "", "setup.exe", body},
      {"/good/setup.exe", "..\\..\\Users\\ana\\evil.exe", "", "", "evil.exe", body},
      {"/good/setup.exe", "../../Users/ana/NUL", "", "", "_NUL", body},
      {"/nolength/setup.exe", "pkg/setup.msi", "", "", "setup.msi", body.substr(0, 1500)},
      {"/empty/", std::nullopt, "", "", "installer", ""},
  };
  // Each case is judged by its answer, its log line, its events and the file on disk. The file
  // name must be reduced before it is joined to the folder: "..\..\Users\ana\evil.exe" has to land
  // as C:\Temp\evil.exe.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.file_name.value_or("(no name)"));
    // Without this, last_payload could return the final event of an earlier case and hide a
    // missing one. The log capture is made anew in each pass for the same reason.
    rec_.webview->clear();
    log::ScopedCapture logs;
    json args{{"url", server.url(c.path)}};
    // When the name is left out, the last segment of the URL is used. "/empty/" ends in a slash
    // and has no such segment, which leads to the name "installer".
    if (c.file_name) args["fileName"] = *c.file_name;
    auto a = call("download_file_stream", args);
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << a.error_text();
      // TEMP is given in Windows form here, so the answer is in Windows form too.
      EXPECT_EQ(a.value, "C:\\Temp\\" + c.target);
      EXPECT_TRUE(logged(logs.sink(), {"[event] file_download_stream result=ok duration_ms=", " url_host=127.0.0.1"}));
      auto last = rec_.webview->last_payload("download-progress");
      ASSERT_TRUE(last.has_value());
      // The closing event says 100 even when no percentage could be worked out, as for /nolength/,
      // or when the body has zero bytes, as for /empty/.
      EXPECT_EQ((*last)["percentage"], 100);
      EXPECT_EQ((*last)["downloaded_bytes"], c.content.size());
    } else {
      // Only the beginning is compared, because a failed read is followed by a cause in words this
      // test does not fix.
      EXPECT_TRUE(a.error_text().starts_with(c.error)) << a.error_text();
      EXPECT_TRUE(logged(logs.sink(), {"[event] file_download_stream result=fail reason=" + c.kind + " duration_ms="})) << c.kind;
    }
    // This runs after failures as well, where the expected content is that of the earlier file.
    EXPECT_EQ(read(drive_ / "Temp" / c.target), c.content);
    // Nothing but finished files in the temporary folder: no temporary part, nothing outside it.
    for (const auto& name : temp_files()) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
  // The exact set also proves that the empty "installer" file exists, which reading it could not
  // show. Several cases aim at setup.exe, but it is listed once because a good download replaces
  // the old file.
  EXPECT_EQ(temp_files(), (std::set<std::string>{"setup.exe", "evil.exe", "_NUL", "setup.msi", "installer"}));
  EXPECT_FALSE(stdfs::exists(drive_ / "Users" / "ana" / "evil.exe"));
}

// Known folders may hold host paths (the program-level tests give them so): the path handed back still names the
// file written, since the page gives it on to the signature check and the installer start.
TEST_F(Downloads, AHostFormTemporaryFolderGivesThePathOfTheFileWritten) {
  HttpListener server([](const HttpListener::Request&) { return HttpListener::reply(200, "MZ package"); });
  struct Case {
    const char* what;
    std::optional<std::string> temp;
    std::optional<std::string> local_app_data;
  } cases[] = {
      {"TEMP a host folder", (drive_ / "host temp").string(), std::nullopt},
      {"TEMP unset, LOCALAPPDATA a host folder", std::nullopt, (drive_ / "Local").string()},
  };
  // The two guards override the fixture's TEMP for one pass only. An empty optional stands for an
  // unset variable, which in the second case makes the download fall back to LOCALAPPDATA.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedEnv temp("TEMP", c.temp);
    testing_support::ScopedEnv local("LOCALAPPDATA", c.local_app_data);
    auto a = call("download_file_stream", {{"url", server.url("/pkg/setup.exe")}});
    ASSERT_TRUE(a.ok) << a.error_text();
    ASSERT_TRUE(a.value.is_string());
    const std::string path = a.value.get<std::string>();
    // Only the two ends of the path are fixed, which leaves open the subfolder used below
    // LOCALAPPDATA. The forward slash before the name shows that a host path came back and not a
    // Windows one.
    EXPECT_TRUE(path.starts_with(drive_.string())) << path;
    EXPECT_TRUE(path.ends_with("/setup.exe")) << path;
    // Reading through the converted path shows that the answer names the very file written, not
    // just a plausible place.
    auto host = winapi::to_host_path(path);
    ASSERT_TRUE(host.ok()) << host.error();
    EXPECT_EQ(read(*host), "MZ package") << path;
  }
}

// Progress is tied to whole percents and not to chunks. One percent of 1048576 bytes is about
// 10486 bytes, while the server sends pieces of 3000, so many of the roughly 350 pieces bring no
// new percent and must stay silent.
TEST_F(Downloads, ProgressSendsEachWholePercentOnceAndNoneWithoutALength) {
  const std::string body(1 << 20, 'z');
  HttpListener server([&](const HttpListener::Request& r) -> HttpListener::Answer {
    std::vector<std::string> pieces;
    const bool sized = r.target == "/sized";
    pieces.push_back(sized ? "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n"
                           : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    for (std::size_t at = 0; at < body.size(); at += 3000) pieces.push_back(body.substr(at, 3000));
    return {pieces, 0ms, !sized};
  });
  ASSERT_TRUE(call("download_file_stream", {{"url", server.url("/sized")}}).ok);
  auto sized = rec_.webview->payloads_of("download-progress");
  ASSERT_FALSE(sized.empty());
  // Starting from 0 with a strict comparison also rules out an event for zero percent.
  std::uint32_t previous = 0;
  // The last event is left out because it is the closing one, which repeats 100 and would break
  // the strictly rising order.
  for (std::size_t i = 0; i + 1 < sized.size(); ++i) {
    const auto pct = sized[i]["percentage"].get<std::uint32_t>();
    EXPECT_GT(pct, previous);  // every whole percent at most once, rising
    previous = pct;
    EXPECT_EQ(sized[i]["total_bytes"], 1048576);
  }
  // Chunks as they arrive may hold several percent, so some are skipped; none comes twice.
  EXPECT_LE(sized.size(), 101u);
  // The bounds follow from the rule: at most 100 rising percents and one closing event make 101,
  // and more than two show that progress was sent along the way.
  EXPECT_GT(sized.size(), 2u);
  // The event before the closing one has already reached 100, so the closing event is an addition
  // and not the first to say so.
  EXPECT_EQ(previous, 100u);
  // The raw text is compared because a parsed nlohmann::json object sorts its keys and would hide
  // a change in field order.
  auto texts = delivered_texts("download-progress");
  EXPECT_EQ(texts.back(), R"({"percentage":100,"downloaded_bytes":1048576,"total_bytes":1048576})");

  // With no length there is nothing to take a percentage of, so the closing event is the only one
  // and its total is null.
  rec_.webview->clear();
  ASSERT_TRUE(call("download_file_stream", {{"url", server.url("/unsized")}, {"fileName", "u.bin"}}).ok);
  EXPECT_EQ(delivered_texts("download-progress"),
            std::vector<std::string>{R"({"percentage":100,"downloaded_bytes":1048576,"total_bytes":null})"});
}

TEST_F(Downloads, NothingAnswersAndNoServer) {
  // The system picks a free port; once the socket is closed, a connection to it is refused.
  std::uint16_t port = 0;
  int fd = testing_support::listen_on_loopback(port);
  ::close(fd);  // a port nobody listens on
  log::ScopedCapture logs;
  auto a = call("download_file_stream", {{"url", "http://127.0.0.1:" + std::to_string(port) + "/x.msi"}});
  EXPECT_TRUE(a.error_text().starts_with("Failed to start download: ")) << a.error_text();
  EXPECT_FALSE(stdfs::exists(drive_ / "Temp" / "x.msi"));
  // A text that is no URL fails with the same opening words as a refused connection. The capture
  // holds the log lines of both calls, and "url_host=unknown" singles out this one.
  auto bad = call("download_file_stream", {{"url", "no scheme at all"}});
  EXPECT_TRUE(bad.error_text().starts_with("Failed to start download: ")) << bad.error_text();
  EXPECT_TRUE(logged(logs.sink(), {"[event] file_download_stream result=fail reason=other ", " url_host=unknown"}));
}

// Sets up one path chosen for writing, one chosen only for reading and a link that leads out of
// Downloads, then tries paths on both sides of the rule.
TEST_F(Downloads, APageSavesOnlyWhereTheUserChoseOrUnderDownloads) {
  const auto profile = drive_ / "Users" / "ana";
  stdfs::create_directories(profile / "Documents");
  std::ofstream(profile / "Documents" / "chosen.bin") << "old content";
  // The choice is recorded as a host path, yet the second case names the same file in Windows form
  // and must be accepted too.
  chosen_->record("main", Use::Write, {(profile / "Documents" / "chosen.bin").string()});
  chosen_->record("main", Use::Read, {(profile / "Documents" / "read-only.bin").string()});
  stdfs::create_directories(drive_ / "Outside");
  stdfs::create_directories(profile / "Downloads");
  // The link's own path lies under Downloads but its target does not, so a check of the path's
  // text alone would let "escape\x.exe" through.
  stdfs::create_directory_symlink(drive_ / "Outside", profile / "Downloads" / "escape");

  // Downloads needs no recorded choice, so the window "other" may write there, and missing folders
  // such as new\deep are created. Its name matches in any letter case, while the folder itself, a
  // path climbing out with ".." and a relative path are refused.
  struct Case {
    std::string path;
    std::string window;
    bool saved;
    stdfs::path lands;
  } cases[] = {
      {(profile / "Documents" / "chosen.bin").string(), "main", true, profile / "Documents" / "chosen.bin"},
      {"C:\\Users\\ana\\Documents\\chosen.bin", "main", true, profile / "Documents" / "chosen.bin"},
      {"C:\\Users\\ana\\Downloads\\report.pdf", "main", true, profile / "Downloads" / "report.pdf"},
      {(profile / "Downloads" / "new" / "deep" / "r.pdf").string(), "other", true,
       profile / "Downloads" / "new" / "deep" / "r.pdf"},
      {"C:\\Users\\ana\\downloads\\Mixed.pdf", "main", true, profile / "Downloads" / "Mixed.pdf"},
      {(profile / "Documents" / "chosen.bin").string(), "other", false, {}},   // another window's choice
      {(profile / "Documents" / "read-only.bin").string(), "main", false, {}}, // handed to read only
      {"C:\\Users\\ana\\Downloads\\..\\.bashrc", "main", false, {}},
      {"C:\\Users\\ana\\Downloads", "main", false, {}},
      {"C:\\Users\\ana\\Downloads\\escape\\x.exe", "main", false, {}},
      {"C:\\Users\\ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x.exe", "main", false, {}},
      {"Downloads\\x", "main", false, {}},
  };
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255, 'x'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " from " + c.window);
    auto a = call("save_downloaded_file", {{"filePath", c.path}, {"content", bytes}}, c.window);
    if (c.saved) {
      ASSERT_TRUE(a.ok) << a.error_text();
      EXPECT_EQ(a.value, nullptr);
      // The length 5 is passed because the first byte is zero, where a plain C string would
      // already end.
      EXPECT_EQ(read(c.lands), std::string("\0\1\2\xff" "x", 5));
    } else {
      EXPECT_EQ(a.error_text(), save_location_not_chosen(c.path));
    }
  }
  // An error answer alone would not show that nothing was written, so the places the refused paths
  // aimed at are checked as well.
  EXPECT_TRUE(stdfs::is_empty(drive_ / "Outside"));
  EXPECT_FALSE(stdfs::exists(profile / ".bashrc"));
  EXPECT_FALSE(stdfs::exists(profile / "Documents" / "read-only.bin"));
  // An empty content leaves a file of zero bytes in place of the old one.
  ASSERT_TRUE(call("save_downloaded_file", {{"filePath", "C:\\Users\\ana\\Documents\\chosen.bin"}, {"content", json::array()}}).ok);
  EXPECT_EQ(stdfs::file_size(profile / "Documents" / "chosen.bin"), 0u);
}

}  // namespace
}  // namespace varnex::desktop::commands::file
