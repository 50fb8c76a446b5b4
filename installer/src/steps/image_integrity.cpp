#include "installer/src/steps/image_integrity.h"

#include "common/fs/fd.h"
#include "common/fs/page_buffer.h"
#include "common/process/cli.h"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace varnex::installer {
namespace {

constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::size_t kInflateOut = 1024 * 1024;
constexpr std::size_t kBlock = 512;
// Enough of the file's start to tell a tar from anything else (its magic ends at byte 263).
constexpr std::size_t kSniffBytes = 263;

bool all_zero(const unsigned char* p, std::size_t n) {
  // Word-wise: the zero tail of an archive can be long.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != 0) return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

std::optional<std::uint64_t> octal_field(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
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
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == *stored;
}

// A tar archive walked block by block as its bytes come: headers are checked, entry contents skipped, and after
// the first zero block only zeros may follow (at least one more block of them).
class TarWalk {
 public:
  Status feed(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (skip_ > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
        skip_ -= k;
        offset_ += k;
        p += k;
        n -= k;
        continue;
      }
      if (ended_) {
        if (!all_zero(p, n)) return err(fmt::format("data after the end of the tar archive ({} entries)", entries_));
        zeros_after_end_ += n;
        offset_ += n;
        return {};
      }
      // A header block, gathered whole (it may straddle two pieces).
      const unsigned char* block = p;
      if (held_ > 0 || n < kBlock) {
        const std::size_t k = std::min(kBlock - held_, n);
        std::memcpy(header_.data() + held_, p, k);
        held_ += k;
        p += k;
        n -= k;
        if (held_ < kBlock) return {};
        held_ = 0;
        block = header_.data();
      } else {
        p += kBlock;
        n -= kBlock;
      }
      if (auto s = header(block); !s) return s;
    }
    return {};
  }

  Status finish() const {
    if (held_ > 0 || skip_ > 0 || !ended_)
      return err(fmt::format("tar archive ends at byte {} before its end-of-archive blocks (the file is cut)",
                             offset_ + held_));
    if (zeros_after_end_ < kBlock) return err("tar archive lacks its second end-of-archive block (the file is cut)");
    return {};
  }

 private:
  Status header(const unsigned char* h) {
    const std::uint64_t at = offset_;
    offset_ += kBlock;
    if (all_zero(h, kBlock)) {
      ended_ = true;
      return {};
    }
    if (!checksum_ok(h)) return err(fmt::format("tar header at byte {} has a bad checksum", at));
    auto size = size_field(h + 124);
    if (!size) return err(fmt::format("tar header at byte {} has a bad size", at));
    const std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (padded < *size) return err(fmt::format("tar header at byte {} has a bad size", at));
    skip_ = padded;
    ++entries_;
    return {};
  }

  std::array<unsigned char, kBlock> header_{};
  std::size_t held_ = 0;
  std::uint64_t skip_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t entries_ = 0;
  bool ended_ = false;
  std::uint64_t zeros_after_end_ = 0;
};

std::string inflate_error_text(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK: return "invalid deflate block";
    case ISAL_INVALID_SYMBOL: return "invalid deflate symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER: return "invalid gzip header";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "its CRC-32 or length does not match its trailer";
    default: return fmt::format("inflate error {}", rc);
  }
}

}  // namespace

struct ImageStreamCheck::State {
  enum class Kind { Unknown, Gzip, Tar };
  // Where a gzip stream stands: inside a member, right after one (another member or zero padding may follow),
  // or in the zero padding after the last.
  enum class Gz { Member, Between, Padding };

  explicit State(ImageCheckLimits l) : limits(l) {}

  ImageCheckLimits limits;
  Kind kind = Kind::Unknown;
  std::string sniffed;  // the start of the file until its kind is known
  std::optional<std::string> failure;
  std::uint64_t fed = 0;
  std::uint64_t packed = 0;  // gzip bytes inflate has taken
  std::uint64_t expanded = 0;
  TarWalk tar;

  Gz gz = Gz::Member;
  std::uint64_t members = 0;
  bool pending_magic = false;  // a lone 0x1f after a member, waiting for the next byte
  inflate_state z{};
  std::unique_ptr<fs::PageBuffer> out;

  Status fail(std::string message) {
    failure = std::move(message);
    return err(*failure);
  }

  Status bound() {
    if (expanded > limits.max_expanded)
      return fail(fmt::format("the image unpacks to more than {} bytes", limits.max_expanded));
    // packed × ratio, saturating.
    const std::uint64_t by_ratio =
        packed > (UINT64_MAX - limits.allowance) / std::max<std::uint64_t>(limits.max_ratio, 1)
            ? UINT64_MAX
            : packed * limits.max_ratio + limits.allowance;
    if (expanded > by_ratio)
      return fail(fmt::format("the image unpacks to more than {} times its packed size ({} bytes from {})",
                              limits.max_ratio, expanded, packed));
    return {};
  }

  void start_member() {
    isal_inflate_init(&z);
    z.crc_flag = ISAL_GZIP;
    gz = Gz::Member;
  }

