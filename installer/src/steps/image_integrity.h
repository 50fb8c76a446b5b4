// Whether a downloaded runtime image is whole: one read of its bytes, in order, that proves them one intact
// archive (the header rule of the image's health check alone lets a cut or mis-stitched download through). The
// check is fed piece by piece, so the downloader runs it on the bytes as they arrive rather than reading the
// file again afterwards; `verify_image_stream` feeds it from a file.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace varnex::installer {

// The largest runtime image we ship unpacks to under 8 GiB; a stream that unpacks to more than four times that
// is not one of ours.
inline constexpr std::uint64_t kLargestShippedImageExpandedBytes = 8ULL << 30;
inline constexpr std::uint64_t kMaxExpandedImageBytes = 4 * kLargestShippedImageExpandedBytes;
// A root file system compresses about 3:1 with gzip; one that packs more than 64:1 is a bomb, however large its
// absolute bound. The first bytes of a stream may run ahead of the ratio by this much (a tar of small headers
// and zero-filled files packs far better at its start than on the whole).
inline constexpr std::uint64_t kMaxImageExpansionRatio = 64;
inline constexpr std::uint64_t kImageExpansionAllowance = 256ULL << 20;

// What an image may unpack to: at most `max_expanded` bytes in all, and at most `max_ratio` times the packed
// bytes read so far plus `allowance`. The stream is refused as soon as either is crossed.
struct ImageCheckLimits {
  std::uint64_t max_expanded = kMaxExpandedImageBytes;
  std::uint64_t max_ratio = kMaxImageExpansionRatio;
  std::uint64_t allowance = kImageExpansionAllowance;
};

// The check of one image's bytes, fed in order. A long gzip image is unpacked on several threads (segments of
// it ahead of the bytes being checked), which lets the check keep pace with a fast transfer. A gzip image must be gzip members only, each with its CRC-32
// and length intact, followed by nothing or by zero bytes only, and must unpack to one tar archive; a plain tar
// must be a chain of headers with valid checksums whose entries fit, ended by its two zero blocks and then only
// zeros. The first refusal is final: later calls answer it again.
class ImageStreamCheck {
 public:
  explicit ImageStreamCheck(ImageCheckLimits limits = {});
  ~ImageStreamCheck();
  ImageStreamCheck(const ImageStreamCheck&) = delete;
  ImageStreamCheck& operator=(const ImageStreamCheck&) = delete;

  // The next bytes of the file.
  Status feed(std::string_view bytes);
  // The file ends here: success when everything fed is one whole image. The error says what was wrong.
  Status finish();
  // The bytes fed so far.
  std::uint64_t fed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Feeds the whole file to an ImageStreamCheck.
Status verify_image_stream(const std::filesystem::path& file, const ImageCheckLimits& limits = {});

}  // namespace varnex::installer
