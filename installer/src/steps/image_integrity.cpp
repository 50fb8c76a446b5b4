#include "installer/src/steps/image_integrity.h"

#include "common/fs/fd.h"
#include "common/fs/page_buffer.h"
#include "common/process/cli.h"
#include "installer/src/steps/deflate_blocks.h"
#include "installer/src/steps/parallel_inflate.h"

#include <fmt/format.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace varnex::installer {
namespace {

constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::size_t kInflateOut = 1024 * 1024;
constexpr std::size_t kBlock = 512;
// Enough of the file's start to tell a tar from anything else (its magic ends at byte 263).
constexpr std::size_t kSniffBytes = 263;
// The first gzip member is cut into segments of this many packed bytes, decoded ahead on other threads. A
// segment unpacks to about three times this; one that unpacks to more than kSegmentGrowth times is left to
// the decoding in order (which bounds it by the image's limits).
constexpr std::size_t kSegment = 1 << 20;
constexpr std::size_t kSegmentGrowth = 8;
// A segment's decoding ends at the first block boundary past its end; blocks of a root file system packed by
// gzip end well within this many bytes after it.
constexpr std::size_t kSegmentOverlap = 512 << 10;
// Threads that decode segments ahead: a few cores make the check keep pace with a fast transfer. At most
// kTakenAhead results wait for their markers to be resolved.
constexpr unsigned kMaxSegmentThreads = 8;
constexpr std::size_t kTakenAhead = 4;
// After a block that goes on past the bytes fed so far, the decoding in order waits for at least this many more
// before it tries that block again, and for as many as the block has taken so far: a block is decoded again
// each time its bytes double, so even one block as long as the image costs about twice its decoding, not once
// per step.
constexpr std::uint64_t kRetryStep = 256 << 10;

// The gzip header at the start of `p`: its length, 0 while more bytes are needed, or the inflate error. ISA-L
// reads it, as its inflate read every member's header before; a fresh state each time, so a header split
// between pieces is read again from its start once it has all come.
struct GzipHeader {
  std::size_t length = 0;
  int error = 0;
};
GzipHeader gzip_header(const std::uint8_t* p, std::size_t n) {
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  isal_gzip_header header;
  isal_gzip_header_init(&header);  // name, comment and extra field are passed over
  state->next_in = const_cast<std::uint8_t*>(p);
  state->avail_in = static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
  const int rc = isal_read_gzip_header(state.get(), &header);
  if (rc == ISAL_DECOMP_OK) return {n - state->avail_in, 0};
  if (rc == ISAL_END_INPUT) return {};
  return {0, rc};
}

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

std::string fault_text(deflate::Fault f) {
  switch (f) {
    case deflate::Fault::InvalidBlock: return inflate_error_text(ISAL_INVALID_BLOCK);
    case deflate::Fault::InvalidSymbol: return inflate_error_text(ISAL_INVALID_SYMBOL);
    case deflate::Fault::InvalidDistance: return inflate_error_text(ISAL_INVALID_LOOKBACK);
    default: return "inflate error";
  }
}

unsigned segment_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::min(cores > 1 ? cores : 1u, kMaxSegmentThreads);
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

  // The first member (an image is one, as a rule) is decoded by our own block decoder, so that segments of it
  // can be decoded ahead on other threads; the members after it go through ISA-L's inflate.
  //
  // The decoding in order stands at a block boundary (`bit`) with the window before it. Where a segment's
  // result starts exactly there it is taken: the window for the next one comes from the result's end, and its
  // markers are resolved (with a copy of the window) on another thread; the results so taken are committed to
  // the checksum, the bounds and the tar in order, as their resolving ends. Anywhere else the member is decoded
  // in order here.
  struct Resolution {
    deflate::Output<std::uint16_t> marked;
    std::array<std::uint8_t, deflate::kWindow> window{};
    std::size_t known = 0;
    deflate::Output<std::uint8_t> bytes;
    std::uint32_t crc = 0;
    bool ok = false;
    std::promise<void> done;
  };
  struct Taken {
    std::shared_ptr<Resolution> resolution;
    std::future<void> resolved;
    deflate::Output<std::uint8_t> clean;  // with the window it began from
    std::uint32_t clean_crc = 0;
    std::uint64_t end_byte = 0;
  };
  struct Front {
    deflate::InputRegion in;  // the bytes fed, from those a decoding may still need on
    std::uint64_t fed_end = 0;
    std::optional<std::uint64_t> data_start;  // where the deflate data begins, once the header is read
    std::uint64_t bit = 0;                    // where the next block begins
    bool member_done = false;
    deflate::Output<std::uint8_t> out;  // the window (the last output, up to kWindow bytes), then the block's
    std::uint64_t member_out = 0;       // committed
    std::uint32_t crc = 0;              // of what is committed
    std::deque<Taken> taken;            // results taken, not yet committed
    std::uint64_t retry_at = 0;
    std::uint64_t next_submit = 1;  // segment 0 is always decoded in order
    std::uint64_t next_take = 1;
    // Whether the last segment decoded in order unpacked to more than kSegmentGrowth times its bytes: then the
    // next is decoded in order too, as its bytes come (a thread would give up on it, and the bounds must see
    // such a stream early).
    bool dense = false;
    std::uint64_t dense_from_bit = 0;
    std::uint64_t dense_from_out = 0;
    std::optional<deflate::SegmentResult> held;  // a result that starts further on than the decoding stands
    std::uint64_t held_start = 0;
    unsigned threads = segment_threads();
    std::unique_ptr<deflate::SegmentPool> pool;
    deflate::BlockDecoder decoder;

