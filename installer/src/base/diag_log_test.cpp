#include "installer/src/base/diag_log.h"

#include "common/fs/atomic_file.h"
#include "common/testing/file_text.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace varnex::installer {
namespace {

using ::varnex::testing_support::read_text;
using ::varnex::testing_support::write_text;

using testing_support::ScopedEnv;
using testing_support::TempDir;

std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ProgramData (C:\ProgramData) in a folder of the test's own.
struct DiagFixture : ::testing::Test {
  TempDir tmp;
  ScopedEnv drive{"VARNEX_DRIVE_C", tmp.path().string()};
  ScopedEnv program_data{"ProgramData", "C:\\ProgramData"};
  std::filesystem::path dir = tmp.path() / "ProgramData" / "Varnex" / "Desktop";
  std::filesystem::path last_error_file = dir / "stage1-last-error.json";
};

TEST(CorrelationId, FormAndTimestamps) {
  EXPECT_EQ(format_correlation_id(0x6760f1e0, 0x1f4c), "6760f1e0-1f4c");
  EXPECT_EQ(format_correlation_id(-5, 7), "0-7");
  EXPECT_EQ(epoch_timestamp_at(std::chrono::system_clock::time_point(std::chrono::seconds(-100))), "epoch:0");
  EXPECT_EQ(epoch_timestamp_at(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
            "epoch:1700000000");
  EXPECT_TRUE(std::regex_match(correlation_id(), std::regex("[0-9a-f]+-[0-9a-f]+")));
  char pid[32];
  std::snprintf(pid, sizeof pid, "-%x", static_cast<unsigned>(::getpid()));
  EXPECT_TRUE(correlation_id().ends_with(pid));
  EXPECT_EQ(&correlation_id(), &correlation_id());
}

TEST_F(DiagFixture, LinesReachTailAndFileAlikeAndTheTailKeepsTheLastThousand) {
  diag_log_line("first line");
  const auto first = diag_log_snapshot().back();
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\[epoch:[0-9]+\] \[[0-9a-f]+-[0-9a-f]+\] first line)"))) << first;
  for (int i = 1; i <= 1000; ++i) diag_log_line("line " + std::to_string(i));
  const auto tail = diag_log_snapshot();
  ASSERT_EQ(tail.size(), kLogTailLines);
  EXPECT_TRUE(tail.front().ends_with("] line 1"));
  EXPECT_TRUE(tail.back().ends_with("] line 1000"));
  const auto lines = file_lines(dir / "logs" / ("stage1-" + correlation_id() + ".log"));
  ASSERT_GE(lines.size(), 1001u);
  EXPECT_EQ(lines[lines.size() - 1001], first);
  EXPECT_EQ(lines.back(), tail.back());
}

TEST_F(DiagFixture, MessagesAreMadeSafeToLog) {
  diag_log_line("two\nlines\r\x1b[31m");
  EXPECT_TRUE(diag_log_snapshot().back().ends_with("] two\\nlines\\r\\x1b[31m"));
  diag_log_line("GET https://bob:hunter2@host.example/img.gz?sig=secret#frag then HTTP://u@h/p done");
  EXPECT_TRUE(diag_log_snapshot().back().ends_with("] GET https://host.example/img.gz then HTTP://h/p done"))
      << diag_log_snapshot().back();
  diag_log_line(std::string(20000, 'x'));
  const auto line = diag_log_snapshot().back();
  EXPECT_EQ(line.size() - line.find("] x") - 2, kMaxLineBytes);
  // A line never ends inside a character.
  EXPECT_EQ(loggable_message(std::string(kMaxLineBytes - 1, 'a') + "\xc3\xa9").size(), kMaxLineBytes - 1);
  EXPECT_EQ(file_lines(dir / "logs" / ("stage1-" + correlation_id() + ".log")).size(), 3u);
}

TEST_F(DiagFixture, LastErrorFileByteForByteAndItsLifecycle) {
  record_last_error("disk full", "user_fixable", "download_image");
  const auto e = load_last_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->correlation_id, correlation_id());
  EXPECT_EQ(read_text(last_error_file), "{\n"
                                        "  \"message\": \"disk full\",\n"
                                        "  \"class\": \"user_fixable\",\n"
                                        "  \"phase\": \"download_image\",\n"
                                        "  \"correlation_id\": \"" + correlation_id() + "\",\n"
                                        "  \"timestamp\": \"" + e->timestamp + "\"\n"
                                        "}");
  EXPECT_TRUE(diag_log_snapshot().back().ends_with("] ERROR [user_fixable] (download_image): disk full"));
  EXPECT_EQ(last_error_compact(*e), R"({"message":"disk full","class":"user_fixable","phase":"download_image",)"
                                    R"("correlation_id":")" + correlation_id() + R"(","timestamp":")" + e->timestamp +
                                        R"("})");

  record_last_error("second", "fatal", "install_master");
  EXPECT_EQ(load_last_error()->message, "second");
  EXPECT_EQ(parse_last_error(read_text(last_error_file))->message, "second");

  clear_last_error();
  EXPECT_FALSE(load_last_error());
  EXPECT_FALSE(std::filesystem::exists(last_error_file));

  // An earlier run's file is reported until cleared; incomplete or doubled records are not.
  const std::string earlier =
      R"({"message":"m","class":"fatal","phase":"p","correlation_id":"1-2","timestamp":"epoch:5","x":1})";
  write_text(last_error_file, earlier);
  EXPECT_EQ(load_last_error(), (LastError{"m", "fatal", "p", "1-2", "epoch:5"}));
  for (const char* bad : {R"({"message":"m","class":"fatal","phase":"p","correlation_id":"1-2"})",
                          R"({"message":"m","message":"n","class":"fatal","phase":"p","correlation_id":"1-2","timestamp":"t"})",
                          R"({"message":1,"class":"fatal","phase":"p","correlation_id":"1-2","timestamp":"t"})", "nope"}) {
    write_text(last_error_file, bad);
    EXPECT_FALSE(load_last_error()) << bad;
  }
}

