#include "installer/src/steps/downloader.h"

#include "common/fs/admin_only.h"
#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/page_buffer.h"
#include "common/process/cli.h"
#include "common/text/strings.h"
#include "common/url/url.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/image_health.h"
#include "installer/src/base/probes.h"
#include "installer/src/setup/errors.h"
#include "installer/src/steps/image_integrity.h"
#include "installer/src/setup/step_rules.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

namespace varnex::installer {
namespace fsys = std::filesystem;
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kReadTimeout = std::chrono::seconds(60);
// The image's bytes come off the connection in reads of up to this many (libcurl's default is 16 KiB: a
// gigabyte would cost some 65,000 reads) and go to the partial file in writes of this many.
constexpr std::size_t kReceiveBytes = 1024 * 1024;
constexpr std::size_t kWriteBytes = 1024 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  text = text::trim_ascii_space(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct ContentRange {
  std::optional<std::uint64_t> start, end;  // absent for "bytes */N"
  std::optional<std::uint64_t> complete;    // absent for "/*"
};

// "bytes START-END/COMPLETE", "bytes START-END/*" or "bytes */COMPLETE".
std::optional<ContentRange> parse_content_range(std::string_view v) {
  v = text::trim_ascii_space(v);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = v.substr(0, slash), complete = v.substr(slash + 1);
  ContentRange cr;
  if (complete != "*") {
    cr.complete = parse_decimal(complete);
    if (!cr.complete) return std::nullopt;
  }
  if (range == "*") return cr.complete ? std::optional(cr) : std::nullopt;
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  cr.start = parse_decimal(range.substr(0, dash));
  cr.end = parse_decimal(range.substr(dash + 1));
  if (!cr.start || !cr.end || *cr.end < *cr.start) return std::nullopt;
  return cr;
}

std::optional<std::string> header_of(const std::multimap<std::string, std::string>& h, const std::string& name) {
  auto it = h.find(name);
  if (it == h.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> content_length_of(const std::multimap<std::string, std::string>& h) {
  auto v = header_of(h, "content-length");
  return v ? parse_decimal(*v) : std::nullopt;
}

std::optional<ContentRange> content_range_of(const std::multimap<std::string, std::string>& h) {
  auto v = header_of(h, "content-range");
  return v ? parse_content_range(*v) : std::nullopt;
}

// The sidecar holds the validator that produced the partial file. A sidecar that cannot be rewritten would pair
// an old validator with new bytes, so it goes instead.
void update_sidecar(const fsys::path& sidecar, const std::optional<std::string>& validator) {
  if (!validator) {
    fs::remove_quietly(sidecar);
    return;
  }
  if (!fs::write_file_atomic(sidecar, *validator, {.create_parents = false}).empty()) fs::remove_quietly(sidecar);
}

// A failed system call on the partial file: tried again, and what it was is its errno's.
DownloadError os_error(std::string_view step, int errnum) {
  return DownloadError::retry(std::string(step) + process::os_error_text(errnum), errno_failure_kind(errnum));
}

// A transfer that ended early or never began. A stall or time-out is what it says; a connection that could not be
// made or broke is known by the client's text of it.
FailureKind transfer_failure_kind(http::ErrorKind error) {
  switch (error) {
    case http::ErrorKind::Timeout: return FailureKind::TimedOut;
    case http::ErrorKind::Request:
    case http::ErrorKind::Decode:
    case http::ErrorKind::TooLarge: return FailureKind::Unusable;
    case http::ErrorKind::None:
    case http::ErrorKind::Connect:
    case http::ErrorKind::Cancelled:
    case http::ErrorKind::Other: break;
  }
  return FailureKind::Described;
}

std::string disk_space_error(std::uint64_t required, std::uint64_t free) {
  return fmt::format(
      "Not enough disk space to download the VM image: about {} GB is required but only {} GB is free. Please free "
      "up space and try again.",
      required >> 30, free >> 30);
}


// The integrity check of the partial file, run on a thread of its own beside the transfer: it reads the file
// behind the writer (the bytes are still in the page cache) and feeds them to the check, so the transfer never
// waits for inflate and the finished file is not read again. After a resume it starts with the bytes already
// on disk.
class FollowingCheck {
 public:
  explicit FollowingCheck(const ImageCheckLimits& limits) : check_(limits) {}
  ~FollowingCheck() { abandon(); }
  FollowingCheck(const FollowingCheck&) = delete;
  FollowingCheck& operator=(const FollowingCheck&) = delete;

  // `reader` reads the partial file, of which `on_disk` bytes are written already.
  void start(fs::UniqueFd reader, std::uint64_t on_disk) {
    reader_ = std::move(reader);
    on_disk_ = on_disk;
    worker_ = std::thread([this] { run(); });
  }
  bool started() const { return worker_.joinable(); }

  // The writer has put `on_disk` bytes in the file in all.
  void written(std::uint64_t on_disk) {
    {
      std::lock_guard lock(mutex_);
      on_disk_ = on_disk;
    }
    wake_.notify_one();
  }

  // The check's refusal so far, if any: the transfer stops at once on one.
  std::optional<std::string> refusal() const {
    if (!refused_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return verdict_.error();
  }

  // The file ends at `size` bytes: waits for the check to read them all and gives its verdict.
  Status finish(std::uint64_t size) {
    {
      std::lock_guard lock(mutex_);
      on_disk_ = size;
      ended_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(mutex_);
    return verdict_;
  }

  void abandon() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void run() {
    fs::PageBuffer buffer(kCheckReadBytes);
    std::uint64_t pos = 0;
    for (;;) {
      std::uint64_t until = 0;
      bool ended = false;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || ended_ || on_disk_ > pos; });
        if (stop_) return;
        until = on_disk_;
        ended = ended_;
      }
      while (pos < until) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), until - pos));
        const ssize_t n = ::pread(reader_.get(), buffer.data(), want, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          conclude(err(n < 0 ? "read: " + process::os_error_text(errno)
                             : fmt::format("the file ends at byte {} before byte {}", pos, until)));
          return;
        }
        if (auto s = check_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !s) {
          conclude(s);
          return;
        }
        pos += static_cast<std::uint64_t>(n);
        if (stop_flag()) return;
      }
      if (ended) {
        conclude(check_.finish());
        return;
      }
    }
  }

  bool stop_flag() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  void conclude(Status verdict) {
    std::lock_guard lock(mutex_);
    verdict_ = std::move(verdict);
    if (!verdict_) refused_.store(true, std::memory_order_release);
  }

  static constexpr std::size_t kCheckReadBytes = 1024 * 1024;
  ImageStreamCheck check_;
  fs::UniqueFd reader_;
  std::thread worker_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t on_disk_ = 0;
  bool ended_ = false;
  bool stop_ = false;
  Status verdict_;
  std::atomic<bool> refused_{false};
};