  Status feed_gzip(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (gz == Gz::Padding) {
        if (!all_zero(p, n)) return fail(fmt::format("data after gzip member {} that is not another member", members));
        return {};
      }
      if (gz == Gz::Between) {
        if (pending_magic) {
          pending_magic = false;
          if (p[0] != 0x8b) return fail(fmt::format("data after gzip member {} that is not another member", members));
          // The member's first byte came with the previous piece; inflate takes the header from both.
          static const unsigned char kFirst = 0x1f;
          start_member();
          if (auto s = inflate_some(&kFirst, 1); !s) return s;
        } else if (p[0] == 0) {
          gz = Gz::Padding;
          continue;
        } else if (p[0] == 0x1f && n == 1) {
          pending_magic = true;
          return {};
        } else if (p[0] == 0x1f && p[1] == 0x8b) {
          start_member();
        } else {
          return fail(fmt::format("data after gzip member {} that is not another member", members));
        }
      }
      const std::size_t before = n;
      if (auto s = inflate_some(p, n); !s) return s;
      const std::size_t used = before - z.avail_in;
      p += used;
      n -= used;
    }
    return {};
  }

  // Inflates from `p` until the input is used up or the member ends (z.avail_in then holds what is left).
  Status inflate_some(const unsigned char* p, std::size_t n) {
    z.next_in = const_cast<unsigned char*>(p);
    z.avail_in = static_cast<std::uint32_t>(n);
    if (!out) out = std::make_unique<fs::PageBuffer>(kInflateOut);
    for (;;) {
      z.next_out = reinterpret_cast<unsigned char*>(out->data());
      z.avail_out = static_cast<std::uint32_t>(out->size());
      const std::uint32_t avail_before = z.avail_in;
      const int rc = isal_inflate(&z);
      const std::size_t produced = out->size() - z.avail_out;
      packed += avail_before - z.avail_in;
      if (rc != ISAL_DECOMP_OK)
        return fail(fmt::format("gzip member {} is damaged: {}", members + 1, inflate_error_text(rc)));
      expanded += produced;
      if (auto s = bound(); !s) return s;
      if (produced > 0) {
        if (auto s = tar.feed(reinterpret_cast<const unsigned char*>(out->data()), produced); !s) {
          return fail(s.error());
        }
      }
      if (z.block_state == ISAL_BLOCK_FINISH) {
        // The member's CRC-32 and length matched its trailer.
        ++members;
        gz = Gz::Between;
        return {};
      }
      if (z.avail_in == 0 && z.avail_out > 0) return {};  // needs more input
    }
  }

  Status feed_known(const unsigned char* p, std::size_t n) {
    if (kind == Kind::Gzip) return feed_gzip(p, n);
    expanded += n;
    if (expanded > limits.max_expanded)
      return fail(fmt::format("the image is larger than {} bytes", limits.max_expanded));
    if (auto s = tar.feed(p, n); !s) return fail(s.error());
    return {};
  }
};

ImageStreamCheck::ImageStreamCheck(ImageCheckLimits limits) : state_(std::make_unique<State>(limits)) {}
ImageStreamCheck::~ImageStreamCheck() = default;

std::uint64_t ImageStreamCheck::fed() const { return state_->fed; }

Status ImageStreamCheck::feed(std::string_view bytes) {
  State& s = *state_;
  if (s.failure) return err(*s.failure);
  if (bytes.empty()) return {};
  s.fed += bytes.size();
  if (s.kind == State::Kind::Unknown) {
    // Gather the start until the kind shows: two bytes tell gzip, 263 tell tar.
    const std::size_t take = std::min(bytes.size(), kSniffBytes - s.sniffed.size());
    s.sniffed.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    const auto* h = reinterpret_cast<const unsigned char*>(s.sniffed.data());
    if (s.sniffed.size() >= 2 && h[0] == 0x1f && h[1] == 0x8b) {
      s.kind = State::Kind::Gzip;
      s.start_member();
    } else if (s.sniffed.size() >= kSniffBytes) {
      const std::string_view magic = std::string_view(s.sniffed).substr(257, 6);
      if (magic != std::string_view("ustar\0", 6) && magic != std::string_view("ustar ", 6))
        return s.fail("neither a gzip stream nor a tar archive");
      s.kind = State::Kind::Tar;
    } else {
      return {};
    }
    std::string start = std::move(s.sniffed);
    s.sniffed.clear();
    if (auto r = s.feed_known(reinterpret_cast<const unsigned char*>(start.data()), start.size()); !r) return r;
  }
  return s.feed_known(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Status ImageStreamCheck::finish() {
  State& s = *state_;
  if (s.failure) return err(*s.failure);
  switch (s.kind) {
    case State::Kind::Unknown: return s.fail("neither a gzip stream nor a tar archive");
    case State::Kind::Gzip:
      if (s.gz == State::Gz::Member) return s.fail(fmt::format("gzip member {} ends early (the file is cut)", s.members + 1));
      if (s.pending_magic) return s.fail(fmt::format("data after gzip member {} that is not another member", s.members));
      break;
    case State::Kind::Tar: break;
  }
  if (auto r = s.tar.finish(); !r) return s.fail(r.error());
  return {};
}

Status verify_image_stream(const std::filesystem::path& file, const ImageCheckLimits& limits) {
  fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(process::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return err(process::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err("not a file");
  ImageStreamCheck check(limits);
  fs::PageBuffer buffer(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("read: " + process::os_error_text(errno));
    }
    if (n == 0) break;
    if (auto s = check.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !s) return s;
  }
  return check.finish();
}

}  // namespace varnex::installer
