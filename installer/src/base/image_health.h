// The runtime image's health: which file in the installer's "shared" folder counts as the image, what its first
// bytes and size say about it, and whether `WslImagePath` names it. The judgement is a pure function of what was
// read (the downloader applies it to a fresh download too); reading costs one attribute query and at most one
// read of 512 bytes, however large the image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnex::installer {

// A real image holds at least this many bytes.
inline constexpr std::uint64_t kMinImageBytes = 104857600;
inline constexpr std::size_t kImageHeaderBytes = 512;
// In order of preference: a gzip-compressed tar archive, then a plain one.
inline constexpr std::string_view kImageFileNames[] = {"varnex-vm.wsl.gz", "varnex-vm.wsl"};
// The development placeholder: exactly these 13 bytes, accepted only where allow_test_image_placeholder says so.
inline constexpr std::string_view kDevPlaceholderImage = "varnex-vm.wsl";
inline constexpr std::string_view kAllowPlaceholderVariable = "VARNEX_ALLOW_TEST_IMAGE_PLACEHOLDER";

enum class ImageFormat { Missing, Empty, Tar, GzipTar, DevPlaceholder, Unknown };
enum class ImageHealthStatus {
  Healthy,
  HealthyDevPlaceholder,
  Missing,
  Empty,
  TooSmall,
  InvalidFormat,
  RegistryPathMissing,
  RegistryPathNotCanonical,
};

// Serialized names ("gzip_tar", "too_small") and the names diagnostic lines use ("GzipTar", "TooSmall").
std::string_view image_format_name(ImageFormat format);
std::string_view image_format_log_name(ImageFormat format);
std::string_view image_health_status_name(ImageHealthStatus status);
std::string_view image_health_status_log_name(ImageHealthStatus status);

struct ImageHealth {
  ImageHealthStatus status = ImageHealthStatus::Missing;
  std::optional<std::string> registry_path;  // WslImagePath as stored; absent when it is absent
  std::string canonical_path;                // the file examined (Windows form)
  bool registry_path_canonical = false;
  bool file_exists = false;
  std::optional<std::uint64_t> size_bytes;  // absent without a file
  ImageFormat format = ImageFormat::Missing;
  bool payload_healthy = false;
  bool operator==(const ImageHealth&) const = default;
};

// What was read of the file.
struct ImageProbe {
  std::string header;  // the bytes of one read of at most kImageHeaderBytes (possibly none)
  std::uint64_t size = 0;
  bool exists = false;
};

// <ProgramData>\Varnex\Desktop\shared (Windows form). Nothing is created.
std::string image_dir();
// The first of kImageFileNames that is a file in image_dir() (links followed), else the .gz name there.
std::string find_image_file();
// Examines find_image_file() against WslImagePath.
ImageHealth probe_image_health();
// Reads the probe of one file: attributes (links followed), then one read of at most kImageHeaderBytes.
ImageProbe read_image_probe(std::string_view windows_path);

// The judgement: file state and content first; a passing file then needs WslImagePath to name it.
ImageHealth classify_image(const std::optional<std::string>& registry_path, std::string_view canonical_path,
                           const ImageProbe& probe, bool placeholder_allowed);

// Whether a development placeholder may stand in for the image in this process: only in a build that carries a
// test marker (the CMake setting VARNEX_INSTALLER_TEST_MARKER, empty by default), and then only when
// VARNEX_ALLOW_TEST_IMAGE_PLACEHOLDER is "1", "true" or "yes" (trimmed, case-sensitive).
bool allow_test_image_placeholder();
// The same for a given marker (the build's own is test_build_marker()).
bool allow_test_image_placeholder_for(std::string_view marker);
std::string_view test_build_marker();
// Set when the marker, with every "|" read as a line feed and white space trimmed, is not empty.
bool test_build_marker_set(std::string_view marker);

// Same path after trimming, unquoting, "/" as "\", trailing "\" removed and lower-casing; an empty first path
// never equals anything.
bool paths_equal(std::string_view a, std::string_view b);

}  // namespace varnex::installer