// One attempt's transfer into the partial file, fed from the HTTP client's callbacks.
class Transfer {
 public:
  Transfer(const fsys::path& partial, const fsys::path& sidecar, std::uint64_t existing,
           const DownloadProgress& progress, const DownloadOps& ops)
      : partial_(partial), sidecar_(sidecar), existing_(existing), progress_(progress), ops_(ops),
        check_(ops.image_limits) {
    buffer_.reserve(kWriteBytes);
  }
  ~Transfer() {
    check_.abandon();
    close_file();
  }

  // Steps before the first byte of the final answer: where the bytes go, the validator, the total, the space.
  std::optional<DownloadError> begin(int status, const std::multimap<std::string, std::string>& headers) {
    const auto content_length = content_length_of(headers);
    const std::optional<std::string> validator = validator_of(headers);
    if (status == 206) {
      // Appended only when the answer continues exactly where the partial file ends.
      const auto range = content_range_of(headers);
      const bool fits = range && range->start && *range->start == existing_ &&
                        (!content_length || *content_length == *range->end - *range->start + 1) &&
                        (!range->complete || *range->end < *range->complete);
      if (!fits) {
        const std::string shown = header_of(headers, "content-range").value_or("<none>");
        diag_log_line(fmt::format(
            "[downloader] partial answer does not continue the partial file at byte {} (Content-Range: {}); "
            "restarting from 0",
            existing_, loggable_message(shown)));
        fs::remove_quietly(partial_);
        fs::remove_quietly(sidecar_);
        return DownloadError::retry(fmt::format(
            "server answered the range request from byte {} with another range ({}); restarting from 0", existing_,
            loggable_message(shown)), FailureKind::Unusable);
      }
      resume_ = existing_;
      total_ = range->complete ? range->complete : std::optional(saturating_add(resume_, *range->end - *range->start + 1));
    } else {
      if (existing_ > 0)
        diag_log_line(
            "[downloader] remote returned 200 to a ranged request (object changed or no range support); restarting "
            "from 0");
      resume_ = 0;
      total_ = content_length;
    }
    update_sidecar(sidecar_, validator);

    if (total_) {
      const std::uint64_t remaining = *total_ > resume_ ? *total_ - resume_ : 0;
      const std::uint64_t required = saturating_add(remaining, kFreeSpaceMargin);
      const auto free = ops_.free_bytes ? ops_.free_bytes(partial_.parent_path()) : std::nullopt;
      if (free && *free < required) return DownloadError::fatal(disk_space_error(required, *free), FailureKind::DiskFull);
    }

    // The partial file is opened by its folder's handle and never through a link; only a file this process
    // made is appended to, and a new one replaces whatever held the name, so no other file is ever written.
    if (resume_ > 0) {
      fd_ = fs::open_no_follow(partial_, O_WRONLY | O_APPEND).release();
      if (fd_ < 0) return os_error("open partial file: ", errno);
      if (!fs::is_own_single_file(fd_)) {
        close_file();
        fs::remove_quietly(partial_);
        fs::remove_quietly(sidecar_);
        return DownloadError::retry("open partial file: it is not a file of the installer's own; restarting from 0");
      }
    } else {
      fs::remove_quietly(partial_);
      fd_ = fs::open_no_follow(partial_, O_WRONLY | O_CREAT | O_EXCL, 0644).release();
      if (fd_ < 0) return os_error("create partial file: ", errno);
    }
    if (auto e = start_check()) return e;
    count_ = resume_;
    next_space_check_ = saturating_add(count_, ops_.free_space_recheck_bytes);
    if (progress_) progress_(resume_, total_);
    return std::nullopt;
  }

