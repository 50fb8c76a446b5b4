#include "common/fs/checked_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace varnex::fs {
namespace {

constexpr std::size_t kChunkBytes = 1 << 16;

}  // namespace

FileResult<UniqueFd> open_copy_source(const std::filesystem::path& path, bool follow_link) {
  // O_NONBLOCK: a FIFO put where a file was expected would otherwise hold the open until someone writes to it.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd in(::open(path.c_str(), flags));
  if (!in.valid()) return FileError{FileStep::OpenSource, errno};
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return FileError{FileStep::OpenSource, errno};
  if (!S_ISREG(st.st_mode)) return FileError{FileStep::NotRegular, 0};
  // Reads of a regular file never wait anyway; the flag is taken off so the descriptor behaves as usual.
  (void)::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  return in;
}

FileResult<bool> write_new_file(int dir_fd, const std::string& name, const NewFileRules& rules,
                                const std::function<std::optional<FileError>(int fd)>& fill) {
  const mode_t created = rules.mode ? static_cast<mode_t>(*rules.mode & 07777) : 0666;
  UniqueFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, created));
  if (!out.valid()) return FileError{FileStep::Create, errno};
  const auto abandon = [&](FileError e) {
    out.reset();
    ::unlinkat(dir_fd, name.c_str(), 0);
    return e;
  };
  // The mode asked for is narrowed by the umask at creation, never widened; it is set exactly all the same.
  if (rules.mode && ::fchmod(out.get(), created) != 0) return abandon({FileStep::Create, errno});
  if (auto failed = fill(out.get())) return abandon(*failed);
  if (::fsync(out.get()) != 0) return abandon({FileStep::Flush, errno});
  if (::close(out.release()) != 0) return abandon({FileStep::Flush, errno});
  return true;
}

FileResult<std::uint64_t> copy_to_new_file(int source_fd, int dir_fd, const std::string& name,
                                           const NewFileRules& rules) {
  std::uint64_t total = 0;
  auto written = write_new_file(dir_fd, name, rules, [&](int out) -> std::optional<FileError> {
    auto buffer = std::make_unique<char[]>(kChunkBytes);
    for (;;) {
      const ssize_t n = ::read(source_fd, buffer.get(), kChunkBytes);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FileError{FileStep::Read, errno};
      }
      if (n == 0) return std::nullopt;
      total += static_cast<std::uint64_t>(n);
      if (total > rules.limit) return FileError{FileStep::TooLarge, 0};
      if (const int e = write_all(out, buffer.get(), static_cast<std::size_t>(n)); e != 0)
        return FileError{FileStep::Write, e};
    }
  });
  if (!written) return written.error();
  return total;
}

}  // namespace varnex::fs
