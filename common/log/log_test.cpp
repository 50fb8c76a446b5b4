#include "common/log/log.h"
#include "common/log/repeat_filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace varnex::log {
namespace {

TEST(LogLine, FormatHasTimeLevelTargetLineAndMessage) {
  ScopedCapture cap;
  VLOG_INFO("varnex_desktop_lib::utils::cli", "hello {}", 42);
  auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "hello 42");
  std::regex re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[INFO\] \[varnex_desktop_lib::utils::cli:\d+\] hello 42$)");
  EXPECT_TRUE(std::regex_match(recs[0].formatted, re)) << recs[0].formatted;
}

TEST(LogLine, DebugAndTraceAreDroppedAtDefaultLevel) {
  ScopedCapture cap;
  VLOG_DEBUG("t", "debug");
  VLOG_TRACE("t", "trace");
  VLOG_WARN("t", "warn");
  VLOG_ERROR("t", "error");
  auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(recs[0].formatted.find("[WARN]"), std::string::npos);
  EXPECT_NE(recs[1].formatted.find("[ERROR]"), std::string::npos);
}

TEST(LogLine, UserPrefixOnlyWhileSignedIn) {
  std::string email = "anonymous";
  set_user_email_source([&] { return email; });
  ScopedCapture cap;
  VLOG_INFO("t", "before");
  email = "ana@example.org";
  VLOG_INFO("t", "during");
  email = "anonymous";
  VLOG_INFO("t", "after");
  set_user_email_source(nullptr);
  auto recs = cap.sink().records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].formatted.find("user_email="), std::string::npos);
  EXPECT_NE(recs[1].formatted.find("] user_email=ana@example.org | during"), std::string::npos);
  EXPECT_EQ(recs[2].formatted.find("user_email="), std::string::npos);
}

// Each run writes the lines the previous run did not write: counted per line, a line that changes back counts as
// a change, and the level and the place in the code belong to the line.
TEST(RepeatedLines, ARunWritesOnlyWhatThePreviousRunDidNot) {
  struct Case {
    std::vector<std::string> run;      // "W:" before a text writes it as a warning
    std::vector<std::string> written;  // of this run
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, {"a", "b"}},
      {{"a", "b"}, {}},
      {{"b", "a"}, {}},
      {{"a", "c"}, {"c"}},
      {{"a", "b"}, {"b"}},
      {{"a", "a", "b"}, {"a"}},
      {{"a", "a", "b"}, {}},
      {{"a", "W:b"}, {"b"}},
      {{}, {}},
      {{"a"}, {"a"}},
  };
  RepeatFilter filter;
  ScopedCapture cap;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    cap.sink().clear();
    {
      RepeatFilter::Scope quiet(filter);
      for (const auto& line : cases[i].run) {
        if (line.starts_with("W:"))
          VLOG_WARN("t", "{}", line.substr(2));
        else
          VLOG_INFO("t", "{}", line);
      }
    }
    EXPECT_EQ(cap.sink().messages(), cases[i].written);
  }
  // The same text at another place is another line; outside a run nothing is held back; forget starts afresh.
  {
    RepeatFilter::Scope quiet(filter);
    VLOG_INFO("t", "{}", "a");
    VLOG_INFO("other", "{}", "a");
  }
  cap.sink().clear();
  VLOG_INFO("t", "{}", "a");
  filter.forget();
  {
    RepeatFilter::Scope quiet(filter);
    VLOG_INFO("t", "{}", "a");
  }
  EXPECT_EQ(cap.sink().messages(), (std::vector<std::string>{"a", "a"}));
}

// A thread that adopts a run's scope is quieted with it; others are not.
TEST(RepeatedLines, AThreadThatAdoptsTheRunIsQuietedWithIt) {
  RepeatFilter filter;
  ScopedCapture cap;
  auto run = [&] {
    RepeatFilter::Scope quiet(filter);
    std::thread helper([adopted = current_repeat_run()] {
      RepeatRunAdoption adoption(adopted);
      VLOG_INFO("t", "from the helper");
    });
    helper.join();
    std::thread stranger([] { VLOG_INFO("t", "from a stranger"); });
    stranger.join();
  };
  run();
  run();
  EXPECT_EQ(cap.sink().messages(),
            (std::vector<std::string>{"from the helper", "from a stranger", "from a stranger"}));
  EXPECT_EQ(current_repeat_run(), nullptr);
}

TEST(LogFile, RotatesPast40000BytesKeepingCurrentName) {
  auto dir = std::filesystem::temp_directory_path() / ("varnex-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto sink = make_file_sink(dir.string(), "varnex");
  add_sink(sink);
  for (int i = 0; i < 2000; ++i) VLOG_INFO("t", "line {} {}", i, std::string(40, 'x'));
  sink->flush();
  remove_sink(sink);
  ASSERT_TRUE(std::filesystem::exists(dir / "varnex.log"));
  EXPECT_LE(std::filesystem::file_size(dir / "varnex.log"), 40000u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.path().filename().string().starts_with("varnex");
  EXPECT_GT(files, 1);
  std::filesystem::remove_all(dir);
}

// The lines carry the user's e-mail: the current file and the rotated ones are the user's alone, and a file an
// older run left readable is tightened.
TEST(LogFile, FilesAreOwnerOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("varnex-log-mode-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "older.log") << "an older run\n";
  ::chmod((dir / "older.log").c_str(), 0644);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  for (const char* base : {"varnex", "older"}) {
    SCOPED_TRACE(base);
    auto sink = make_file_sink(dir.string(), base, 4000);
    add_sink(sink);
    for (int i = 0; i < 200; ++i) VLOG_INFO("t", "user_email=ana@example.org | line {} {}", i, std::string(40, 'x'));
    sink->flush();
    remove_sink(sink);
  }
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    ++files;
    EXPECT_EQ(mode(e.path()), 0600u) << e.path();
  }
  EXPECT_GT(files, 4) << "rotated files are checked too";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnex::log