  std::optional<DownloadError> write(std::string_view piece) {
    if (auto refusal = check_.refusal()) return refuse(count_, *refusal);
    const std::uint64_t held = count_ + buffer_.size();
    if (total_ && piece.size() > *total_ - std::min(*total_, held)) {
      // Nothing is written past the announced total: such an answer cannot be trusted for any byte.
      close_file();
      fs::remove_quietly(partial_);
      fs::remove_quietly(sidecar_);
      return DownloadError::retry(
          fmt::format("server sent more than the announced {} bytes; restarting from 0", *total_));
    }
    buffer_.append(piece);
    if (buffer_.size() >= kWriteBytes) return flush_buffer();
    return std::nullopt;
  }

  // Writes what is buffered (also after a broken transfer, so the next attempt resumes from it).
  std::optional<DownloadError> flush_buffer() {
    if (buffer_.empty() || fd_ < 0) return std::nullopt;
    if (const int e = fs::write_all(fd_, buffer_.data(), buffer_.size()); e != 0)
      return os_error("write partial file: ", e);
    count_ += buffer_.size();
    buffer_.clear();
    check_.written(count_);
    if (progress_) progress_(count_, total_);
    if (!total_ && count_ >= next_space_check_) {
      // Without a total the margin is held as the file grows.
      next_space_check_ = saturating_add(count_, ops_.free_space_recheck_bytes);
      const auto free = ops_.free_bytes ? ops_.free_bytes(partial_.parent_path()) : std::nullopt;
      if (free && *free < kFreeSpaceMargin)
        return DownloadError::fatal(disk_space_error(saturating_add(count_, kFreeSpaceMargin), *free),
                                    FailureKind::DiskFull);
    }
    return std::nullopt;
  }

