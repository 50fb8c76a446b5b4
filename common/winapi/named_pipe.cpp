#include "common/winapi/named_pipe.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fs/private_dir.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"

namespace varnex::winapi {
namespace {

constexpr std::string_view kPipeNamePrefix = R"(\\.\pipe\)";

PipeError pipe_error(std::uint32_t code) {
  std::string_view text;
  switch (code) {
    case kErrorFileNotFound: text = "The system cannot find the file specified."; break;
    case kErrorAccessDenied: text = "Access is denied."; break;
    case kErrorInvalidName: text = "The filename, directory name, or volume label syntax is incorrect."; break;
    case kErrorFilenameTooLong: text = "The filename or extension is too long."; break;
    case kErrorPipeBusy: text = "All pipe instances are busy."; break;
    default: text = "The system could not open the pipe."; break;
  }
  return PipeError{code, fmt::format("{} (os error {})", text, code)};
}

PipeError from_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:  // a socket file left behind by a server that is gone: no pipe instance exists
      return pipe_error(kErrorFileNotFound);
    case EACCES:
    case EPERM:
      return pipe_error(kErrorAccessDenied);
    case EAGAIN:
      return pipe_error(kErrorPipeBusy);
    default:
      return PipeError{static_cast<std::uint32_t>(e), fmt::format("{} (os error {})", net::errno_text(e), e)};
  }
}

BasicResult<sockaddr_un, PipeError> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return pipe_error(kErrorFilenameTooLong);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

}  // namespace

std::filesystem::path pipe_dir() {
  if (const char* v = std::getenv("VARNEX_PIPE_DIR"); v && *v) return v;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v) return std::filesystem::path(v) / "varnex-pipes";
  if (auto t = to_host_path(temp_dir())) return *t / "varnex-pipes";
  return std::filesystem::temp_directory_path() / "varnex-pipes";
}

BasicResult<std::filesystem::path, PipeError> pipe_socket_path(std::string_view pipe_name) {
  if (pipe_name.size() <= kPipeNamePrefix.size() || pipe_name.substr(0, kPipeNamePrefix.size()) != kPipeNamePrefix)
    return pipe_error(kErrorInvalidName);
  auto name = pipe_name.substr(kPipeNamePrefix.size());
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
    return pipe_error(kErrorInvalidName);
  return pipe_dir() / std::string(name);
}

BasicResult<net::UniqueFd, PipeError> open_pipe_client(std::string_view pipe_name) {
  auto path = pipe_socket_path(pipe_name);
  if (!path) return path.error();
  auto addr = address_of(*path);
  if (!addr) return addr.error();
  net::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return from_errno(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return from_errno(errno);
  }
  return fd;
}

BasicResult<net::UniqueFd, PipeError> create_pipe_server(std::string_view pipe_name, int backlog) {
  auto path = pipe_socket_path(pipe_name);
  if (!path) return path.error();
  if (auto s = fs::make_private_dir(path->parent_path()); !s) return PipeError{0, s.error()};
  auto addr = address_of(*path);
  if (!addr) return addr.error();
  ::unlink(path->c_str());
  net::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return from_errno(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0 ||
      ::listen(fd.get(), backlog) != 0)
    return from_errno(errno);
  return fd;
}

}  // namespace varnex::winapi
