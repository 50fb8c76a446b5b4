// Decodes the segments of one long deflate stream ahead of its reader, on a pool of threads: each segment from
// the first block start found in it, not knowing the 32 KiB before it (markers stand for them), until the first
// block boundary past its end. The reader, who decodes the stream in order, takes a segment's result when it
// reaches it: when the result starts exactly where the reader stands, the reader resolves its markers and goes
// on from its end; otherwise it decodes that stretch itself. So a wrong guess costs time, never a wrong verdict.
#pragma once

#include "common/tasks/tasks.h"
#include "installer/src/steps/deflate_blocks.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace varnex::installer::deflate {

struct SegmentResult {
  enum class Outcome {
    Decoded,  // from start_bit to end_bit
    NoStart,  // no block start was found in the segment
    GaveUp,   // a block ran past the bytes given, or the output grew past its bound
  };
  Outcome outcome = Outcome::NoStart;
  std::uint64_t start_bit = 0;  // from the segment's first byte
  bool stored_start = false;    // a stored block begins there, or up to seven zero bits before
  std::uint64_t end_bit = 0;    // a block boundary at or past the segment's end, or the end of the final block
  bool final = false;           // the stream's final block ended at end_bit
  // The output from start_bit: first the symbols up to where a window's length of them held no marker, then
  // the rest as bytes. `marked` begins with the kWindow markers of the window (symbols() skips them);
  // `clean`'s first kWindow bytes repeat the last symbols (the window it was decoded against), and its CRC-32
  // covers only what follows them.
  Output<std::uint16_t> marked;
  const std::uint16_t* symbols() const { return marked.data() + kWindow; }
  std::size_t symbol_count() const { return marked.size() - kWindow; }
  Output<std::uint8_t> clean;
  std::uint32_t clean_crc = 0;
};

// Decodes one segment into `r` (whose buffers it reuses): `bytes` holds the segment's `own` bytes and what
// follows them (kInputSlack zeros after all `size`); the output is bounded by `limit` symbols of each kind.
void decode_segment(BlockDecoder& decoder, const std::uint8_t* bytes, std::size_t size, std::size_t own,
                    std::size_t limit, SegmentResult& r);

// The packed bytes of one stream as they come, at addresses that stay put while segments are decoded from
// them, so a segment is decoded where its bytes lie instead of from a copy. The bytes go round a ring mapped
// twice in a row, so any stretch of it reads as one run of memory; its pages are taken once and written over
// as the stream goes on. Offsets count from the stream's first byte; the ring holds those from base() to
// end(), then kInputSlack zeros.
class InputRegion {
 public:
  InputRegion();
  ~InputRegion();
  InputRegion(const InputRegion&) = delete;
  InputRegion& operator=(const InputRegion&) = delete;

  std::uint64_t base() const { return base_; }
  std::uint64_t end() const { return end_; }
  // The byte at `offset` (in [base, end + kInputSlack)); the bytes after it up to there follow it in memory.
  const std::uint8_t* at(std::uint64_t offset) const { return data_ + offset % capacity_; }
  // Whether `n` more bytes fit after end() (with their slack) without writing over those kept.
  bool fits(std::size_t n) const { return end_ - base_ + n + kInputSlack <= capacity_; }
  // Requires fits(n).
  void append(const std::uint8_t* p, std::size_t n);
  // The bytes before `offset` are no longer kept; nothing may read them again.
  void release_before(std::uint64_t offset);
  // A larger ring, the bytes kept moved into it, with room for `more` after them. Nothing may read the ring
  // meanwhile: addresses given out before are void.
  void grow(std::size_t more);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::uint64_t base_ = 0;
  std::uint64_t end_ = 0;
};

class SegmentPool {
 public:
  explicit SegmentPool(unsigned threads);
  ~SegmentPool();
  SegmentPool(const SegmentPool&) = delete;
  SegmentPool& operator=(const SegmentPool&) = delete;

  // Queues segment `index`: the `size` bytes at `bytes` are its `own` bytes and those after; they and the
  // kInputSlack bytes past them stay as they are until the segment is taken, dropped, or waited for.
  void submit(std::uint64_t index, const std::uint8_t* bytes, std::size_t size, std::size_t own, std::size_t limit);

  enum class Taken { Result, Pending, NotStarted, Unknown };
  // Takes segment `index` back: its result once decoded. Unless `wait`, a segment not yet decoded is left as it
  // is (Pending); with it, one running is waited for and one not started is dropped (NotStarted: the caller
  // decodes it sooner itself).
  Taken take(std::uint64_t index, bool wait, SegmentResult* result);
  // The segment's result is not wanted: it is dropped, now or when its decoding ends.
  void abandon(std::uint64_t index);
  // Segments queued or running and not yet taken.
  std::size_t outstanding() const;
  // The lowest index of a segment whose bytes may still be read (queued or running, dropped ones too).
  std::optional<std::uint64_t> earliest_reading() const;
  // Waits until no segment's bytes are being read or will be: the queued ones have run.
  void wait_until_idle();
  // Runs `job` soon, on threads that run only such short jobs.
  void run_first(std::function<void()> job);

  // Buffers handed back once their contents are used, for the segments after: fresh memory for every segment
  // costs page faults, which the threads of one process take one at a time.
  void recycle(Output<std::uint16_t> b);
  void recycle(Output<std::uint8_t> b);
  Output<std::uint16_t> symbols_buffer();
  Output<std::uint8_t> bytes_buffer();

 private:
  struct Job;
  void decode(const std::shared_ptr<Job>& job);

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::vector<Output<std::uint16_t>> free_symbols_;
  std::vector<Output<std::uint8_t>> free_bytes_;
  // Last, so they are destroyed first: no job runs once the state above is gone. The short jobs have threads
  // of their own: behind a segment's decoding they would hold up the reader.
  tasks::Pool first_;
  tasks::Pool decoders_;
};

}  // namespace varnex::installer::deflate
