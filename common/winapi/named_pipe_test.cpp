#include "common/winapi/named_pipe.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/testing/scoped_env.h"
#include "common/testing/ssh_tools.h"

namespace varnex::winapi {
namespace {

TEST(NamedPipe, NamesMapToSocketsInThePipeFolder) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv env("VARNEX_PIPE_DIR", dir.path().string());
  auto ok = pipe_socket_path(R"(\\.\pipe\openssh-ssh-agent)");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, dir.path() / "openssh-ssh-agent");
  for (const char* bad : {R"(\\.\pipe\)", R"(\\.\pipe\..)", R"(\\.\pipe\a/b)", R"(\\.\pipe\a\b)", "openssh-ssh-agent",
                          R"(\\server\pipe\x)"}) {
    auto r = pipe_socket_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, kErrorInvalidName) << bad;
  }
}

TEST(NamedPipe, OpenFailuresCarryWindowsCodes) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv env("VARNEX_PIPE_DIR", dir.path().string());
  auto missing = open_pipe_client(R"(\\.\pipe\nobody)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kErrorFileNotFound);
  EXPECT_EQ(missing.error().message, "The system cannot find the file specified. (os error 2)");

  // A server that never accepts: once its queue is full, clients see a busy pipe.
  auto server = create_pipe_server(R"(\\.\pipe\busy)", 0);
  ASSERT_TRUE(server) << server.error().message;
  std::vector<net::UniqueFd> clients;
  std::optional<PipeError> last;
  for (int i = 0; i < 64 && !last; ++i) {
    auto c = open_pipe_client(R"(\\.\pipe\busy)");
    if (c) {
      clients.push_back(std::move(c).value());
    } else {
      last = c.error();
    }
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->code, kErrorPipeBusy);
  EXPECT_EQ(last->message, "All pipe instances are busy. (os error 231)");
}

}  // namespace
}  // namespace varnex::winapi
