// Whether a downloaded runtime image is whole: the header and size rule the machine probe applies to the image
// file, and a full read that proves the bytes are one intact archive (magic bytes alone let a cut or
// mis-stitched download through).
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace varnex::installer {

// A real image is at least this large (100 MiB).
inline constexpr std::uint64_t kMinImageBytes = 104857600;
// The most an image may unpack to; a larger stream is refused as not an image.
inline constexpr std::uint64_t kMaxExpandedImageBytes = 256ULL << 30;
// The development stand-in for an image where the build allows it.
inline constexpr std::string_view kImagePlaceholder = "varnex-vm.wsl";

// The judgement of an image file's first bytes and size, as the log names of its status and format
// (Healthy/Missing/Empty/TooSmall/InvalidFormat/HealthyDevPlaceholder; Missing/Empty/Tar/GzipTar/DevPlaceholder/
// Unknown).
struct PayloadVerdict {
  std::string status;
  std::string format;
  bool payload_healthy = false;
  bool placeholder = false;
};
PayloadVerdict classify_payload(std::string_view header, std::uint64_t size, bool exists, bool placeholder_allowed);

// Reads the whole file once. A gzip file must be gzip members only, each with its CRC-32 and length intact and
// nothing after the last, unpacking to at most `max_expanded` bytes; a plain tar must be a chain of headers
// with valid checksums whose entries fit, ended by its two zero blocks (only zeros after them). The error says
// what was wrong.
Status verify_image_stream(const std::filesystem::path& file, std::uint64_t max_expanded = kMaxExpandedImageBytes);

}  // namespace varnex::installer
