#include "framework/plugins/single_instance.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>

#include "common/tasks/tasks.h"

namespace varnex::framework {
namespace {

std::string unique_identifier() {
  return "com.varnex.test-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

const std::filesystem::path kFolder = "/home/ana/.local/share/com.varnex.test";

socklen_t abstract_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

constexpr uid_t kNobody = 65534;

// Starts `body` in a child process that has become the user nobody; its return value is the exit code. `body`
// must not allocate: the child of a threaded process may only make plain system calls.
pid_t start_as_nobody(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SingleInstance, SecondStartHandsOverArgumentsAndFolder) {
  auto id = unique_identifier();
  using Message = std::pair<std::vector<std::string>, std::string>;
  tasks::OneShot<Message> got;
  auto first = InstanceLock::acquire(id, kFolder, [got](std::vector<std::string> args, std::string cwd) {
    got.set({std::move(args), std::move(cwd)});
  });
  ASSERT_TRUE(first);
  EXPECT_FALSE(InstanceLock::acquire(id, kFolder, [](auto, auto) {}));

  std::vector<std::string> args = {"/opt/app", "varnex://verify?token=abc", "with space", "ünïcode"};
  // The same folder written another way is the same instance.
  ASSERT_TRUE(forward_to_running_instance(id, kFolder.string() + "/../com.varnex.test/", args, "/home/ana/proj").ok());
  auto message = got.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->first, args);
  EXPECT_EQ(message->second, "/home/ana/proj");
}

TEST(SingleInstance, NameIsFreeAgainOnceTheHolderEnds) {
  auto id = unique_identifier();
  auto first = InstanceLock::acquire(id, kFolder, [](auto, auto) {});
  ASSERT_TRUE(first);
  first.reset();
  EXPECT_FALSE(forward_to_running_instance(id, kFolder, {"x"}, "/").ok());
  EXPECT_TRUE(InstanceLock::acquire(id, kFolder, [](auto, auto) {}));
}

TEST(SingleInstance, AnotherDataFolderIsAnotherInstance) {
  auto id = unique_identifier();
  tasks::OneShot<std::vector<std::string>> got;
  auto first = InstanceLock::acquire(id, kFolder, [got](std::vector<std::string> args, std::string) { got.set(args); });
  ASSERT_TRUE(first);
  const std::filesystem::path other = "/home/ana/other-data";
  EXPECT_FALSE(forward_to_running_instance(id, other, {"varnex://verify?token=abc"}, "/").ok());
  auto second = InstanceLock::acquire(id, other, [](auto, auto) {});
  EXPECT_TRUE(second);
  EXPECT_FALSE(got.wait_for(std::chrono::milliseconds(300)).has_value());
}

// Builds with another hashing library must still find an instance an older build started: the name keeps the
// first 8 bytes of the folder's SHA-256.
TEST(SingleInstance, NameKeepsTheFolderDigestOfEarlierBuilds) {
  EXPECT_EQ(instance_socket_name("com.example.app", "/"),
            "com.example.app.single-instance." + std::to_string(::getuid()) + ".8a5edab282632443");
}

// A socket of the same name bound by another user first (the abstract namespace lets anyone do that) gets
// nothing from a second start.
TEST(SingleInstance, SecondStartHandsNothingToAnotherUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const std::string name = instance_socket_name(unique_identifier(), kFolder);
  sockaddr_un addr;
  const socklen_t len = abstract_address(name, addr);
  int ready[2], go[2], result[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t squatter = start_as_nobody([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) return 1;
    (void)!::write(ready[1], "r", 1);
    ::close(go[1]);
    char c;
    (void)!::read(go[0], &c, 1);  // until the test is done with its second start
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    long received = 0;
    for (int client; (client = ::accept(fd, nullptr, nullptr)) >= 0; ::close(client)) {
      char buf[4096];
      for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) received += n;
    }
    (void)!::write(result[1], &received, sizeof received);
    return 0;
  });
  ASSERT_GT(squatter, 0);
  ::close(ready[1]);
  ::close(go[0]);
  ::close(result[1]);
  char c = 0;
  if (::read(ready[0], &c, 1) != 1) {
    ::close(go[1]);
    FAIL() << "the other user's socket was not bound; exit code " << wait_child(squatter);
  }

  EXPECT_FALSE(InstanceLock::acquire(unique_identifier(), kFolder, [](auto, auto) {})) << "the name is taken";
  auto sent = forward_to_running_instance(unique_identifier(), kFolder, {"/opt/app", "varnex://verify?token=s3cr3t"}, "/");
  EXPECT_FALSE(sent.ok());
  ::close(go[1]);
  long received = -1;
  EXPECT_EQ(::read(result[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(wait_child(squatter), 0);
  EXPECT_EQ(received, 0) << "bytes the other user's socket received";
  ::close(ready[0]);
  ::close(result[0]);
}

// A process of another user that reaches the running instance's socket cannot hand it arguments.
TEST(SingleInstance, ListenerRefusesAnotherUsersMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  auto id = unique_identifier();
  tasks::OneShot<std::vector<std::string>> got;
  auto lock = InstanceLock::acquire(id, kFolder, [got](std::vector<std::string> args, std::string) { got.set(args); });
  ASSERT_TRUE(lock);
  sockaddr_un addr;
  const socklen_t len = abstract_address(instance_socket_name(id, kFolder), addr);
  const std::string message = R"({"args":["/opt/app","varnex://verify?token=forged"],"cwd":"/"})";
  EXPECT_EQ(wait_child(start_as_nobody([&] {
              int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
              if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return 1;
              // The listener may already have dropped the connection: that refusal must not kill the sender.
              (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
              ::close(fd);
              return 0;
            })),
            0);
  // The listener serves in order: the refused message would have come first.
  ASSERT_TRUE(forward_to_running_instance(id, kFolder, {"mine"}, "/").ok());
  auto args = got.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, std::vector<std::string>{"mine"});
}

TEST(SingleInstance, MalformedMessagesAreDroppedAndServingGoesOn) {
  auto id = unique_identifier();
  tasks::OneShot<std::vector<std::string>> got;
  auto lock = InstanceLock::acquire(id, kFolder, [got](std::vector<std::string> args, std::string) { got.set(args); });
  ASSERT_TRUE(lock);
  // A raw client that sends garbage, then a proper start.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr;
  const socklen_t len = abstract_address(instance_socket_name(id, kFolder), addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_GT(::write(fd, "{not json", 9), 0);
  ::close(fd);
  ASSERT_TRUE(forward_to_running_instance(id, kFolder, {"a", "b"}, "/").ok());
  auto args = got.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (std::vector<std::string>{"a", "b"}));
}

TEST(SingleInstance, SocketNameCarriesIdentifierUserAndDataFolder) {
  const std::string name = instance_socket_name("com.varnex.desktop", kFolder);
  const std::string prefix = "com.varnex.desktop.single-instance." + std::to_string(::getuid()) + ".";
  ASSERT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(name.size(), prefix.size() + 16) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << name;
  EXPECT_EQ(instance_socket_name("com.varnex.desktop", kFolder.string() + "/"), name);
  EXPECT_NE(instance_socket_name("com.varnex.desktop", kFolder / "x"), name);
}

}  // namespace
}  // namespace varnex::framework
