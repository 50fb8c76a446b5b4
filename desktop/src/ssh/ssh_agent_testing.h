// Test helpers for the SSH agent tests: an agent-protocol client on a socket, a Unix-socket server that serves
// each connection with a given function, and a fixture that gives each test its own SSH folder and an empty key
// store.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/net/stream_io.h"
#include "common/ssh/agent_protocol.h"
#include "common/testing/scoped_env.h"
#include "common/testing/ssh_tools.h"
#include "desktop/src/ssh/ssh_agent_bridge.h"
#include "desktop/src/ssh/ssh_keystore.h"

namespace varnex::desktop::ssh::testing {

inline net::UniqueFd connect_unix(const std::filesystem::path& path) {
  net::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect " << path;
  return fd;
}

inline void send_raw(int fd, const std::vector<std::uint8_t>& bytes) {
  ASSERT_TRUE(net::write_all(fd, bytes, nullptr, std::chrono::seconds(5)));
}

// One request and its reply; nothing when the peer closed or failed.
inline std::optional<std::vector<std::uint8_t>> exchange(int fd, const std::vector<std::uint8_t>& message) {
  if (!varnex::ssh::agent::write_message(fd, message, nullptr, std::chrono::seconds(5))) return std::nullopt;
  auto reply = varnex::ssh::agent::read_message(fd, {1024 * 1024, std::chrono::seconds(10)}, nullptr);
  if (!reply || !reply->has_value()) return std::nullopt;
  return **reply;
}

// True when the peer closed the connection within `limit` (anything it sent first is skipped).
inline bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  std::uint8_t b;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (net::wait_readable(fd, nullptr, left) != net::WaitOutcome::Ready) return false;
    ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN) return true;
  }
  return false;
}

// Listens on a Unix socket and runs `serve` for each connection on its own thread.
class UnixServer {
 public:
  UnixServer(std::filesystem::path path, std::function<void(int)> serve) : path_(std::move(path)) {
    listener_ = net::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    std::filesystem::remove(path_);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_.get(), 64) != 0)
      ADD_FAILURE() << "cannot listen on " << path_;
    stop_ = net::StopSignal::create();
    acceptor_ = std::thread([this, serve] {
      for (;;) {
        if (net::wait_readable(listener_.get(), stop_.get(), std::chrono::milliseconds(-1)) != net::WaitOutcome::Ready)
          return;
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([fd, serve] {
          serve(fd);
          ::close(fd);
        });
      }
    });
  }
  ~UnixServer() {
    stop_->fire();
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.join();
    std::filesystem::remove(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  net::UniqueFd listener_;
  std::shared_ptr<net::StopSignal> stop_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets an SSH folder of its own (VARNEX_SSH_HOME), no config file unless it writes one, and an SSH
// agent side of its own: an empty key store and no bridge.
class SshHomeTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(ssh_dir()); }
  void TearDown() override { stop_agent_bridge(*agent_); }
  SshKeyStore& key_store() { return agent_->keys(); }
  std::filesystem::path ssh_dir() const { return home.path() / ".ssh"; }
  std::filesystem::path key(const std::string& name) const { return ssh_dir() / name; }

  testing_support::TempDir home;
  testing_support::ScopedEnv ssh_home{"VARNEX_SSH_HOME", home.path().string()};
  testing_support::ScopedEnv config{"VARNEX_SSH_CONFIG_PATH", (home.path() / ".ssh" / "config").string()};
  std::shared_ptr<SshAgent> agent_ = std::make_shared<SshAgent>();
};

// ssh-keygen -Y sign with the key behind `agent_socket`, then -Y verify against the public key; true when the
// tool accepted the signature.
inline bool sign_and_verify_through(const std::filesystem::path& agent_socket, const std::filesystem::path& pub,
                                    const std::filesystem::path& work, std::string* output = nullptr) {
  auto msg = work / "message.txt";
  std::ofstream(msg) << "signed through the agent\n";
  std::filesystem::remove(msg.string() + ".sig");
  auto s = testing_support::run_tool({"ssh-keygen", "-Y", "sign", "-f", pub.string(), "-n", "file", msg.string()},
                                     {{"SSH_AUTH_SOCK", agent_socket.string()}});
  if (output) *output = s.output;
  if (s.exit_code != 0) return false;
  auto allowed = work / "allowed_signers";
  std::ofstream(allowed) << "signer@test " << slurp(pub);
  auto v = testing_support::run_tool({"ssh-keygen", "-Y", "verify", "-f", allowed.string(), "-I", "signer@test", "-n",
                                      "file", "-s", msg.string() + ".sig"},
                                     {}, slurp(msg));
  if (output) *output += v.output;
  return v.exit_code == 0;
}

}  // namespace varnex::desktop::ssh::testing
