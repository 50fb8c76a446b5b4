/*
 * Decides at start-up whether this process becomes the running instance or hands its arguments to
 * one. Initialization first tries to take the socket name; the holder reads later messages, checks
 * them and posts them to the main thread for the callback. If the name cannot be taken, the same
 * name is used to connect and send. The end of the stream marks the end of a message and no reply
 * follows, so a successful hand-over means the bytes were sent, not that the callback ran.
 */
#include "framework/plugins/single_instance.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "framework/app.h"
#include "framework/local_socket.h"

namespace varnex::framework {
namespace {

constexpr const char* kSingleInstanceLogTarget = "varnex_framework::plugins::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;

// The same folder written differently (relative, with "..", a trailing separator, through a link) gives one key.
std::string folder_key_text(const std::filesystem::path& folder) {
  std::error_code ec;
  auto path = std::filesystem::absolute(folder, ec);
  if (ec) path = folder;
  path = path.lexically_normal();
  // Normalizing "/data/app/" keeps the trailing separator, which shows as an empty file name; its
  // parent is "/data/app". The root has no relative part and stays as it is.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // Resolves links in the part that exists, so a folder not yet created still gets a key; on an
  // error the normalized path serves instead.
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return (ec ? path : canonical).string();
}

// libsodium's SHA-256, not OpenSSL's: OpenSSL's first call loads its configuration and providers, which stay
// resident for the whole life of a process that otherwise may never need them.
std::string short_sha256_hex(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string hex;
  // Eight digest bytes, zero-padded, give a fixed 16 hex digits and keep the socket name short.
  for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Only the same user may hand over arguments, or be handed them.
bool same_user(uid_t uid) { return uid == ::geteuid(); }

// An owner that cannot be determined counts as a different user.
bool peer_is_same_user(int fd) {
  const auto uid = peer_uid(fd);
  return uid && same_user(*uid);
}

// One later start's message: its arguments and working folder as JSON, read to the sender's end of the stream.
void take_message(int c, const InstanceLock::OnMessage& on_message) {
  // Limits each wait for data to two seconds; a sender silent for longer makes the read fail and
  // its message is dropped.
  timeval tv{2, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(c, buf, sizeof buf);
    // A sender that dies halfway also ends the stream here; its cut-off JSON then fails to parse
    // below.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so a message of exactly 1048576 bytes is still accepted and the
    // buffer exceeds the limit by at most one read.
    if (data.size() > kMaxMessage) {
      ok = false;
      break;
    }
  }
  ::close(c);
  if (!ok) {
    VLOG_WARN(kSingleInstanceLogTarget, "dropped an incomplete message of a second start");
    return;
  }
  // With exceptions off, bad input yields a discarded value instead of throwing.
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("args") || !j["args"].is_array()) {
    VLOG_WARN(kSingleInstanceLogTarget, "dropped a malformed message of a second start");
    return;
  }
  std::vector<std::string> args;
  // Entries that are not strings are skipped, and a missing folder becomes an empty string;
  // neither drops the message.
  for (const auto& a : j["args"])
    if (a.is_string()) args.push_back(a.get<std::string>());
  std::string cwd = j.contains("cwd") && j["cwd"].is_string() ? j["cwd"].get<std::string>() : "";
  on_message(std::move(args), std::move(cwd));
}

}  // namespace

// Holder and sender must both build the name here, or they would not meet. Identifier "demo" and
// user 1000 give "demo.single-instance.1000." followed by the 16 hash digits.
std::string instance_socket_name(const std::string& identifier, const std::filesystem::path& data_folder) {
  return fmt::format("{}.single-instance.{}.{}", identifier, ::getuid(), short_sha256_hex(folder_key_text(data_folder)));
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& identifier,
                                                    const std::filesystem::path& data_folder, OnMessage on_message) {
  LocalSocketServer::Handlers handlers;
  handlers.trusted = same_user;
  handlers.refused = [] { VLOG_WARN(kSingleInstanceLogTarget, "refused a connection from another user"); };
  handlers.serve = [on_message = std::move(on_message)](int c) { take_message(c, on_message); };
  auto server = LocalSocketServer::listen(instance_socket_name(identifier, data_folder), false, std::move(handlers));
  // Any failure to listen gives null, not just a name already taken, so the caller learns which it
  // was by trying to connect.
  if (!server) return nullptr;
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->server_ = std::move(server);
  return lock;
}

// Defined here because the header only forward-declares LocalSocketServer, and unique_ptr needs
// the complete type to delete it.
InstanceLock::~InstanceLock() = default;

Status forward_to_running_instance(const std::string& identifier, const std::filesystem::path& data_folder,
                                   const std::vector<std::string>& args, const std::string& cwd) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(std::strerror(errno));
  sockaddr_un addr;
  socklen_t len = abstract_socket_address(instance_socket_name(identifier, data_folder), addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // The text is taken before close, which may overwrite errno.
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
  // Arguments may hold bytes that are not UTF-8, on which dump would throw by default; they are
  // replaced instead.
  std::string data = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::size_t sent = 0;
  while (sent < data.size()) {
    // Without MSG_NOSIGNAL, a holder that closes early would end this process with SIGPIPE instead
    // of an EPIPE error. One send may take only part of the data, hence the offset.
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

// True lets this start go on; false means the arguments were handed over.
bool SingleInstance::initialize(Application& app) {
  const std::string& id = app.config().identifier;
  const std::filesystem::path folder = data_folder_.empty() ? app.data_dir() : data_folder_;
  auto on_message = [this, &app](std::vector<std::string> args, std::string cwd) {
    // The posted task refers to the plug-in and the application without owning them, so both must
    // still exist when it runs.
    Application::run_on_main_thread([this, &app, args = std::move(args), cwd = std::move(cwd)]() mutable {
      if (callback_) callback_(app, std::move(args), std::move(cwd));
    });
  };
  // Two tries: the running instance may be ending between our bind and our connect.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The handler is copied, not moved, because a second try needs it again.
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
  // Going on without the lock is preferred to not starting; lock_ stays null, which shutdown
  // accepts.
  return true;
}

// Gives up the name, so a later start can become the running instance.
void SingleInstance::shutdown(Application&) { lock_.reset(); }

}  // namespace varnex::framework
