// The Windows shell (Explorer) as this platform has it: a program of the signed-in user serving the pipe
// `\\.\pipe\varnex-shell` (standins/shell). A start "with the shell's token" is a request to that program, which
// starts the program as its own user with its own environment; who the shell is comes from the pipe's peer
// credentials, never from what it says. One request per connection, framed as a 4-byte big-endian length and a
// JSON object:
//   request  {"start": "<Windows path of the program>"}
//   answer   {"pid": <process id>}  or  {"error": "<the system's text>"}
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace varnex::winapi {

inline constexpr std::string_view kShellPipeName = "\\\\.\\pipe\\varnex-shell";
inline constexpr std::size_t kShellFrameLimit = 64 * 1024;

// One frame each way; waits bounded by `limit`. Errors: the stream's texts, "frame too large", "not a JSON object".
Status write_shell_frame(int fd, const nlohmann::json& message, std::chrono::milliseconds limit);
Result<nlohmann::json> read_shell_frame(int fd, std::chrono::milliseconds limit);

// Who is at the other end of a connected Unix socket, as the kernel reports it.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
Result<PeerCredentials> peer_credentials(int fd);

}  // namespace varnex::winapi