    std::uint64_t segment_of(std::uint64_t byte) const { return (byte - *data_start) / kSegment; }
    std::uint64_t segment_start(std::uint64_t j) const { return *data_start + j * kSegment; }
    // A segment is queued once its bytes and this many after it have come: room for the block it ends in.
    std::uint64_t segment_ready(std::uint64_t j) const { return segment_start(j + 1) + kSegmentOverlap; }
    deflate::Input input() const { return {in.at(in.base()), static_cast<std::size_t>(fed_end - in.base())}; }
    std::uint64_t local_bit() const { return bit - in.base() * 8; }
    // A segment is queued once its bytes, those after it and the decoder's slack have come (or all have).
    bool submittable(std::uint64_t j, bool ended) const {
      return segment_start(j) < fed_end && (ended || fed_end >= segment_ready(j) + deflate::kInputSlack);
    }
    std::size_t queue_limit() const { return 2 * threads; }

  };
  std::unique_ptr<Front> front;

  Status front_fail(std::string message) {
    front.reset();
    return fail(std::move(message));
  }

  // A piece at a time, each decoded as far as it allows, so the bytes kept stay few whatever the feeds' size.
  Status front_feed(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      Front& f = *front;
      const std::size_t k = std::min(n, kReadChunk);
      if (!f.in.fits(k) && !front_grow(k)) return front_fail("not enough memory to check the image");
      f.in.append(p, k);
      f.fed_end += k;
      p += k;
      n -= k;
      if (auto s = front_advance(false); !s) return s;
      // Past the first member's end, what is left goes the way of the later members.
      if (!front) return n > 0 ? feed_gzip(p, n) : Status{};
    }
    return {};
  }

  // The first byte any decoding may still read: where the decoding in order stands, or the first segment not
  // yet queued, or the first whose decoding may still run.
  std::uint64_t front_needed_from() const {
    const Front& f = *front;
    if (!f.data_start) return f.in.base();  // the header is still to be read
    std::uint64_t keep = f.bit / 8;
    if (f.threads < 2) return keep;
    keep = std::min(keep, f.segment_start(std::max(f.next_submit, f.segment_of(f.bit / 8))));
    if (f.pool) {
      if (auto j = f.pool->earliest_reading()) keep = std::min(keep, f.segment_start(*j));
    }
    return std::max(keep, f.in.base());
  }

  // Room for `more` bytes: those no decoding needs are let go, and when that is not enough the ring grows once
  // no segment reads it. False when there is no memory for a larger ring.
  bool front_grow(std::size_t more) {
    Front& f = *front;
    f.in.release_before(front_needed_from());
    if (f.in.fits(more)) return true;
    if (f.pool) f.pool->wait_until_idle();
    try {
      f.in.grow(more);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Output into the checksum, the bounds and the tar. `crc` is the CRC-32 of the bytes, when known already.
  Status front_commit(const std::uint8_t* p, std::size_t n, std::uint64_t packed_to, std::optional<std::uint32_t> crc) {
    Front& f = *front;
    f.crc = crc ? static_cast<std::uint32_t>(crc32_combine(f.crc, *crc, static_cast<z_off_t>(n)))
                : crc32_gzip_refl(f.crc, p, n);
    f.member_out += n;
    expanded += n;
    packed = packed_to;
    if (auto s = bound(); !s) return front_fail(s.error());
    if (auto s = tar.feed(p, n); !s) return front_fail(s.error());
    return {};
  }

  // Commits the results taken whose markers are resolved, in order; with `wait`, all of them.
  Status front_flush(bool wait) {
    Front& f = *front;
    while (!f.taken.empty()) {
      Taken& t = f.taken.front();
      if (t.resolution) {
        if (!wait && t.resolved.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
        t.resolved.get();
        Resolution& r = *t.resolution;
        if (!r.ok)
          return front_fail(fmt::format("gzip member 1 is damaged: {}", inflate_error_text(ISAL_INVALID_LOOKBACK)));
        if (auto s = front_commit(r.bytes.data(), r.bytes.size(), t.end_byte, r.crc); !s) return s;
        f.pool->recycle(std::move(r.bytes));
      }
      if (t.clean.size() > deflate::kWindow) {
        if (auto s = front_commit(t.clean.data() + deflate::kWindow, t.clean.size() - deflate::kWindow, t.end_byte,
                                  t.clean_crc);
            !s)
          return s;
      }
      f.pool->recycle(std::move(t.clean));
      f.taken.pop_front();
    }
    return {};
  }

  // Whether a result that starts at `start` is the decoding's continuation from where it stands: exactly there,
  // or, for a stored block, where its header begins a few zero bits before.
  bool front_starts_here(const deflate::SegmentResult& r, std::uint64_t start) const {
    const Front& f = *front;
    if (start == f.bit) return true;
    if (!r.stored_start || f.bit > start || start - f.bit >= 8) return false;
    for (std::uint64_t b = f.bit; b < start; ++b)
      if ((*f.in.at(b / 8) >> (b % 8)) & 1) return false;
    return true;
  }

  void front_recycle(deflate::SegmentResult& r) {
    if (r.marked.capacity() > 0) front->pool->recycle(std::move(r.marked));
    if (r.clean.capacity() > 0) front->pool->recycle(std::move(r.clean));
  }

  // Takes a segment's result that starts where the decoding stands.
  void front_take(deflate::SegmentResult& r, std::uint64_t start) {
    Front& f = *front;
    Taken t;
    t.end_byte = (start + (r.end_bit - r.start_bit)) / 8;
    if (r.symbol_count() > 0) {
      auto res = std::make_shared<Resolution>();
      res->known = f.out.size();
      std::memcpy(res->window.data() + deflate::kWindow - res->known, f.out.data(), res->known);
      // The window after the result: the end of its bytes, or of its symbols resolved here.
      if (r.clean.size() < deflate::kWindow) {
        const std::size_t tail = std::min(r.symbol_count(), deflate::kWindow);
        std::vector<std::uint8_t> bytes(tail);
        deflate::resolve_markers(r.symbols() + r.symbol_count() - tail, tail, res->window.data(), res->known,
                                 bytes.data());  // a failure shows when the whole is resolved
        f.out.append(bytes.data(), tail);
        if (f.out.size() > deflate::kWindow) f.out.drop_front(f.out.size() - deflate::kWindow);
      }
      res->marked = std::move(r.marked);
      t.resolved = res->done.get_future();
      deflate::SegmentPool* pool = f.pool.get();
      f.pool->run_first([res, pool] {
        res->bytes = pool->bytes_buffer();
        // The symbols after the window's markers.
        const std::size_t n = res->marked.size() - deflate::kWindow;
        res->bytes.reserve_more(n);
        res->bytes.set_size(n);
        res->ok = deflate::resolve_markers(res->marked.data() + deflate::kWindow, n, res->window.data(), res->known,
                                           res->bytes.data());
        res->crc = crc32_gzip_refl(0, res->bytes.data(), res->bytes.size());
        pool->recycle(std::move(res->marked));
        res->done.set_value();
      });
      t.resolution = std::move(res);
    }
    if (r.clean.size() >= deflate::kWindow) {
      f.out.set_size(0);
      f.out.append(r.clean.data() + r.clean.size() - deflate::kWindow, deflate::kWindow);
    }
    t.clean = std::move(r.clean);
    t.clean_crc = r.clean_crc;
    f.taken.push_back(std::move(t));
    f.bit = start + (r.end_bit - r.start_bit);
    f.member_done = r.final;
    f.dense = false;
  }

  // Queues the segments whose bytes (and some after, where a block may end) have all come, from the one the
  // decoding in order stands in (it may be waiting at its start for those bytes).
  void front_submit(bool ended, std::uint64_t current) {
    Front& f = *front;
    if (f.threads < 2) return;
    for (;;) {
      const std::uint64_t j = std::max({f.next_submit, current, std::uint64_t{1}});
      if (!f.submittable(j, ended)) return;
      if (!f.pool) f.pool = std::make_unique<deflate::SegmentPool>(f.threads);
      if (f.pool->outstanding() >= f.queue_limit()) return;
      const std::uint64_t first = f.segment_start(j);
      const std::uint64_t last = std::min(f.segment_ready(j), f.fed_end);
      const std::size_t own = static_cast<std::size_t>(std::min<std::uint64_t>(kSegment, last - first));
      // Decoded where the bytes lie: the region keeps them in place until the segment is taken or dropped.
      f.pool->submit(j, f.in.at(first), static_cast<std::size_t>(last - first), own,
                     kSegment * kSegmentGrowth + deflate::kWindow);
      f.next_submit = j + 1;
    }
  }

  // Lets go of the bytes no decoding needs any more.
  void front_trim() { front->in.release_before(front_needed_from()); }

  // Decodes as far as the bytes fed allow. `ended`: no more will come.
  Status front_advance(bool ended) {
    Front& f = *front;
    if (!f.data_start) {
      const GzipHeader h = gzip_header(f.in.at(0), static_cast<std::size_t>(f.fed_end));
      if (h.error) return front_fail(fmt::format("gzip member 1 is damaged: {}", inflate_error_text(h.error)));
      if (h.length == 0) return ended ? front_fail("gzip member 1 ends early (the file is cut)") : Status{};
      f.data_start = h.length;
      f.bit = h.length * 8;
    }
    for (;;) {
      if (auto s = front_flush(ended || f.taken.size() > kTakenAhead); !s) return s;
      if (f.member_done) {
        if (auto s = front_flush(true); !s) return s;
        return front_trailer(ended);
      }
      const std::uint64_t j = f.segment_of(f.bit / 8);
      front_submit(ended, j);
      // A segment past the first is decoded in order only when no thread will decode it sooner: when the input
      // has ended, when the queue is full, or when its result did not start where the decoding stands.
      const bool must_progress = ended || (f.pool && f.pool->outstanding() >= f.queue_limit());
      if (f.pool) {
        for (; f.next_take < j && f.next_take < f.next_submit; ++f.next_take) f.pool->abandon(f.next_take);
      }
      if (j >= 1 && f.threads >= 2 && !f.held && !f.dense) {
        if (f.pool && f.next_take == j && j < f.next_submit) {
          deflate::SegmentResult r;
          const auto taken = f.pool->take(j, must_progress, &r);
          if (taken == deflate::SegmentPool::Taken::Pending) return {};
          ++f.next_take;
          if (taken == deflate::SegmentPool::Taken::Result && r.outcome == deflate::SegmentResult::Outcome::Decoded) {
            const std::uint64_t start = f.segment_start(j) * 8 + r.start_bit;
            if (front_starts_here(r, start)) {
              front_take(r, start);
              front_trim();
              continue;
            }
            if (start > f.bit) {
              f.held = std::move(r);
              f.held_start = start;
            }
          }
          if (!f.held) front_recycle(r);
        } else if (!f.submittable(j, ended)) {
          return {};  // it is queued once the bytes after it have come
        }
      }
      // In order: up to where the held result starts, or into the next segment.
      const std::uint64_t target = f.held ? f.held_start : f.segment_start(j + 1) * 8;
      bool measuring = false;
      while (f.bit < target && !f.member_done && !(f.held && front_starts_here(*f.held, f.held_start))) {
        if (!ended && f.fed_end < f.retry_at) return {};
        if (auto s = front_flush(true); !s) return s;
        if (!measuring) {
          if (f.segment_of(f.dense_from_bit / 8) != j || f.dense_from_bit > f.bit) {
            f.dense_from_bit = f.bit;
            f.dense_from_out = f.member_out;
          }
          measuring = true;
        }
        const std::size_t history = f.out.size();
        // The output may grow only as far as the bounds allow, counting every byte fed as packed.
        packed = f.fed_end;
        const std::uint64_t allowed = std::min(limits.max_expanded, by_ratio(packed));
        const std::uint64_t room = allowed > expanded ? allowed - expanded : 0;
        const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(room, SIZE_MAX / 4)) + history;
        const deflate::BlockEnd e = f.decoder.decode(f.input(), f.local_bit(), f.out, limit);
        if (e.fault == deflate::Fault::NeedInput) {
          f.out.set_size(history);
          if (ended) return front_fail("gzip member 1 ends early (the file is cut)");
          f.retry_at = f.fed_end + std::max<std::uint64_t>(kRetryStep, f.fed_end - f.bit / 8);
          return {};
        }
        if (e.fault == deflate::Fault::OutputLimit) {
          expanded += f.out.size() - history;
          if (auto s = bound(); !s) return front_fail(s.error());
          return front_fail(fmt::format("the image unpacks to more than {} bytes", limits.max_expanded));
        }
        if (e.fault != deflate::Fault::None)
          return front_fail(fmt::format("gzip member 1 is damaged: {}", fault_text(e.fault)));
        f.bit = e.end_bit + f.in.base() * 8;
        f.member_done = e.final;
        if (auto s = front_commit(f.out.data() + history, f.out.size() - history, f.bit / 8, std::nullopt); !s)
          return s;
        if (f.out.size() > deflate::kWindow) f.out.drop_front(f.out.size() - deflate::kWindow);
        if (f.segment_of(f.bit / 8) != f.segment_of(f.dense_from_bit / 8)) {
          f.dense = f.member_out - f.dense_from_out > kSegmentGrowth * ((f.bit - f.dense_from_bit) / 8 + 1);
          f.dense_from_bit = f.bit;
          f.dense_from_out = f.member_out;
        }
      }
      if (f.held) {
        deflate::SegmentResult r = std::move(*f.held);
        f.held.reset();
        if (front_starts_here(r, f.held_start)) front_take(r, f.held_start);
        front_recycle(r);
      }
      front_trim();
    }
  }

  // After the first member's last block: its trailer, then what follows goes the way of later members.
  Status front_trailer(bool ended) {
    Front& f = *front;
    const std::uint64_t at = (f.bit + 7) / 8;
    if (f.fed_end < at + 8) return ended ? front_fail("gzip member 1 ends early (the file is cut)") : Status{};
    const std::uint8_t* t = f.in.at(at);
    const std::uint32_t crc = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<std::uint32_t>(t[3]) << 24);
    const std::uint32_t size = t[4] | (t[5] << 8) | (t[6] << 16) | (static_cast<std::uint32_t>(t[7]) << 24);
    if (crc != f.crc || size != static_cast<std::uint32_t>(f.member_out))
      return front_fail(fmt::format("gzip member 1 is damaged: {}", inflate_error_text(ISAL_INCORRECT_CHECKSUM)));
    members = 1;
    gz = Gz::Between;
    packed = at + 8;
    const std::uint8_t* after = f.in.at(at + 8);
    std::vector<std::uint8_t> rest(after, after + (f.fed_end - (at + 8)));
    front.reset();
    return feed_gzip(rest.data(), rest.size());
  }

  Status fail(std::string message) {
    failure = std::move(message);
    return err(*failure);
  }

  // What `packed_bytes` may unpack to by the ratio rule: packed × ratio + allowance, saturating.
  std::uint64_t by_ratio(std::uint64_t packed_bytes) const {
    return packed_bytes > (UINT64_MAX - limits.allowance) / std::max<std::uint64_t>(limits.max_ratio, 1)
               ? UINT64_MAX
               : packed_bytes * limits.max_ratio + limits.allowance;
  }

  Status bound() {
    if (expanded > limits.max_expanded)
      return fail(fmt::format("the image unpacks to more than {} bytes", limits.max_expanded));
    if (expanded > by_ratio(packed))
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
    if (kind == Kind::Gzip) return front ? front_feed(p, n) : feed_gzip(p, n);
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
      try {
        s.front = std::make_unique<State::Front>();
      } catch (const std::bad_alloc&) {
        // No room for the bytes kept while segments are decoded: the first member goes through inflate in
        // order, as the members after it do.
        s.start_member();
      }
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
      if (s.front) {
        if (auto r = s.front_advance(true); !r) return r;
        // Every way out of the front with the input ended either refuses or hands over to the later members.
        if (s.front) return s.fail("gzip member 1 ends early (the file is cut)");
      }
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
