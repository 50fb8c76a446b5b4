// The resumable downloader of the runtime image: one large file fetched into `<destination>.part`, the server's
// validator kept beside it in `<destination>.part.meta`, resumed with `Range` and `If-Range` on the next
// attempt or run, retried with back-off, and moved into place only after a full read proves it whole. It blocks
// the calling thread (the stage-1 driver's) and reports bytes through a callback; every log line goes to the
// diagnostic log.
#pragma once

#include "common/http/http_client.h"
#include "common/result.h"
#include "common/url/url.h"
#include "installer/src/setup/errors.h"
#include "installer/src/steps/image_integrity.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnex::installer {

inline constexpr std::uint32_t kMaxDownloadAttempts = 5;
// The first request and up to five redirects.
inline constexpr std::uint32_t kMaxRequestsPerAttempt = 6;
inline constexpr std::uint64_t kFreeSpaceMargin = 536870912;  // 512 MiB
inline constexpr std::size_t kVerifyHeaderBytes = 512;
inline constexpr std::size_t kSnippetBytes = 96;
// A longer Location header is refused: no real redirect needs it.
inline constexpr std::size_t kMaxLocationBytes = 8192;
// The sidecar holds one header value; a larger file is not ours. A longer validator is never written to it
// (an answer whose ETag is longer offers its Last-Modified instead, or nothing).
inline constexpr std::size_t kMaxSidecarBytes = 4096;

// Whether this download tries again is `retryable`; what the failure was for the rest of the run is `kind`,
// set where the failure is made from a code (HTTP status, errno, the transfer's error) or where the text carries
// what a server or a path said. Described: the text is the downloader's own and names the failure.
struct DownloadError {
  std::string message;
  bool retryable = false;
  FailureKind kind = FailureKind::Described;
  static DownloadError retry(std::string m, FailureKind k = FailureKind::Described) { return {std::move(m), true, k}; }
  static DownloadError fatal(std::string m, FailureKind k = FailureKind::Described) { return {std::move(m), false, k}; }
};

using DownloadStatus = BasicResult<void, DownloadError>;

// Bytes in the partial file so far and the expected total, when known.
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// What the downloader asks of the machine; tests replace the clock-bound and disk-bound parts.
struct DownloadOps {
  // Free bytes where the image goes (the system drive's); nothing when it cannot be told (the rule is then
  // skipped).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)> free_bytes;
  // The back-off wait between attempts.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Told before each such wait: the attempt that failed, why, and how long the wait is.
  std::function<void(std::uint32_t attempt, const std::string& reason, std::chrono::milliseconds wait)> retrying;
  // Whether the 13-byte development placeholder counts as an image.
  bool placeholder_allowed = false;
  // Free space is looked at again after this many bytes while no total is known.
  std::uint64_t free_space_recheck_bytes = 16 * 1024 * 1024;
  // TLS roots for tests against a local HTTPS host; absent: the system's.
  std::optional<std::string> ca_file;
  // What the image may unpack to.
  ImageCheckLimits image_limits;
};
DownloadOps default_download_ops();

// The whole download with its retry policy: success, or "failed to create image directory {}: {}" /
// "image download failed after {} attempt(s): {}".
Status download_resumable(std::string_view url, const std::filesystem::path& destination,
                          const DownloadProgress& progress, const DownloadOps& ops = default_download_ops());

// One attempt. The URL must pass the image URL rule; the client is handed it as that rule parsed it.
DownloadStatus download_attempt(std::string_view url, const std::filesystem::path& destination,
                                const std::filesystem::path& partial, const DownloadProgress& progress,
                                const DownloadOps& ops);

// The next URL of a redirect: the Location read against the URL that answered, as a browser reads it; an error
// text for an empty or unreadable one and for any scheme but http and https.
Result<url::Url> resolve_redirect(const url::Url& current, std::string_view location);
Result<std::string> resolve_location(std::string_view current_url, std::string_view location);
// The ETag (never a weak one), else Last-Modified, trimmed; nothing when neither is usable. A value longer than
// the sidecar holds is not usable.
std::optional<std::string> response_validator(const http::Response& response);
// "server returned HTTP {}": retryable for 408, 429 and 5xx.
DownloadError status_error(int status);
// Reads the whole file: success, or a retryable error after the partial file was deleted.
DownloadStatus verify_downloaded_image(const std::filesystem::path& partial, bool placeholder_allowed,
                                       const ImageCheckLimits& limits = {});
// "<empty>", the text of printable leading bytes, or "(binary) " and hexadecimal bytes.
std::string body_snippet(std::string_view bytes);
// Moves `from` onto `to`, replacing it.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// 0 when the size cannot be read.
std::uint64_t partial_size(const std::filesystem::path& path);
// The validator kept for the partial file; nothing when missing, unreadable, too large or blank.
std::optional<std::string> read_sidecar(const std::filesystem::path& path);

// `<destination>.part` and `<destination>.part.meta`.
std::filesystem::path partial_path_for(const std::filesystem::path& destination);
std::filesystem::path sidecar_path_for(const std::filesystem::path& destination);

}  // namespace varnex::installer
