#include "common/docker/stream_decoders.h"

#include "common/docker/engine_errors.h"
#include "common/json/strict_json.h"

#include <fmt/format.h>

#include <algorithm>

namespace varnex::docker {

Status LogFrameDecoder::feed(std::string_view piece, const Sink& sink) {
  if (stopped_) return {};
  if (!multiplexed_) {
    if (piece.empty()) return {};
    if (!sink(LogOutput{LogStream::Console, std::string(piece)})) stopped_ = true;
    return {};
  }
  while (!piece.empty()) {
    if (left_ == 0 && payload_.empty()) {
      const std::size_t take = std::min<std::size_t>(8 - header_.size(), piece.size());
      header_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (header_.size() < 8) return {};
      const auto* h = reinterpret_cast<const unsigned char*>(header_.data());
      if (h[0] > 3 || h[1] != 0 || h[2] != 0 || h[3] != 0) {
        return err(fmt::format("{}: invalid log frame header", kBodyReadError));
      }
      stream_ = static_cast<LogStream>(h[0]);
      left_ = (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) | (std::uint32_t{h[6]} << 8) | h[7];
      header_.clear();
      if (left_ == 0) continue;  // an empty frame carries nothing to hand on
    }
    const std::size_t take = std::min({std::size_t{left_}, piece.size(), kMaxWholeFrame - payload_.size()});
    payload_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    left_ -= static_cast<std::uint32_t>(take);
    if (left_ == 0 || payload_.size() >= kMaxWholeFrame) {
      LogOutput out{stream_, std::move(payload_)};
      payload_.clear();
      if (!sink(std::move(out))) {
        stopped_ = true;
        return {};
      }
    }
  }
  return {};
}

Status LogFrameDecoder::finish() const {
  if (stopped_) return {};
  if (!header_.empty() || left_ != 0) return err(fmt::format("{}: the log stream ended inside a frame", kBodyReadError));
  return {};
}

Status JsonLineDecoder::line(std::string_view text, const Sink& sink) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.find_first_not_of(" \t") == std::string_view::npos) return {};
  auto value = varnex::json::parse_strict(text);
  if (!value) return err(json_error(value.error()));
  if (!sink(std::move(value.value()))) stopped_ = true;
  return {};
}

Status JsonLineDecoder::too_long() const {
  return err(fmt::format("{}: a JSON line longer than {} bytes", kBodyReadError, max_line_));
}

Status JsonLineDecoder::feed(std::string_view piece, const Sink& sink) {
  // Only the new bytes are searched for a line feed: the held part is known to have none.
  while (!stopped_ && !piece.empty()) {
    const std::size_t lf = piece.find('\n');
    const std::string_view head = piece.substr(0, lf);
    if (head.size() > max_line_ - pending_.size()) return too_long();
    if (lf == std::string_view::npos) {
      pending_.append(head);
      return {};
    }
    piece.remove_prefix(lf + 1);
    // A line that lies wholly inside this piece is parsed where it lies; only a line begun earlier is joined.
    if (!pending_.empty()) pending_.append(head);
    Status done = line(pending_.empty() ? head : std::string_view(pending_), sink);
    pending_.clear();
    if (!done) return done;
  }
  if (stopped_) pending_.clear();
  return {};
}

Status JsonLineDecoder::finish(const Sink& sink) {
  if (stopped_) return {};
  std::string rest = std::move(pending_);
  pending_.clear();
  return line(rest, sink);
}

}  // namespace varnex::docker
