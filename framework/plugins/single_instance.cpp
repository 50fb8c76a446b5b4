#include "framework/plugins/single_instance.h"

#include <fmt/format.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "framework/app.h"

namespace varnex::framework {
namespace {

constexpr const char* kSingleInstanceLogTarget = "varnex_framework::plugins::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;

socklen_t make_address(const std::string& identifier, const std::filesystem::path& data_folder, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string name = instance_socket_name(identifier, data_folder).substr(0, sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// The same folder written differently (relative, with "..", a trailing separator, through a link) gives one key.
std::string folder_key_text(const std::filesystem::path& folder) {
  std::error_code ec;
  auto path = std::filesystem::absolute(folder, ec);
  if (ec) path = folder;
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return (ec ? path : canonical).string();
}

// libsodium's SHA-256, not OpenSSL's: OpenSSL's first call loads its configuration and providers, which stay
// resident for the whole life of a process that otherwise may never need them.
std::string short_sha256_hex(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string hex;
  for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The abstract namespace has no file permissions: the peer's user, as the kernel saw it at connect or listen,
// is the only proof of who is on the other end.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 && cred_len == sizeof cred &&
         cred.uid == ::geteuid();
}

}  // namespace

std::string instance_socket_name(const std::string& identifier, const std::filesystem::path& data_folder) {
  return fmt::format("{}.single-instance.{}.{}", identifier, ::getuid(), short_sha256_hex(folder_key_text(data_folder)));
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& identifier,
                                                    const std::filesystem::path& data_folder, OnMessage on_message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un addr;
  socklen_t len = make_address(identifier, data_folder, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->listen_fd_ = fd;
  lock->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  lock->on_message_ = std::move(on_message);
  lock->thread_ = std::make_unique<std::thread>([l = lock.get()] { l->serve(); });
  return lock;
}

InstanceLock::~InstanceLock() {
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (thread_ && thread_->joinable()) thread_->join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void InstanceLock::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only the same user may hand over arguments.
    if (!peer_is_same_user(c)) {
      VLOG_WARN(kSingleInstanceLogTarget, "refused a connection from another user");
      ::close(c);
      continue;
    }
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > kMaxMessage) {
        ok = false;
        break;
      }
    }
    ::close(c);
    if (!ok) {
      VLOG_WARN(kSingleInstanceLogTarget, "dropped an incomplete message of a second start");
      continue;
    }
    auto j = nlohmann::json::parse(data, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("args") || !j["args"].is_array()) {
      VLOG_WARN(kSingleInstanceLogTarget, "dropped a malformed message of a second start");
      continue;
    }
    std::vector<std::string> args;
    for (const auto& a : j["args"])
      if (a.is_string()) args.push_back(a.get<std::string>());
    std::string cwd = j.contains("cwd") && j["cwd"].is_string() ? j["cwd"].get<std::string>() : "";
    on_message_(std::move(args), std::move(cwd));
  }
}

Status forward_to_running_instance(const std::string& identifier, const std::filesystem::path& data_folder,
                                   const std::vector<std::string>& args, const std::string& cwd) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(std::strerror(errno));
  sockaddr_un addr;
  socklen_t len = make_address(identifier, data_folder, addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return err(e);
  }
  // The arguments may carry a sign-in link with its token: they go to no one but our own user.
  if (!peer_is_same_user(fd)) {
    ::close(fd);
    return err("the single-instance socket is held by another user");
  }
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string data = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = std::strerror(errno);
      ::close(fd);
      return err(e);
    }
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

bool SingleInstance::initialize(Application& app) {
  const std::string& id = app.config().identifier;
  const std::filesystem::path folder = data_folder_.empty() ? app.data_dir() : data_folder_;
  auto on_message = [this, &app](std::vector<std::string> args, std::string cwd) {
    Application::run_on_main_thread([this, &app, args = std::move(args), cwd = std::move(cwd)]() mutable {
      if (callback_) callback_(app, std::move(args), std::move(cwd));
    });
  };
  // Two tries: the running instance may be ending between our bind and our connect.
  for (int attempt = 0; attempt < 2; ++attempt) {
    lock_ = InstanceLock::acquire(id, folder, on_message);
    if (lock_) return true;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    auto sent = forward_to_running_instance(id, folder, app.args(), ec ? std::string() : cwd.string());
    if (sent) {
      VLOG_INFO(kSingleInstanceLogTarget, "another instance is running; handed over the arguments");
      return false;
    }
    VLOG_WARN(kSingleInstanceLogTarget, "could not hand over to the single-instance socket's holder: {}", sent.error());
  }
  VLOG_WARN(kSingleInstanceLogTarget, "single-instance socket unavailable; running without it");
  return true;
}

void SingleInstance::shutdown(Application&) { lock_.reset(); }

}  // namespace varnex::framework
