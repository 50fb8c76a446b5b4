// Whether a downloaded runtime image is whole: a full read that proves the bytes are one intact archive (the
// header rule of the image's health check alone lets a cut or mis-stitched download through).
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>

namespace varnex::installer {

// The most an image may unpack to; a larger stream is refused as not an image.
inline constexpr std::uint64_t kMaxExpandedImageBytes = 256ULL << 30;

// Reads the whole file once. A gzip file must be gzip members only, each with its CRC-32 and length intact and
// nothing after the last, unpacking to at most `max_expanded` bytes; a plain tar must be a chain of headers
// with valid checksums whose entries fit, ended by its two zero blocks (only zeros after them). The error says
// what was wrong.
Status verify_image_stream(const std::filesystem::path& file, std::uint64_t max_expanded = kMaxExpandedImageBytes);

}  // namespace varnex::installer
