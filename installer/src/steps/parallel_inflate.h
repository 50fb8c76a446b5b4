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

class SegmentPool {
 public:
  explicit SegmentPool(unsigned threads);
  ~SegmentPool();
  SegmentPool(const SegmentPool&) = delete;
  SegmentPool& operator=(const SegmentPool&) = delete;

  // Queues segment `index`: `bytes` (with kInputSlack zeros past its size) are its `own` bytes and those after.
  void submit(std::uint64_t index, std::vector<std::uint8_t> bytes, std::size_t own, std::size_t limit);

  enum class Taken { Result, Pending, NotStarted, Unknown };
  // Takes segment `index` back: its result once decoded. Unless `wait`, a segment not yet decoded is left as it
  // is (Pending); with it, one running is waited for and one not started is dropped (NotStarted: the caller
  // decodes it sooner itself).
  Taken take(std::uint64_t index, bool wait, SegmentResult* result);
  // The segment's result is not wanted: it is dropped, now or when its decoding ends.
  void abandon(std::uint64_t index);
  // Segments queued or running and not yet taken.
  std::size_t outstanding() const;
  // Runs `job` soon, on a thread that runs only such short jobs, one after another.
  void run_first(std::function<void()> job);

  // Buffers handed back once their contents are used, for the segments after: fresh memory for every segment
  // costs page faults, which the threads of one process take one at a time.
  void recycle(Output<std::uint16_t> b);
  void recycle(Output<std::uint8_t> b);
  void recycle(std::vector<std::uint8_t> b);
  Output<std::uint16_t> symbols_buffer();
  Output<std::uint8_t> bytes_buffer();
  std::vector<std::uint8_t> plain_buffer();

 private:
  struct Job;
  void decode(const std::shared_ptr<Job>& job);

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::vector<Output<std::uint16_t>> free_symbols_;
  std::vector<Output<std::uint8_t>> free_bytes_;
  std::vector<std::vector<std::uint8_t>> free_plain_;
  // Last, so they are destroyed first: no job runs once the state above is gone. The short jobs have a thread
  // of their own: behind a segment's decoding they would hold up the reader.
  tasks::Pool first_;
  tasks::Pool decoders_;
};

}  // namespace varnex::installer::deflate
