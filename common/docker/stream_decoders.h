// Decoders of the engine's streamed answers, fed piece by piece as the body arrives (a piece may end anywhere):
// the multiplexed log stream of a container without a TTY (8-byte frame headers), the raw stream of one with a
// TTY, and the line-delimited JSON of the event and progress streams.
#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace varnex::docker {

// Where a piece of container output came from. `Console` is the undivided output of a container with a TTY.
enum class LogStream : std::uint8_t { StdIn = 0, StdOut = 1, StdErr = 2, SystemErr = 3, Console = 255 };

struct LogOutput {
  LogStream stream = LogStream::StdOut;
  std::string bytes;
};

// Splits the multiplexed stream into its frames: [stream type, 0, 0, 0, payload size (big-endian 32 bits)] then
// the payload. Each frame is handed on whole once its last byte has arrived; a frame larger than
// kMaxWholeFrame is handed on in pieces of at most that size, so one huge frame cannot make the buffer grow
// without bound. The raw form hands on every piece as it arrives.
class LogFrameDecoder {
 public:
  static constexpr std::size_t kMaxWholeFrame = 1 << 20;
  using Sink = std::function<bool(LogOutput&&)>;  // false: stop decoding

  explicit LogFrameDecoder(bool multiplexed) : multiplexed_(multiplexed) {}

  // Decodes one piece. Fails on a frame header that is not one (unknown stream type, non-zero padding); a sink
  // that returns false makes feed return true with stopped() set.
  Status feed(std::string_view piece, const Sink& sink);
  // At the end of the body: fails when a frame was cut off.
  Status finish() const;
  bool stopped() const { return stopped_; }

 private:
  bool multiplexed_;
  bool stopped_ = false;
  std::string header_;      // the bytes of a frame header gathered so far
  std::uint32_t left_ = 0;  // payload bytes of the current frame still to come
  LogStream stream_ = LogStream::StdOut;
  std::string payload_;
};

// Splits a body into lines and parses each non-empty line as one JSON value. Each piece is scanned once, and a
// line is held only up to the line limit, so neither the time nor the memory spent grows beyond the body's size.
class JsonLineDecoder {
 public:
  // The longest line (without its line feed) taken: the engine's event and progress messages are a few KiB.
  static constexpr std::size_t kMaxLine = 1 << 20;
  using Sink = std::function<bool(nlohmann::json&&)>;  // false: stop decoding

  explicit JsonLineDecoder(std::size_t max_line = kMaxLine) : max_line_(max_line) {}

  // Fails on a line that is not JSON ("Failed to deserialize JSON: ...") and on a line longer than the limit
  // ("error reading a body from connection: a JSON line longer than N bytes"), as soon as it is seen to be.
  Status feed(std::string_view piece, const Sink& sink);
  // At the end of the body: a last line without a line feed is parsed too.
  Status finish(const Sink& sink);
  bool stopped() const { return stopped_; }

 private:
  Status line(std::string_view text, const Sink& sink);
  Status too_long() const;
  std::size_t max_line_;
  bool stopped_ = false;
  std::string pending_;  // the start of a line whose line feed has not arrived; never longer than max_line_
};

}  // namespace varnex::docker