  std::optional<DownloadError> finish_file() {
    if (auto e = flush_buffer()) return e;
    if (fd_ >= 0 && ::fsync(fd_) != 0) {
      const int e = errno;
      close_file();
      return os_error("flush partial file: ", e);
    }
    close_file();
    return std::nullopt;
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The check's verdict on the whole file, once the transfer has ended and the file is flushed: success, or the
  // refusal (after which the partial file and the sidecar are gone).
  std::optional<DownloadError> verdict() {
    if (auto v = check_.finish(count_); !v) return refuse(count_, v.error());
    return std::nullopt;
  }

  bool began() const { return began_; }
  void set_began() { began_ = true; }
  std::optional<std::uint64_t> total() const { return total_; }

  static std::optional<std::string> validator_of(const std::multimap<std::string, std::string>& headers) {
    http::Response r;
    r.headers = headers;
    return response_validator(r);
  }

 private:
  // The check reads the file through a descriptor of its own, opened without following links and proved to be
  // the file being written.
  std::optional<DownloadError> start_check() {
    fs::UniqueFd reader(::open(partial_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!reader.valid()) return os_error("open partial file: ", errno);
    struct stat written{}, read{};
    if (::fstat(fd_, &written) != 0 || ::fstat(reader.get(), &read) != 0 || written.st_dev != read.st_dev ||
        written.st_ino != read.st_ino)
      return DownloadError::retry("open partial file: it was replaced while it was opened");
    check_.start(std::move(reader), resume_);
    return std::nullopt;
  }

  // An image that fails its check is gone. Bytes fetched in one piece from the start would fail again: that is
  // final. A resumed file may have been stitched from two versions of the image: it starts over once.
  DownloadError refuse(std::uint64_t bytes, const std::string& why) {
    close_file();
    check_.abandon();
    fs::remove_quietly(partial_);
    fs::remove_quietly(sidecar_);
    const std::string text =
        fmt::format("downloaded {} bytes but the payload failed its integrity check ({})", bytes, why);
    if (resume_ > 0) return DownloadError::retry(text + "; it was resumed, so it starts over from 0", FailureKind::Unusable);
    return DownloadError::fatal(text, FailureKind::Unusable);
  }

  const fsys::path& partial_;
  const fsys::path& sidecar_;
  std::uint64_t existing_;
  const DownloadProgress& progress_;
  const DownloadOps& ops_;
  std::string buffer_;
  int fd_ = -1;
  bool began_ = false;
  std::uint64_t resume_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t next_space_check_ = 0;
  std::optional<std::uint64_t> total_;
  FollowingCheck check_;
};

}  // namespace

DownloadOps default_download_ops() {
  DownloadOps ops;
  ops.free_bytes = [](const fsys::path&) -> std::optional<std::uint64_t> { return system_drive_free_bytes(); };
  ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  ops.placeholder_allowed = allow_test_image_placeholder();
  return ops;
}

fsys::path partial_path_for(const fsys::path& destination) {
  fsys::path p = destination;
  p += ".part";
  return p;
}

fsys::path sidecar_path_for(const fsys::path& destination) {
  fsys::path p = destination;
  p += ".part.meta";
  return p;
}

std::uint64_t partial_size(const fsys::path& path) {
  // What stands at the name itself: a link counts as nothing to resume.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> read_sidecar(const fsys::path& path) {
  // Read only from a file of the installer's own, never through a link: its text goes out as a request header.
  fs::UniqueFd fd = fs::open_no_follow(path, O_RDONLY | O_NOCTTY);
  if (!fd.valid() || !fs::is_own_single_file(fd.get())) return std::nullopt;
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxSidecarBytes) return std::nullopt;
  }
  const std::string_view trimmed = text::trim_ascii_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<url::Url> resolve_redirect(const url::Url& current, std::string_view location) {
  const std::string_view loc = text::trim_ascii_space(location);
  if (loc.empty()) return err("empty Location header");
  auto next = url::resolve(current, loc);
  if (!next) return err(fmt::format("redirect Location cannot be read ({})", next.error()));
  if (next->scheme != "http" && next->scheme != "https")
    return err(fmt::format("redirect to a {}: URL refused: the image is fetched over http or https only", next->scheme));
  return next;
}

