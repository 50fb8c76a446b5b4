/*
 * Proves that a file is one intact archive by reading it to the end. The first 512 bytes choose
 * the check: gzip members are inflated and the output thrown away, while a plain tar is walked
 * from header to header. Both read by explicit offset through one descriptor, so probing the
 * header leaves nothing to rewind. The first broken rule ends the walk with an error. For a gzip
 * file only the compression layer is judged; a tar inside it is not looked at.
 */
#include "installer/src/stage1/image_integrity.h"

#include "common/process/cli.h"

#include <fmt/format.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace varnex::installer {
namespace {

constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::size_t kBlock = 512;

bool is_gzip(std::string_view header) {
  return header.size() >= 2 && static_cast<unsigned char>(header[0]) == 0x1f &&
         static_cast<unsigned char>(header[1]) == 0x8b;
}

// The magic fills bytes 257 to 262, so a shorter header cannot match. Both the POSIX spelling,
// ending in a null, and the GNU one, ending in a space, count.
bool is_tar(std::string_view header) {
  if (header.size() < 263) return false;
  const std::string_view magic = header.substr(257, 6);
  return magic == std::string_view("ustar\0", 6) || magic == std::string_view("ustar ", 6);
}

// Owns the descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
Result<std::size_t> read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  // pread may give less than was asked for, so the loop goes on until the buffer is full or the
  // file ends. Callers can therefore take a short count as the end.
  while (got < size) {
    const ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(desktop::cli::os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Status verify_gzip(int fd, std::uint64_t max_expanded) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper and check its trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return err("could not start the gzip check");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  std::vector<char> in(kReadChunk);
  std::vector<unsigned char> out(kReadChunk);
  std::uint64_t offset = 0;
  // Summed over all members and never reset, so many small members cannot together pass the cap.
  std::uint64_t expanded = 0;
  std::uint64_t members = 0;
  // Starts open because the caller has already seen the first member's magic.
  bool member_open = true;
  bool eof = false;
  bool output_full = false;  // inflate may hold more output although all input is in
  for (;;) {
    if (z.avail_in == 0 && !eof) {
      auto got = read_at(fd, in.data(), in.size(), offset);
      if (!got) return err("read: " + got.error());
      offset += *got;
      eof = *got == 0;
      z.next_in = reinterpret_cast<unsigned char*>(in.data());
      z.avail_in = static_cast<uInt>(*got);
    }
    if (!member_open) {
      // Between members: the rest must be another member, or nothing at all.
      if (z.avail_in == 0 && eof) return {};
      if (z.avail_in < 2 && !eof) {
        // Keep the one byte and read on so the next magic can be seen whole.
        const unsigned char first = *z.next_in;
        // The refill above leaves at least one byte unless the file has ended, so exactly one is
        // held here. It was saved first because this read may overwrite the place where it lay.
        auto got = read_at(fd, in.data() + 1, in.size() - 1, offset);
        if (!got) return err("read: " + got.error());
        offset += *got;
        eof = *got == 0;
        in[0] = static_cast<char>(first);
        z.next_in = reinterpret_cast<unsigned char*>(in.data());
        z.avail_in = static_cast<uInt>(1 + *got);
      }
      if (z.avail_in < 2 || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b)
        return err(fmt::format("data after gzip member {} that is not another member", members));
      if (inflateReset(&z) != Z_OK) return err("could not restart the gzip check");
      member_open = true;
    }
    if (z.avail_in == 0 && eof && !output_full)
      return err(fmt::format("gzip member {} ends early (the file is cut)", members + 1));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    expanded += out.size() - z.avail_out;
    output_full = z.avail_out == 0;
    // Tested after each output buffer, so at most one buffer of 1 MiB is unpacked beyond the cap
    // before the run stops.
    if (expanded > max_expanded)
      return err(fmt::format("the image unpacks to more than {} bytes", max_expanded));
    if (rc == Z_STREAM_END) {
      // zlib has checked this member's CRC-32 and length against its trailer.
      ++members;
      member_open = false;
      continue;
    }
    // At the end of a cut file this call writes nothing, which clears output_full, and the next
    // turn reports the early end instead of looping.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) continue;  // needs more input
    if (rc != Z_OK)
      return err(fmt::format("gzip member {} is damaged: {}", members + 1, z.msg != nullptr ? z.msg : "bad data"));
  }
}

// Takes leading spaces, octal digits, then only spaces or nulls: "0000644" and a null give 420. A
// field without digits is nullopt, not zero.
std::optional<std::uint64_t> octal_field(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Beyond this bound, multiplying by 8 would push high bits out of the 64.
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  return v;
}

std::optional<std::uint64_t> size_field(const unsigned char* p) {
  if ((p[0] & 0x80) == 0) return octal_field(p, 12);
  // Base-256 form for large sizes: the first byte's low bits and the eleven after it, big-endian.
  if ((p[0] & 0x40) != 0) return std::nullopt;  // negative
  // With 0x80 first and 2, 0, 0, 0, 0 as the last five bytes, the result is 2 * 2^32 = 8589934592,
  // one more than eleven octal digits can hold.
  std::uint64_t v = p[0] & 0x3f;
  for (int i = 1; i < 12; ++i) {
    if (v > (UINT64_MAX >> 8)) return std::nullopt;
    v = (v << 8) | p[i];
  }
  return v;
}

bool checksum_ok(const unsigned char* h) {
  auto stored = octal_field(h + 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  // The checksum field counts as eight spaces, whatever it holds, because the sum is defined that
  // way; adding its real bytes would make good headers fail.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == *stored;
}

Status verify_tar(int fd, std::uint64_t file_size) {
  std::array<unsigned char, kBlock> h{};
  std::uint64_t offset = 0;
  std::uint64_t entries = 0;
  for (;;) {
    if (offset + kBlock > file_size)
      return err(fmt::format("tar archive ends at byte {} before its end-of-archive blocks (the file is cut)", offset));
    auto got = read_at(fd, reinterpret_cast<char*>(h.data()), kBlock, offset);
    if (!got) return err("read: " + got.error());
    if (*got != kBlock) return err(fmt::format("tar archive ends at byte {} (the file is cut)", offset));
    // Must come before the checksum test: a zero block has no digits in its checksum field and
    // would be reported as damaged.
    const bool zero = std::all_of(h.begin(), h.end(), [](unsigned char c) { return c == 0; });
    if (zero) break;
    if (!checksum_ok(h.data())) return err(fmt::format("tar header at byte {} has a bad checksum", offset));
    auto size = size_field(h.data() + 124);
    if (!size) return err(fmt::format("tar header at byte {} has a bad size", offset));
    // Entry data fills whole blocks: a size of 300000 takes 586 blocks, or 300032 bytes. A size
    // near the 64-bit maximum wraps to a smaller number here, which the first half of the next
    // test catches.
    const std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (padded < *size || padded > file_size - offset - kBlock)
      return err(fmt::format("tar entry at byte {} runs past the end of the file (the file is cut)", offset));
    offset += kBlock + padded;
    ++entries;
  }
  // The first zero block is at `offset`; the second must follow, then only zeros (record padding).
  std::vector<char> rest(kReadChunk);
  std::uint64_t pos = offset + kBlock;
  // Only the room for the second block is tested here; the loop below checks that its bytes are
  // zero, along with the padding.
  if (pos + kBlock > file_size) return err("tar archive lacks its second end-of-archive block (the file is cut)");
  while (pos < file_size) {
    auto n = read_at(fd, rest.data(), static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), file_size - pos)),
                     pos);
    if (!n) return err("read: " + n.error());
    if (*n == 0) break;
    if (std::any_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*n), [](char c) { return c != 0; }))
      return err(fmt::format("data after the end of the tar archive ({} entries)", entries));
    pos += *n;
  }
  return {};
}

}  // namespace

Status verify_image_stream(const std::filesystem::path& file, std::uint64_t max_expanded) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return err(desktop::cli::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return err(desktop::cli::os_error_text(errno));
  // The walk needs a real length and reads at offsets, which pipes and devices do not offer
  // dependably.
  if (!S_ISREG(st.st_mode)) return err("not a file");
  std::array<char, kBlock> header{};
  auto got = read_at(fd.get(), header.data(), header.size(), 0);
  if (!got) return err("read: " + got.error());
  // The view covers only the bytes read, so a very short file fails the length tests instead of
  // being judged on the buffer's zero fill.
  const std::string_view head(header.data(), *got);
  if (is_gzip(head)) return verify_gzip(fd.get(), max_expanded);
  if (is_tar(head)) {
    if (static_cast<std::uint64_t>(st.st_size) > max_expanded)
      return err(fmt::format("the image is larger than {} bytes", max_expanded));
    return verify_tar(fd.get(), static_cast<std::uint64_t>(st.st_size));
  }
  return err("neither a gzip stream nor a tar archive");
}

}  // namespace varnex::installer
