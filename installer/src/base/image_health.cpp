/*
 * Judges whether the runtime image on disk is usable and whether the registry value names it.
 * probe_image_health picks the file, reads the registry value and a small probe of the file, and
 * hands all of it to classify_image, which does no reading of its own. File state and content are
 * settled first; the registry path can only change the verdict on a file that passed. The
 * development placeholder needs both a build marker and an environment variable.
 */
#include "installer/src/base/image_health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/text/decode.h"
#include "common/text/strings.h"
#include "common/text/unicode.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "installer/src/base/probes.h"
#include "installer/src/base/reg.h"

#ifndef VARNEX_INSTALLER_TEST_MARKER
// With the marker empty, test_build_marker_set is false and the placeholder is refused whatever
// the environment says.
#define VARNEX_INSTALLER_TEST_MARKER ""
#endif

namespace varnex::installer {
namespace stdfs = std::filesystem;

namespace {

// The comparison form of WslImagePath and the examined path.
std::string image_path_form(std::string_view text) {
  // Trimming comes before unquoting, so quotes behind outer spaces are still found, while spaces
  // inside the quotes stay part of the path.
  std::string_view s = text::trim_unicode_space(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  std::string out(s);
  // Done before trailing separators are dropped, so a final "/" goes as well: "C:/Data/Img/" in
  // quotes becomes c:\data\img.
  std::replace(out.begin(), out.end(), '/', '\\');
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return text::unicode_lower(out);
}

// Checks just the two gzip magic bytes; nothing is decompressed, so the archive inside is not
// examined.
bool is_gzip(std::string_view header) {
  return header.size() >= 2 && static_cast<unsigned char>(header[0]) == 0x1F &&
         static_cast<unsigned char>(header[1]) == 0x8B;
}

bool is_tar(std::string_view header) {
  // The magic occupies bytes 257 to 262, so a shorter header cannot hold it.
  if (header.size() < 263) return false;
  const std::string_view magic = header.substr(257, 6);
  // POSIX archives end the magic with a NUL, GNU ones with a space. The explicit length 6 is
  // needed because a string_view made from the bare literal would stop before the NUL.
  return magic == std::string_view("ustar\0", 6) || magic == "ustar ";
}

}  // namespace

std::string_view image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Missing:
      return "missing";
    case ImageFormat::Empty:
      return "empty";
    case ImageFormat::Tar:
      return "tar";
    case ImageFormat::GzipTar:
      return "gzip_tar";
    case ImageFormat::DevPlaceholder:
      return "dev_placeholder";
    case ImageFormat::Unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

std::string_view image_format_log_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Missing:
      return "Missing";
    case ImageFormat::Empty:
      return "Empty";
    case ImageFormat::Tar:
      return "Tar";
    case ImageFormat::GzipTar:
      return "GzipTar";
    case ImageFormat::DevPlaceholder:
      return "DevPlaceholder";
    case ImageFormat::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string_view image_health_status_name(ImageHealthStatus status) {
  switch (status) {
    case ImageHealthStatus::Healthy:
      return "healthy";
    case ImageHealthStatus::HealthyDevPlaceholder:
      return "healthy_dev_placeholder";
    case ImageHealthStatus::Missing:
      return "missing";
    case ImageHealthStatus::Empty:
      return "empty";
    case ImageHealthStatus::TooSmall:
      return "too_small";
    case ImageHealthStatus::InvalidFormat:
      return "invalid_format";
    case ImageHealthStatus::RegistryPathMissing:
      return "registry_path_missing";
    case ImageHealthStatus::RegistryPathNotCanonical:
      return "registry_path_not_canonical";
  }
  return "missing";
}

std::string_view image_health_status_log_name(ImageHealthStatus status) {
  switch (status) {
    case ImageHealthStatus::Healthy:
      return "Healthy";
    case ImageHealthStatus::HealthyDevPlaceholder:
      return "HealthyDevPlaceholder";
    case ImageHealthStatus::Missing:
      return "Missing";
    case ImageHealthStatus::Empty:
      return "Empty";
    case ImageHealthStatus::TooSmall:
      return "TooSmall";
    case ImageHealthStatus::InvalidFormat:
      return "InvalidFormat";
    case ImageHealthStatus::RegistryPathMissing:
      return "RegistryPathMissing";
    case ImageHealthStatus::RegistryPathNotCanonical:
      return "RegistryPathNotCanonical";
  }
  return "Missing";
}

std::string image_dir() { return winapi::join_windows_path(winapi::program_data(), {"Varnex", "Desktop", "shared"}); }

std::string find_image_file() {
  const std::string dir = image_dir();
  for (std::string_view name : kImageFileNames) {
    const std::string candidate = winapi::join_windows_path(dir, name);
    if (windows_file_exists(candidate)) return candidate;
  }
  // With neither file present the preferred name is still returned, so that the probe reports it
  // as missing and canonical_path is filled.
  return winapi::join_windows_path(dir, kImageFileNames[0]);
}

ImageProbe read_image_probe(std::string_view windows_path) {
  ImageProbe probe;
  auto host = winapi::to_host_path(windows_path);
  // A path without a host form gives the default probe, which classify_image treats as a missing
  // file.
  if (!host) return probe;
  struct stat st {};
  // A folder or device under the image's name counts as no file.
  if (::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return probe;
  // Existence and size are recorded before opening, so a file that cannot be opened is still
  // present, with an empty header. At full size it is then judged InvalidFormat, not Missing.
  probe.exists = true;
  probe.size = static_cast<std::uint64_t>(st.st_size);
  // Non-blocking: whatever replaced the file since the attribute query must not hold the probe.
  const int fd = ::open(host->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return probe;
  char buffer[kImageHeaderBytes] = {};
  ssize_t n;
  do {
    // Repeated only when a signal interrupted it. A short read is accepted, and the header is then
    // as long as what arrived.
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n > 0) probe.header.assign(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return probe;
}

ImageHealth probe_image_health() {
  const std::string path = find_image_file();
  const auto registry_path = read_desktop_value(kWslImagePathValue);
  return classify_image(registry_path, path, read_image_probe(path), allow_test_image_placeholder());
}

// The order of the cases decides the verdict, as a file can match several. Format, status and
// payload_healthy are set together; cases that leave payload_healthy false also skip the registry
// check at the end.
ImageHealth classify_image(const std::optional<std::string>& registry_path, std::string_view canonical_path,
                           const ImageProbe& probe, bool placeholder_allowed) {
  ImageHealth h;
  h.registry_path = registry_path;
  h.canonical_path = std::string(canonical_path);
  // Computed whatever the file's state, so it can be true while the status is Missing.
  h.registry_path_canonical = registry_path && paths_equal(*registry_path, canonical_path);
  h.file_exists = probe.exists;
  if (probe.exists) h.size_bytes = probe.size;
  // Size and bytes must both match; a large file that merely begins with the placeholder text does
  // not qualify.
  const bool placeholder = probe.exists && probe.size == kDevPlaceholderImage.size() && probe.header == kDevPlaceholderImage;

  if (!probe.exists) {
    h.format = ImageFormat::Missing;
    h.status = ImageHealthStatus::Missing;
  } else if (probe.size == 0) {
    h.format = ImageFormat::Empty;
    h.status = ImageHealthStatus::Empty;
  } else if (placeholder && placeholder_allowed) {
    // Has to precede the size test, since 13 bytes would otherwise be TooSmall, which is the
    // verdict when the placeholder is not allowed.
    h.format = ImageFormat::DevPlaceholder;
    h.status = ImageHealthStatus::HealthyDevPlaceholder;
    h.payload_healthy = true;
  } else if (probe.size < kMinImageBytes) {
    // The limit itself passes: 104857599 bytes are too small, 104857600 go on to the format
    // checks. The header is not consulted here, so the format stays Unknown even for a small gzip
    // file.
    h.format = ImageFormat::Unknown;
    h.status = ImageHealthStatus::TooSmall;
  } else if (is_gzip(probe.header)) {
    h.format = ImageFormat::GzipTar;
    h.status = ImageHealthStatus::Healthy;
    h.payload_healthy = true;
  } else if (is_tar(probe.header)) {
    h.format = ImageFormat::Tar;
    h.status = ImageHealthStatus::Healthy;
    h.payload_healthy = true;
  } else {
    h.format = ImageFormat::Unknown;
    h.status = ImageHealthStatus::InvalidFormat;
  }

  // Replaces Healthy or HealthyDevPlaceholder but leaves format and payload_healthy alone, so a
  // caller can tell a good file with a wrong registry path from a bad file.
  if (h.payload_healthy) {
    if (!registry_path || text::trim_unicode_space(*registry_path).empty()) {
      h.status = ImageHealthStatus::RegistryPathMissing;
    } else if (!h.registry_path_canonical) {
      h.status = ImageHealthStatus::RegistryPathNotCanonical;
    }
  }
  return h;
}

std::string_view test_build_marker() { return VARNEX_INSTALLER_TEST_MARKER; }

bool test_build_marker_set(std::string_view marker) {
  std::string text(marker);
  // A marker of bars and spaces alone, such as " | ", thereby counts as not set, while "a|b" is
  // set.
  std::replace(text.begin(), text.end(), '|', '\n');
  return !text::trim_unicode_space(text).empty();
}

bool allow_test_image_placeholder_for(std::string_view marker) {
  // Tested first, so a build without a marker never reads the variable.
  if (!test_build_marker_set(marker)) return false;
  const char* value = std::getenv(std::string(kAllowPlaceholderVariable).c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return false;
  const std::string_view v = text::trim_unicode_space(value);
  // " yes " is accepted after trimming; "True" and "YES" are not.
  return v == "1" || v == "true" || v == "yes";
}

bool allow_test_image_placeholder() { return allow_test_image_placeholder_for(test_build_marker()); }

bool paths_equal(std::string_view a, std::string_view b) {
  // Two blank paths would have the same comparison form and count as equal; a blank registry value
  // must not match.
  if (text::trim_unicode_space(a).empty()) return false;
  return image_path_form(a) == image_path_form(b);
}

}  // namespace varnex::installer