Result<std::string> resolve_location(std::string_view current_url, std::string_view location) {
  auto current = url::parse(current_url);
  if (!current) return err(fmt::format("base URL has no scheme: {}", current_url));
  auto next = resolve_redirect(*current, location);
  if (!next) return err(next.error());
  return next->href();
}

std::optional<std::string> response_validator(const http::Response& response) {
  // The sidecar keeps the validator for the next attempt: one it could not hold back is of no use.
  if (auto etag = response.header("etag")) {
    const std::string_view v = text::trim_ascii_space(*etag);
    if (!v.empty() && !v.starts_with("W/") && v.size() <= kMaxSidecarBytes) return std::string(v);
  }
  if (auto modified = response.header("last-modified")) {
    const std::string_view v = text::trim_ascii_space(*modified);
    if (!v.empty() && v.size() <= kMaxSidecarBytes) return std::string(v);
  }
  return std::nullopt;
}

DownloadError status_error(int status) {
  const bool retryable = status == 408 || status == 429 || (status >= 500 && status <= 599);
  FailureKind kind = FailureKind::Unusable;
  if (status == 408) kind = FailureKind::TimedOut;
  else if (retryable) kind = FailureKind::Busy;
  return {fmt::format("server returned HTTP {}", status), retryable, kind};
}

std::string body_snippet(std::string_view bytes) {
  if (bytes.empty()) return "<empty>";
  const std::string_view head = bytes.substr(0, kSnippetBytes);
  const bool printable = std::all_of(head.begin(), head.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126);
  });
  if (printable) return std::string(head);
  std::string out = "(binary)";
  for (char ch : head) out += fmt::format(" {:02x}", static_cast<unsigned char>(ch));
  return out;
}

Status replace_file(const fsys::path& from, const fsys::path& to) {
  // rename() puts the new file in place in one step; an old destination is replaced, never left half-removed.
  std::error_code ec;
  fsys::rename(from, to, ec);
  if (ec) return os_failure(process::os_error_text(ec.value()), ec.value());
  return {};
}

namespace {

// The health rule on the file's first bytes (size, gzip or tar magic, the development placeholder). Success
// tells whether the file is the placeholder, which no archive check applies to.
BasicResult<bool, DownloadError> check_image_header(const fsys::path& partial, bool placeholder_allowed) {
  const std::uint64_t size = partial_size(partial);
  fs::UniqueFd in = fs::open_no_follow(partial, O_RDONLY | O_NOCTTY);
  if (!in.valid()) return os_error("could not re-open the downloaded file for verification: ", errno == 0 ? ENOENT : errno);
  std::string header(kVerifyHeaderBytes, '\0');
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(in.get(), header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) got = 0;  // a read error counts as nothing read
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  header.resize(got);
  in.reset();

  const ImageHealth verdict = classify_image(std::nullopt, "", ImageProbe{header, size, size > 0}, placeholder_allowed);
  if (!verdict.payload_healthy) {
    fs::remove_quietly(partial);
    return DownloadError::retry(fmt::format(
        "downloaded {} bytes but the payload is not a valid VM image (status={}, format={}, minimum={} bytes); first "
        "bytes: {}",
        size, image_health_status_log_name(verdict.status), image_format_log_name(verdict.format), kMinImageBytes,
        body_snippet(header)), FailureKind::Unusable);
  }
  return verdict.format == ImageFormat::DevPlaceholder;
}

// Puts a finished partial file in place once it passes. `transfer` is the attempt that wrote it, whose check
// ran beside it; without one (a file finished by an earlier attempt or run) the file is read whole here.
DownloadStatus finalize(const fsys::path& partial, const fsys::path& destination, const fsys::path& sidecar,
                        const DownloadOps& ops, Transfer* transfer) {
  auto placeholder = check_image_header(partial, ops.placeholder_allowed);
  if (!placeholder) return placeholder.error();
  if (!*placeholder) {
    if (transfer) {
      if (auto refused = transfer->verdict()) return *refused;
    } else if (auto whole = verify_image_stream(partial, ops.image_limits); !whole) {
      fs::remove_quietly(partial);
      fs::remove_quietly(sidecar);
      return DownloadError::retry(fmt::format(
          "downloaded {} bytes but the payload failed its integrity check ({}); restarting from 0",
          partial_size(partial), whole.error()), FailureKind::Unusable);
    }
  }
  if (auto r = replace_file(partial, destination); !r)
    return DownloadError::retry("finalize image: " + r.error(), failure_kind(r.failure()));
  fs::remove_quietly(sidecar);
  return {};
}

Result<url::Url> image_url_to_fetch(std::string_view text) {
  auto parsed = url::parse(text::trim_ascii_space(text));
  if (!parsed || !image_url_allowed(*parsed)) return err(insecure_image_url_error(text));
  return parsed;
}

}  // namespace