TEST_F(DiagFixture, LastErrorKeepsNoUrlSecrets) {
  record_last_error("download of https://u:p@host.example/i.gz?token=t failed", "retryable", "download_image");
  EXPECT_EQ(load_last_error()->message, "download of https://host.example/i.gz failed");
  EXPECT_EQ(read_text(last_error_file).find("token"), std::string::npos);
}

TEST_F(DiagFixture, WritesReplaceNamesAndNeverWriteThroughLinks) {
  std::filesystem::create_directories(dir / "logs");
  // The old record is still whole under another name: the new one went to a temporary file and was renamed,
  // which is what a writer killed before its rename leaves behind.
  record_last_error("old failure", "fatal", "enable_wsl");
  const std::string old_bytes = read_text(last_error_file);
  std::filesystem::create_hard_link(last_error_file, tmp.path() / "witness");
  record_last_error("new failure", "fatal", "enable_wsl");
  EXPECT_EQ(read_text(tmp.path() / "witness"), old_bytes);
  EXPECT_NE(read_text(last_error_file), old_bytes);

  // Links planted in ProgramData at the last-error file and the run's log file.
  const auto victim = tmp.path() / "victim";
  write_text(victim, "precious");
  std::filesystem::remove(last_error_file);
  std::filesystem::create_symlink(victim, last_error_file);
  const auto log = dir / "logs" / ("stage1-" + correlation_id() + ".log");
  std::filesystem::remove(log);
  std::filesystem::create_symlink(victim, log);
  record_last_error("third", "fatal", "enable_wsl");
  diag_log_line("more");
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(last_error_file));
  EXPECT_EQ(parse_last_error(read_text(last_error_file))->message, "third");
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().find(".tmp-") != std::string::npos) << e.path();
}

TEST(DiagFolders, EmptyOrRelativeProgramDataNeverWritesUnderTheCurrentFolder) {
  TempDir tmp;
  const auto cwd = tmp.path() / "cwd";
  std::filesystem::create_directories(cwd);
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  ScopedEnv data_home("XDG_DATA_HOME", (tmp.path() / "xdg").string());
  {
    ScopedEnv empty("ProgramData", "");
    EXPECT_TRUE(data_dir().is_absolute());
    EXPECT_EQ(data_dir(), tmp.path() / "xdg" / "varnex-windows" / "ProgramData" / "Varnex" / "Desktop");
    record_last_error("m", "fatal", "p");
    diag_log_line("line");
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "stage1-last-error.json"));
  }
  {
    ScopedEnv relative("ProgramData", "relative");
    EXPECT_TRUE(data_dir().empty());
    record_last_error("m", "fatal", "p");
    diag_log_line("line");
  }
  std::filesystem::current_path(old_cwd);
  EXPECT_TRUE(std::filesystem::is_empty(cwd));
}

TEST(DiagFolders, OverrideIsSetOnceAndLeavesTheDataFolderAlone) {
  TempDir tmp;
  ScopedEnv drive("VARNEX_DRIVE_C", tmp.path().string());
  ScopedEnv program_data("ProgramData", "C:\\ProgramData");
  const auto data = data_dir();
  EXPECT_EQ(data, tmp.path() / "ProgramData" / "Varnex" / "Desktop");
  diag_dir_override(tmp.path() / "relocated" / "run");
  diag_dir_override(tmp.path() / "second");
  EXPECT_EQ(diag_dir(), tmp.path() / "relocated" / "run");
  EXPECT_EQ(data_dir(), data);
  record_last_error("m", "fatal", "p");
  diag_log_line("x");
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "relocated" / "run" / "stage1-last-error.json"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "relocated" / "run" / "logs" / ("stage1-" + correlation_id() + ".log")));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "second"));
  EXPECT_FALSE(std::filesystem::exists(data));
}

}  // namespace
}  // namespace varnex::installer
