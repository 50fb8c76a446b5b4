#include "installer/src/steps/parallel_inflate.h"

#include <isa-l/crc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace varnex::installer::deflate {
namespace {

constexpr std::size_t kSearchBytes = 256 << 10;
// Resolving a result's markers takes a fraction of its decoding; two threads keep up with eight decoders.
constexpr unsigned kFirstThreads = 2;

enum class Attempt { Decoded, WrongStart, GaveUp };

// Decodes from `start` on, as if a block began there. A start that is no block's start shows itself soon by a
// code or distance no stream may hold.
Attempt decode_from(BlockDecoder& decoder, Input in, std::uint64_t start, std::uint64_t until, std::size_t limit,
                    SegmentResult& r) {
  // Room for what a segment gives as a rule: markers for a while, then about three times its bytes.
  const std::size_t own = static_cast<std::size_t>(until / 8);
  r.marked.set_size(0);
  r.marked.reserve_more(kWindow + own);
  for (std::size_t i = 0; i < kWindow; ++i) r.marked.data()[i] = static_cast<std::uint16_t>(kMarkerBase + i);
  r.marked.set_size(kWindow);
  r.clean.set_size(0);
  bool clean = false;
  std::size_t next_look = 2 * kWindow;
  std::uint64_t bit = start;
  for (;;) {
    const BlockEnd e = clean ? decoder.decode(in, bit, r.clean, limit) : decoder.decode(in, bit, r.marked, limit);
    if (e.fault == Fault::NeedInput || e.fault == Fault::OutputLimit) return Attempt::GaveUp;
    if (e.fault != Fault::None) return Attempt::WrongStart;
    bit = e.end_bit;
    if (bit >= until || e.final) {
      r.outcome = SegmentResult::Outcome::Decoded;
      r.start_bit = start;
      r.end_bit = bit;
      r.final = e.final;
      return Attempt::Decoded;
    }
    // Once a window's length of output holds no marker, nothing after can reach the unknown window: the rest is
    // decoded as bytes, against a copy of that window. The last marker found says when to look again.
    if (!clean && r.marked.size() >= next_look) {
      const std::size_t size = r.marked.size();
      const std::uint16_t* p = r.marked.data();
      std::size_t i = size;
      while (i > size - kWindow && p[i - 1] < kMarkerBase) --i;
      if (i > size - kWindow) {
        next_look = i + kWindow;
        continue;
      }
      r.clean.reserve_more(kWindow + 4 * own);
      const std::uint16_t* w = r.marked.data() + r.marked.size() - kWindow;
      for (std::size_t i = 0; i < kWindow; ++i) r.clean.data()[i] = static_cast<std::uint8_t>(w[i]);
      r.clean.set_size(kWindow);
      clean = true;
    }
  }
}

}  // namespace

void decode_segment(BlockDecoder& decoder, const std::uint8_t* bytes, std::size_t size, std::size_t own,
                    std::size_t limit, SegmentResult& r) {
  const Input in{bytes, size};
  const std::uint64_t until = static_cast<std::uint64_t>(own) * 8;
  // Blocks of a packed file system end every few dozen kilobytes; a segment with no start found in its first
  // kSearchBytes is left to the decoding in order, so bytes made to look like many block headers cost a bounded
  // search, not a whole segment's.
  const std::uint64_t search_until = std::min<std::uint64_t>(until, std::uint64_t{kSearchBytes} * 8);
  for (std::uint64_t from = 0;;) {
    const auto start = decoder.next_block_start(in, from, search_until);
    if (!start) {
      r.outcome = SegmentResult::Outcome::NoStart;
      break;
    }
    const Attempt a = decode_from(decoder, in, start->bit, until, limit, r);
    if (a == Attempt::Decoded) {
      r.stored_start = start->stored;
      break;
    }
    if (a == Attempt::GaveUp) {
      r.outcome = SegmentResult::Outcome::GaveUp;
      break;
    }
    from = start->bit + 1;
  }
  if (r.outcome != SegmentResult::Outcome::Decoded) {
    r.marked.set_size(0);
    r.clean.set_size(0);
    return;
  }
  if (r.clean.size() > kWindow) r.clean_crc = crc32_gzip_refl(0, r.clean.data() + kWindow, r.clean.size() - kWindow);
}