DownloadStatus verify_downloaded_image(const fsys::path& partial, bool placeholder_allowed,
                                       const ImageCheckLimits& limits) {
  auto placeholder = check_image_header(partial, placeholder_allowed);
  if (!placeholder) return placeholder.error();
  if (*placeholder) return {};
  const std::uint64_t size = partial_size(partial);
  if (auto whole = verify_image_stream(partial, limits); !whole) {
    fs::remove_quietly(partial);
    return DownloadError::retry(fmt::format(
        "downloaded {} bytes but the payload failed its integrity check ({}); restarting from 0", size,
        whole.error()), FailureKind::Unusable);
  }
  return {};
}

DownloadStatus download_attempt(std::string_view url, const fsys::path& destination, const fsys::path& partial,
                                const DownloadProgress& progress, const DownloadOps& ops) {
  const fsys::path sidecar = sidecar_path_for(destination);
  // The client is only ever handed the URL as the policy read it, written out anew: never the caller's text,
  // which another parser may read as another host.
  auto first = image_url_to_fetch(url);
  if (!first) return DownloadError::fatal(first.error(), FailureKind::Unusable);
  url::Url current = std::move(*first);

  std::uint64_t existing = partial_size(partial);
  std::optional<std::string> validator;
  if (existing > 0) {
    validator = read_sidecar(sidecar);
    if (!validator) {
      diag_log_line("[downloader] partial has no validator; restarting from 0 to avoid a stale-resume mix");
      fs::remove_quietly(partial);
      fs::remove_quietly(sidecar);
      existing = 0;
    }
  }

  http::Client client;
  Transfer transfer(partial, sidecar, existing, progress, ops);
  for (std::uint32_t hop = 1; hop <= kMaxRequestsPerAttempt; ++hop) {
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::optional<DownloadError> failure;
    bool final_answer = false;

    http::Request req;
    req.method = "GET";
    req.url = current.href();
    if (existing > 0) {
      req.headers.emplace_back("Range", fmt::format("bytes={}-", existing));
      if (validator) req.headers.emplace_back("If-Range", *validator);
    }
    req.timeout = std::chrono::milliseconds(0);
    req.connect_timeout = kConnectTimeout;
    req.stall_limit = kReadTimeout;
    req.follow_redirects = false;
    req.decode_content = false;
    req.use_proxy = false;
    req.receive_buffer = kReceiveBytes;
    req.ca_file = ops.ca_file;
    req.on_headers = [&](int s, const std::multimap<std::string, std::string>& h) {
      status = s;
      headers = h;
      final_answer = s >= 200 && s < 300;  // a redirect's or an error's body is not the image
    };
    // The partial file is touched only once the answer's body begins (or it ends whole with none): headers that
    // end in a failure leave it as it was.
    const auto begin = [&]() -> bool {
      if (transfer.began()) return true;
      failure = transfer.begin(status, headers);
      if (failure) return false;
      transfer.set_began();
      return true;
    };
    req.on_body = [&](std::string_view piece) {
      if (!final_answer || failure) return false;
      if (!begin()) return false;
      failure = transfer.write(piece);
      return !failure;
    };
    const http::Response resp = client.send(req);

    if (failure) {
      transfer.close_file();
      return *failure;
    }
    if (resp.error == http::ErrorKind::TooLarge) {
      // A header no real image host sends: asking again gets the same.
      return DownloadError::fatal("the server's answer has a header that is too large: " + resp.error_text,
                                  FailureKind::Unusable);
    }
    if (final_answer) {
      if (!resp.ok()) {
        const FailureKind broke = transfer_failure_kind(resp.error);
        if (!transfer.began()) return DownloadError::retry("read body: " + resp.error_text, broke);
        // Keep every byte that arrived: the next attempt resumes from them.
        if (auto e = transfer.flush_buffer()) return *e;
        transfer.close_file();
        return DownloadError::retry("read body: " + resp.error_text, broke);
      }
      if (!begin()) return *failure;
      if (auto e = transfer.finish_file()) return *e;
      if (const auto total = transfer.total()) {
        const std::uint64_t on_disk = partial_size(partial);
        if (on_disk != *total)
          return DownloadError::retry(fmt::format("incomplete download: {} of {} bytes; will resume", on_disk, *total));
      }
      return finalize(partial, destination, sidecar, ops, &transfer);
    }
    if (status == 0) return DownloadError::retry("request error: " + resp.error_text, transfer_failure_kind(resp.error));
    if (status == 416 && existing > 0) {
      // The partial file is at or past the end of the object. It is finished only when it is exactly the whole
      // object the validator names; anything else starts over (a 416 would otherwise come back on every run).
      const auto range = content_range_of(headers);
      const auto now_validator = Transfer::validator_of(headers);
      if (range && range->complete && *range->complete == existing && validator && now_validator == validator) {
        diag_log_line(fmt::format("[downloader] partial file already holds all {} bytes; verifying it", existing));
        if (progress) progress(existing, existing);
        return finalize(partial, destination, sidecar, ops, nullptr);
      }
      diag_log_line(fmt::format("[downloader] server refused a resume from byte {} (HTTP 416); restarting from 0",
                                existing));
      fs::remove_quietly(partial);
      fs::remove_quietly(sidecar);
      return DownloadError::retry(fmt::format("server returned HTTP 416 to a resume from byte {}; restarting from 0",
                                              existing));
    }
    if (status >= 400) return status_error(status);
    if (status >= 300 && status <= 399) {
      const auto location = header_of(headers, "location");
      if (!location) return DownloadError::fatal(fmt::format("HTTP {} redirect without Location", status));
      if (location->size() > kMaxLocationBytes)
        return DownloadError::fatal(fmt::format("HTTP {} redirect Location longer than {} bytes", status,
                                                kMaxLocationBytes));
      auto next = resolve_redirect(current, *location);
      if (!next) return DownloadError::fatal(next.error(), FailureKind::Unusable);
      if (!image_url_allowed(*next))
        return DownloadError::fatal(insecure_image_url_error(next->href()), FailureKind::Unusable);
      current = std::move(*next);
      continue;
    }
    // 1xx or another status the client hands on without a body meant for us.
    return status_error(status);
  }
  return DownloadError::fatal(fmt::format("too many redirects (>{})", kMaxRequestsPerAttempt));
}

Status download_resumable(std::string_view url, const fsys::path& destination, const DownloadProgress& progress,
                          const DownloadOps& ops) {
  const fsys::path partial = partial_path_for(destination);
  if (destination.has_parent_path()) {
    std::error_code ec;
    fsys::create_directories(destination.parent_path(), ec);
    if (ec)
      return os_failure(fmt::format("failed to create image directory {}: {}", destination.parent_path().string(),
                                    process::os_error_text(ec.value())),
                        ec.value());
  }
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto result = download_attempt(url, destination, partial, progress, ops);
    if (result) return {};
    const DownloadError& e = result.error();
    if (e.retryable && attempt < kMaxDownloadAttempts) {
      const std::uint64_t delay = backoff_delay_ms(attempt, attempt * 131ULL);
      diag_log_line(fmt::format("[downloader] attempt {} failed (retryable): {}. retrying in {}ms", attempt,
                                e.message, delay));
      if (ops.retrying) ops.retrying(attempt, e.message, std::chrono::milliseconds(delay));
      if (ops.sleep) ops.sleep(std::chrono::milliseconds(delay));
      continue;
    }
    return failure(fmt::format("image download failed after {} attempt(s): {}", attempt, e.message), e.kind);
  }
}

}  // namespace varnex::installer
