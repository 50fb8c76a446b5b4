// Writes files that matter so a crash leaves either the old or the new content: a unique temporary name in
// the same folder, flushed to disk, then renamed over the target. A damaged file is set aside, not overwritten.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace varnex::fs {

struct AtomicWriteOptions {
  bool secret = false;          // mode 0600 (owner only) for files that hold secrets
  bool create_parents = true;   // create missing parent folders first
};

// Returns an empty text on success, else the system's error text.
std::string write_file_atomic(const std::filesystem::path& path, std::string_view content,
                              AtomicWriteOptions options = {});

// Removes the temporary files ("<name>.tmp-<16 hex digits>") that writers of `path` killed before their rename
// left beside it. The file's owner calls it when it starts, before it writes the file itself. Returns how many
// were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// Moves a file that cannot be used (or whatever stands at the path) to "<name>.corrupt-<Unix seconds>" in the
// same folder, so the next write of the path keeps what the user had; a name already taken gets "-2", "-3", ...
// appended. Returns the text added to the name, or the system's error text.
Result<std::string> set_aside(const std::filesystem::path& path);

// Removes the file at `path` if it can; a failure (nothing there included) is ignored, as clean-up after a
// failed step is.
void remove_quietly(const std::filesystem::path& path);

// Reads a whole file; false when it cannot be opened or read.
bool read_file(const std::filesystem::path& path, std::string& out, std::string* error = nullptr);

}  // namespace varnex::fs
