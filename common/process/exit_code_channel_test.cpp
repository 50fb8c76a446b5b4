#include "common/process/exit_code_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/process/cli.h"
#include "common/testing/scoped_env.h"

namespace varnex::process {
namespace {

using testing_support::ScopedEnv;

// A pipe whose write end sits at a descriptor above the standard streams, as the runner hands it over.
struct ChannelPipe {
  ChannelPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = ::fcntl(fds[1], F_DUPFD, 20);
    ::close(fds[1]);
  }
  ~ChannelPipe() {
    ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  std::string drain() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(read_end, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  int read_end = -1;
  int write_end = -1;
};

TEST(ExitCodeChannel, TakesTheChannelFromTheEnvironmentAndReportsTheFullCode) {
  ChannelPipe pipe;
  ScopedEnv var(kExitCodeFdVariable, std::to_string(pipe.write_end));
  {
    ExitCodeChannel channel = ExitCodeChannel::from_environment();
    ASSERT_TRUE(channel.present());
    // Programs this one starts neither see the variable nor inherit the descriptor.
    EXPECT_EQ(std::getenv(kExitCodeFdVariable), nullptr);
    EXPECT_EQ(::fcntl(pipe.write_end, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(channel.report(3010), 194);
    EXPECT_EQ(channel.report(-1), 255);
    EXPECT_EQ(channel.report(1603), 67);
  }
  pipe.write_end = -1;  // the channel closed it
  EXPECT_EQ(pipe.drain(), "3010\n-1\n1603\n");
}

TEST(ExitCodeChannel, WithoutAUsableChannelOnlyTheStatusIsGiven) {
  struct Case {
    const char* what;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"unset", std::nullopt},
      {"empty", std::string()},
      {"a standard stream", std::string("1")},
      {"not a number", std::string("3x")},
      {"a closed descriptor", std::string("987")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv var(kExitCodeFdVariable, c.value);
    ExitCodeChannel channel = ExitCodeChannel::from_environment();
    EXPECT_FALSE(channel.present());
    EXPECT_EQ(channel.report(3010), 194);
    EXPECT_EQ(channel.report(0), 0);
  }
}

// The two halves together: what a reporting program's status byte and report give the runner.
TEST(ExitCodeChannel, ReportAndStatusAgreeForTheRunner) {
  for (std::int32_t code : {0, 1, 87, 1603, 3010, -1, 256, 2147483647}) {
    SCOPED_TRACE(code);
    ChannelPipe pipe;
    int status = 0;
    {
      ExitCodeChannel channel(::dup(pipe.write_end));
      status = channel.report(code);
    }
    const std::string reported = pipe.drain();
    EXPECT_EQ(exit_status_with_report(status << 8, reported), static_cast<std::uint32_t>(code));
  }
}

}  // namespace
}  // namespace varnex::process
