// Windows named pipes (`\\.\pipe\NAME`) on this platform: each pipe is the Unix stream socket NAME in the pipe
// folder, so a client opens a pipe by connecting to that socket and a server (a real `ssh-agent -a PATH`, a
// test's scripted peer) serves it by listening there. The pipe folder is VARNEX_PIPE_DIR, else a private folder
// `varnex-pipes` under XDG_RUNTIME_DIR, else under the user's temporary folder.
//
// Open failures carry the Windows error code a pipe client would see, with its system text in the form
// "{text} (os error {code})".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/net/stream_io.h"
#include "common/result.h"

namespace varnex::winapi {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorFilenameTooLong = 206;
constexpr std::uint32_t kErrorPipeBusy = 231;

struct PipeError {
  std::uint32_t code = 0;
  std::string message;  // "All pipe instances are busy. (os error 231)"
};

std::filesystem::path pipe_dir();

// The socket behind `\\.\pipe\NAME`. Errors: a text that is not a local pipe name, or a NAME that is empty,
// "." or "..", or holds a slash or a backslash.
BasicResult<std::filesystem::path, PipeError> pipe_socket_path(std::string_view pipe_name);

// Opens the pipe as a client for reading and writing (a connected, non-blocking stream). A pipe with no server
// is ERROR_FILE_NOT_FOUND; a server whose queue of waiting clients is full is ERROR_PIPE_BUSY.
BasicResult<net::UniqueFd, PipeError> open_pipe_client(std::string_view pipe_name);

// Serves a pipe: creates the pipe folder (owner only) when missing, replaces a stale socket, listens.
BasicResult<net::UniqueFd, PipeError> create_pipe_server(std::string_view pipe_name, int backlog = 16);

}  // namespace varnex::winapi