namespace {

// The ring's size: a reader keeps a few dozen megabytes of a stream at most (the segments queued and the
// bytes of the one it decodes), so it grows seldom if ever.
constexpr std::size_t kRingSize = std::size_t{64} << 20;

// `size` bytes of memory mapped twice in a row, or null.
std::uint8_t* map_ring(std::size_t size) {
  const int fd = ::memfd_create("varnex-packed-ring", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* area = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
    area = ::mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area != MAP_FAILED) {
    auto* p = static_cast<std::uint8_t*>(area);
    if (::mmap(p, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED ||
        ::mmap(p + size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
      ::munmap(area, 2 * size);
      area = MAP_FAILED;
    }
  }
  ::close(fd);
  return area == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(area);
}

}  // namespace

InputRegion::InputRegion() : data_(map_ring(kRingSize)), capacity_(kRingSize) {
  if (!data_) throw std::bad_alloc();
}

InputRegion::~InputRegion() { ::munmap(data_, 2 * capacity_); }

void InputRegion::append(const std::uint8_t* p, std::size_t n) {
  std::memcpy(data_ + end_ % capacity_, p, n);
  end_ += n;
  // The slack after the bytes reads as zeros, over whatever the ring held there before.
  std::memset(data_ + end_ % capacity_, 0, kInputSlack);
}

void InputRegion::release_before(std::uint64_t offset) { base_ = std::max(base_, std::min(offset, end_)); }

void InputRegion::grow(std::size_t more) {
  const std::size_t kept = static_cast<std::size_t>(end_ - base_);
  std::size_t size = capacity_;
  while (size < kept + more + kInputSlack) size *= 2;
  std::uint8_t* bigger = map_ring(size);
  if (!bigger) throw std::bad_alloc();
  std::memcpy(bigger + base_ % size, data_ + base_ % capacity_, kept);
  std::memset(bigger + end_ % size, 0, kInputSlack);
  ::munmap(data_, 2 * capacity_);
  data_ = bigger;
  capacity_ = size;
}

struct SegmentPool::Job {
  std::uint64_t index = 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::size_t own = 0;
  std::size_t limit = 0;
  enum class State { Queued, Running, Done } state = State::Queued;
  bool abandoned = false;
  SegmentResult result;
};

SegmentPool::SegmentPool(unsigned threads)
    : first_(kFirstThreads, std::chrono::seconds(30), kFirstThreads), decoders_(std::max(threads, 1u), std::chrono::seconds(30), std::max(threads, 1u)) {}

SegmentPool::~SegmentPool() {
  // Jobs still queued end at once; the pools wait for those running (they are destroyed before the state).
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

void SegmentPool::submit(std::uint64_t index, const std::uint8_t* bytes, std::size_t size, std::size_t own,
                         std::size_t limit) {
  auto job = std::make_shared<Job>();
  job->index = index;
  job->bytes = bytes;
  job->size = size;
  job->own = own;
  job->limit = limit;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
  }
  decoders_.post([this, job] { decode(job); });
}

void SegmentPool::decode(const std::shared_ptr<Job>& job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || job->abandoned) return;  // taken back before it started
    job->state = Job::State::Running;
  }
  // One decoder (its tables) per thread of the pool, kept for the segments after.
  thread_local BlockDecoder decoder;
  SegmentResult r;
  r.marked = symbols_buffer();
  r.clean = bytes_buffer();
  decode_segment(decoder, job->bytes, job->size, job->own, job->limit, r);
  std::lock_guard lock(mutex_);
  job->result = std::move(r);
  job->state = Job::State::Done;
  if (job->abandoned) std::erase(jobs_, job);
  done_.notify_all();
}

SegmentPool::Taken SegmentPool::take(std::uint64_t index, bool wait, SegmentResult* result) {
  std::unique_lock lock(mutex_);
  const auto find = [&] {
    return std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j->index == index && !j->abandoned; });
  };
  auto it = find();
  if (it == jobs_.end()) return Taken::Unknown;
  if ((*it)->state == Job::State::Queued) {
    if (!wait) return Taken::Pending;
    (*it)->abandoned = true;
    jobs_.erase(it);
    return Taken::NotStarted;
  }
  if ((*it)->state == Job::State::Running) {
    if (!wait) return Taken::Pending;
    std::shared_ptr<Job> job = *it;
    done_.wait(lock, [&] { return job->state == Job::State::Done; });
    it = find();
  }
  *result = std::move((*it)->result);
  jobs_.erase(it);
  return Taken::Result;
}

void SegmentPool::abandon(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if ((*it)->index != index || (*it)->abandoned) continue;
    (*it)->abandoned = true;
    if ((*it)->state != Job::State::Running) jobs_.erase(it);
    return;
  }
}

std::optional<std::uint64_t> SegmentPool::earliest_reading() const {
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> out;
  for (const auto& j : jobs_)
    if (j->state != Job::State::Done && (!out || j->index < *out)) out = j->index;
  return out;
}

void SegmentPool::wait_until_idle() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] {
    return std::none_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->state != Job::State::Done; });
  });
}

void SegmentPool::run_first(std::function<void()> job) { first_.post(std::move(job)); }

namespace {
// Enough buffers for the segments in flight; one that grew far past a segment's usual output is let go.
constexpr std::size_t kKeptBuffers = 24;
constexpr std::size_t kKeptBufferBytes = 12 << 20;
template <class B>
void keep(std::vector<B>& list, B b) {
  const std::size_t bytes = b.capacity() * sizeof(*b.data());
  if (list.size() < kKeptBuffers && bytes > 0 && bytes <= kKeptBufferBytes) list.push_back(std::move(b));
}
template <class B>
B reuse(std::vector<B>& list) {
  if (list.empty()) return B{};
  B b = std::move(list.back());
  list.pop_back();
  return b;
}
}  // namespace

void SegmentPool::recycle(Output<std::uint16_t> b) {
  std::lock_guard lock(mutex_);
  keep(free_symbols_, std::move(b));
}
void SegmentPool::recycle(Output<std::uint8_t> b) {
  std::lock_guard lock(mutex_);
  keep(free_bytes_, std::move(b));
}
Output<std::uint16_t> SegmentPool::symbols_buffer() {
  std::lock_guard lock(mutex_);
  auto b = reuse(free_symbols_);
  b.set_size(0);
  return b;
}
Output<std::uint8_t> SegmentPool::bytes_buffer() {
  std::lock_guard lock(mutex_);
  auto b = reuse(free_bytes_);
  b.set_size(0);
  return b;
}

std::size_t SegmentPool::outstanding() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& j : jobs_) n += j->abandoned ? 0 : 1;
  return n;
}

}  // namespace varnex::installer::deflate
