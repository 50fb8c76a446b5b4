// Writing a new file that nothing else may hold and copying a file into one: the file is created exclusively
// (an existing name or a link at the name is refused, never written through), its mode is set exactly whatever
// the umask, a short read or a partial write goes on until the end, and the content is flushed to disk before
// success is reported. A failed write removes the file it created. Callers word each failure themselves from
// the step and the errno value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "common/fs/fd.h"
#include "common/result.h"

namespace varnex::fs {

// Where a write or a copy stopped.
enum class FileStep {
  OpenSource,  // the source could not be opened (a link there when links are refused: ELOOP)
  NotRegular,  // the source is not a regular file (code is 0)
  Create,      // the new file could not be made (EEXIST for a name already taken, ELOOP for a link)
  Read,        // reading the source failed
  TooLarge,    // the source holds more than the limit (code is 0)
  Write,       // writing the new file failed
  Flush,       // flushing or closing the new file failed
};

struct FileError {
  FileStep step = FileStep::Create;
  int code = 0;  // the errno value; 0 where the step says it all
};
template <typename T>
using FileResult = BasicResult<T, FileError>;

struct NewFileRules {
  // Set exactly on the new file; none: created as 0666 less the umask (the default mode of a new file).
  std::optional<unsigned> mode;
  // More bytes than this from the source are refused.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
};

// Opens `path` as the source of a copy: a regular file, opened without waiting on a FIFO's writer or taking a
// terminal. With `follow_link` false a link at the last name is refused.
FileResult<UniqueFd> open_copy_source(const std::filesystem::path& path, bool follow_link);

// Creates `name` in the open folder `dir_fd` (AT_FDCWD: `name` is a path) as described above, lets `fill` write
// the content into the open file (it answers 0 or the failed step with its errno value), then flushes and
// closes it.
FileResult<bool> write_new_file(int dir_fd, const std::string& name, const NewFileRules& rules,
                                const std::function<std::optional<FileError>(int fd)>& fill);

// The same with the content read from the open file `source_fd`, from its current offset to its end. The number
// of bytes copied.
FileResult<std::uint64_t> copy_to_new_file(int source_fd, int dir_fd, const std::string& name,
                                           const NewFileRules& rules = {});

}  // namespace varnex::fs
