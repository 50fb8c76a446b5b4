/*
 * Runs the server against real abstract sockets in this process, with client and listener under
 * the same user. A small client helper sends one request and returns the whole reply, and the
 * tests use it to see whether a connection was served, refused or never made. One test switches
 * the peer check while the server runs; the other follows who holds the name.
 */
#include "framework/local_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/tasks/tasks.h"

namespace varnex::framework {
namespace {

using namespace std::chrono_literals;

// Abstract names are shared beyond this process, so the process id and test name keep parallel
// runs apart.
std::string unique_name() {
  return "varnex-test-local-socket/" + std::to_string(::getpid()) + "/" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Connects to `name` and reads what the server sends until it closes the connection.
std::string ask(const std::string& name, std::string_view request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  const socklen_t len = abstract_socket_address(name, addr);
  // Stays only if connecting fails, which tells that case from an empty reply.
  std::string answer = "<no connection>";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    EXPECT_EQ(peer_uid(fd), ::geteuid()) << "the listener's user as the kernel saw it";
    (void)!::write(fd, request.data(), request.size());
    ::shutdown(fd, SHUT_WR);
    answer.clear();
    char buf[64];
    // Ends at zero or on an error, so a connection closed unserved yields an empty string either
    // way.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The peer check decides which connections reach the handler; one refused connection does not stop the serving.
TEST(LocalSocketServer, ServesOnlyTrustedPeersAndGoesOn) {
  // Atomic because the handlers use both on the server's thread while the test reads and changes
  // them here.
  std::atomic<bool> trust{false};
  std::atomic<int> refused{0};
  LocalSocketServer::Handlers handlers;
  handlers.trusted = [&](uid_t uid) { return trust.load() && uid == ::geteuid(); };
  handlers.refused = [&] { ++refused; };
  handlers.serve = [](int c) {
    char buf[64];
    const ssize_t n = ::read(c, buf, sizeof buf);
    const std::string reply = "got " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  };
  const std::string name = unique_name();
  auto server = LocalSocketServer::listen(name, false, std::move(handlers));
  ASSERT_TRUE(server);

  EXPECT_EQ(ask(name, "one"), "") << "closed unserved";
  EXPECT_EQ(refused.load(), 1);
  trust = true;
  EXPECT_EQ(ask(name, "two"), "got two");
  EXPECT_EQ(refused.load(), 1);
}

TEST(LocalSocketServer, NameIsHeldWhileTheServerLives) {
  const std::string name = unique_name();
  LocalSocketServer::Handlers handlers;
  // No user check is set, so the server would refuse every connection; this test needs only the
  // name.
  handlers.serve = [](int c) { ::close(c); };
  auto first = LocalSocketServer::listen(name, true, handlers);
  ASSERT_TRUE(first);
  std::string why;
  EXPECT_FALSE(LocalSocketServer::listen(name, true, handlers, &why));
  EXPECT_EQ(why, "Address already in use");
  first.reset();
  // The reset has joined the thread and closed the listening socket, which frees the name, so
  // nothing is left to connect to.
  EXPECT_EQ(ask(name, "x"), "<no connection>");
  EXPECT_TRUE(LocalSocketServer::listen(name, true, handlers)) << "free again once the holder ended";
}

}  // namespace
}  // namespace varnex::framework
