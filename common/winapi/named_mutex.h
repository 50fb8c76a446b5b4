// Windows named mutexes (`Global\NAME`, `Local\NAME`) on this platform: a name is an abstract Unix socket that
// the creating process binds and keeps listening on for as long as it holds the object, so the name goes away
// when the holder drops it or ends (also after a crash). `Global\` is one name for the machine; `Local\` is one
// name per logon user. The abstract namespace has no permissions, so whoever asks can also learn the holder's
// user (SO_PEERCRED) and tell a name of ours from one squatted by another user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace varnex::winapi {

// A held name; dropping it releases the name.
class NamedMutex {
 public:
  NamedMutex() = default;
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();
  bool held() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }

 private:
  friend struct NamedMutexAccess;
  int fd_ = -1;
  std::string name_;
};

struct MutexCreation {
  enum class Outcome { Created, AlreadyExists, Failed };
  Outcome outcome = Outcome::Failed;
  NamedMutex mutex;                 // held when Created
  std::optional<uid_t> holder_uid;  // AlreadyExists: the holder's user as this process sees it, when it answered
  std::string error;                // Failed: why
};

// Creates the object `Global\NAME` or `Local\NAME` (any other prefix, an empty or over-long name: Failed).
MutexCreation create_named_mutex(std::string_view full_name);

// The user holding the name, or nothing when no process holds it (or it cannot be reached).
std::optional<uid_t> named_mutex_holder(std::string_view full_name);

// The logon user behind this process: its real user id, seen through a user namespace that maps it onto an
// outer user (how an elevated start runs without a root broker), so an elevated process and its starter share
// their `Local\` names.
uid_t logon_uid();

// True when a holder with this user id is this logon's own or the elevated account (user id 0): a name held
// by any other user was squatted and is not ours.
bool is_own_or_elevated_user(uid_t holder);

// The abstract socket name (without its leading NUL) behind a full object name; empty for a name of neither
// namespace.
std::string named_mutex_socket_name(std::string_view full_name);

}  // namespace varnex::winapi
