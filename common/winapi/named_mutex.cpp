/*
 * Uses the kernel's rule that an abstract Unix socket address can be bound only once as a
 * machine-wide named lock. A full name is turned into a socket name, and binding it either creates
 * the object or shows that it is taken. In the second case a short connection asks the kernel for
 * the holder's user. NamedMutex owns the listening descriptor, so closing that descriptor frees
 * the name.
 */
#include "common/winapi/named_mutex.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace varnex::winapi {

// NamedMutex has no public way to adopt a descriptor; this friend is how create_named_mutex hands
// over a listening socket, which the object then closes.
struct NamedMutexAccess {
  static NamedMutex make(int fd, std::string name) {
    NamedMutex m;
    m.fd_ = fd;
    m.name_ = std::move(name);
    return m;
  }
};

namespace {

constexpr std::string_view kMutexSocketPrefix = "varnex-mutex/";

socklen_t fill_address(sockaddr_un& addr, const std::string& name) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Byte 0 of sun_path stays NUL, which marks the address as abstract. Callers must check fits()
  // first, since nothing here bounds the copy.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length counts exactly the bytes in use: in an abstract address, trailing zeros would be
  // part of the name and make it a different one.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// With Linux's 108-byte sun_path the longest name is 106 bytes.
bool fits(const std::string& name) { return !name.empty() && name.size() < sizeof(sockaddr_un{}.sun_path) - 1; }

// Connects without blocking and reads the listener's user as the kernel saw it when it started listening.
std::optional<uid_t> query_holder(const std::string& name, bool* exists) {
  *exists = false;
  sockaddr_un addr;
  const socklen_t len = fill_address(addr, name);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  int rc;
  while ((rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len)) < 0 && errno == EINTR) {
  }
  if (rc < 0) {
    // A full accept queue still means that someone holds the name; who, it does not tell.
    *exists = errno == EAGAIN;
    ::close(fd);
    return std::nullopt;
  }
  *exists = true;
  // Stream connects succeed once queued, without an accept, so the credentials can be read even
  // though the holder never answers.
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  std::optional<uid_t> uid;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 && cred_len == sizeof cred) uid = cred.uid;
  ::close(fd);
  return uid;
}

}  // namespace

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    // Assigning over a held mutex releases its old name first. Without the self check this would
    // close the descriptor being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

NamedMutex::~NamedMutex() {
  if (fd_ >= 0) ::close(fd_);
}

uid_t logon_uid() {
  const uid_t uid = ::getuid();
  std::ifstream map("/proc/self/uid_map");
  std::string line;
  while (std::getline(map, line)) {
    std::istringstream fields(line);
    unsigned long long inside = 0, outside = 0, count = 0;
    if (!(fields >> inside >> outside >> count)) continue;
    // With the map line "0 1000 1", user 0 inside the namespace gives 1000 + (0 - 0) = 1000. If no
    // line covers the user or the map cannot be read, the plain user id is returned.
    if (uid >= inside && uid - inside < count) return static_cast<uid_t>(outside + (uid - inside));
  }
  return uid;
}

bool is_own_or_elevated_user(uid_t holder) {
  return holder == 0 || holder == ::getuid() || holder == ::geteuid() || holder == logon_uid();
}

std::string named_mutex_socket_name(std::string_view full_name) {
  constexpr std::string_view global = "Global\\";
  constexpr std::string_view local = "Local\\";
  auto valid = [](std::string_view n) {
    return !n.empty() && n.find('\\') == std::string_view::npos && n.find('\0') == std::string_view::npos;
  };
  if (full_name.substr(0, global.size()) == global) {
    const auto n = full_name.substr(global.size());
    // `Global\App` becomes varnex-mutex/Global/App, while `Local\App` for logon user 1000 becomes
    // varnex-mutex/Local/1000/App. The prefixes are compared with case.
    return valid(n) ? fmt::format("{}Global/{}", kMutexSocketPrefix, n) : std::string();
  }
  if (full_name.substr(0, local.size()) == local) {
    const auto n = full_name.substr(local.size());
    return valid(n) ? fmt::format("{}Local/{}/{}", kMutexSocketPrefix, logon_uid(), n) : std::string();
  }
  return {};
}

MutexCreation create_named_mutex(std::string_view full_name) {
  MutexCreation out;
  const std::string name = named_mutex_socket_name(full_name);
  if (!fits(name)) {
    out.error = fmt::format("invalid mutex name {}", full_name);
    return out;
  }
  // Close-on-exec matters: a program started by the holder would otherwise inherit the socket and
  // keep the name taken after the holder drops it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  sockaddr_un addr;
  const socklen_t len = fill_address(addr, name);
  // Bind tests and takes the name in one step, so of two processes racing for it just one
  // succeeds.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    // Askers connect only to read the holder's user and close again; nobody is ever accepted, so the queue is
    // as long as the system allows.
    if (::listen(fd, SOMAXCONN) != 0) {
      out.error = std::strerror(errno);
      ::close(fd);
      return out;
    }
    out.outcome = MutexCreation::Outcome::Created;
    out.mutex = NamedMutexAccess::make(fd, std::string(full_name));
    return out;
  }
  // Saved first, because close may change errno.
  const int e = errno;
  ::close(fd);
  if (e != EADDRINUSE) {
    out.error = std::strerror(e);
    return out;
  }
  bool exists = false;
  // The failed bind alone decides AlreadyExists. The holder may have gone since, or may not be
  // listening yet, and then holder_uid stays empty.
  out.holder_uid = query_holder(name, &exists);
  out.outcome = MutexCreation::Outcome::AlreadyExists;
  return out;
}

std::optional<uid_t> named_mutex_holder(std::string_view full_name) {
  const std::string name = named_mutex_socket_name(full_name);
  if (!fits(name)) return std::nullopt;
  bool exists = false;
  return query_holder(name, &exists);
}

}  // namespace varnex::winapi
