/*
 * Streams a URL into a file in the temp folder while reporting progress, and separately saves
 * bytes handed in by a window. A download first reduces its name to a plain one, then run_download
 * opens a part file when the headers arrive, fills it from the body and renames it at the end.
 * Failures travel as text, and their wording later selects the telemetry class, so rewording a
 * message can change its class. Saving accepts a path the user chose in that window, or one below
 * Downloads.
 */
#include "desktop/src/commands/file/file_download.h"

#include "common/app_folders/paths.h"
#include "common/fs/atomic_file.h"
#include "common/fs/contained.h"
#include "common/http/http_client.h"
#include "common/log/log.h"
#include "common/net/stream_io.h"
#include "common/text/strings.h"
#include "common/text/uuid.h"
#include "common/url/url.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "desktop/src/commands/file/project_context.h"
#include "desktop/src/utils/event_emitter.h"
#include "common/telemetry/events.h"
#include "framework/chosen_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace varnex::desktop::commands::file {
namespace {

using utils::AppHandle;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Only the part before the first dot counts, in upper case and without trailing blanks: "nul .txt"
// gives "NUL " and then "NUL", a match. "COM1" matches by its digit, while "COM10" has five
// characters and no superscript, so it passes.
bool is_device_name(std::string_view name) {
  // Windows opens the device for these names whatever extension follows.
  std::string base = text::to_upper_ascii(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto d : kPlain)
    if (base == d) return true;
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9')
    return true;
  // COM¹ … LPT³: the superscript digits count as well.
  if (base.size() == 5 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] == '\xC2' &&
      (base[4] == '\xB9' || base[4] == '\xB2' || base[4] == '\xB3'))
    return true;
  return false;
}

// The lookup is case-sensitive, so it relies on lower-case header names. The whole text must be a
// number: "12abc" stops early, "-1" does not parse as unsigned, and both count as an unknown
// length.
std::optional<std::uint64_t> content_length(const std::multimap<std::string, std::string>& headers) {
  auto it = headers.find("content-length");
  if (it == headers.end()) return std::nullopt;
  std::uint64_t value = 0;
  const auto& text = it->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Fractions are cut off, so 999 of 1000 bytes gives 99 and not 100. A total of zero is answered
// before the division, and a body longer than announced, say 150 of 100 bytes, is held at 100.
std::uint32_t whole_percent(std::uint64_t done, std::optional<std::uint64_t> total) {
  if (!total) return 0;
  if (*total == 0) return 100;
  double pct = static_cast<double>(done) / static_cast<double>(*total) * 100.0;
  if (pct > 100.0) pct = 100.0;
  if (pct < 0.0) pct = 0.0;
  return static_cast<std::uint32_t>(pct);
}

// One download's file: written under a hidden temporary name in the target's folder and moved onto the target
// only once the whole body is in, so nothing at the target is ever a half file.
class PartFile {
 public:
  // Every early return between open and complete ends here, which removes the unfinished part
  // file.
  ~PartFile() { discard(); }
  // Empty text on success, else the failure's whole text.
  std::string open(const stdfs::path& target) {
    std::error_code ec;
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) return "Failed to create temp directory: " + ec.message();
    target_ = target;
    // The part file shares the target's folder so that the later rename stays on one file system.
    // For setup.exe the name is ".setup.exe.", a new UUID and ".part", so parallel downloads of
    // one name do not share a file.
    temp_ = target.parent_path() / ("." + target.filename().string() + "." + text::new_uuid_v4() + ".part");
    // O_EXCL fails if the name already exists and O_NOFOLLOW refuses a link in its place, so the
    // bytes go into a file created by this call.
    fd_ = fs::UniqueFd(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd_.valid()) return "Failed to create file: " + net::errno_text(errno);
    return {};
  }
  bool is_open() const { return fd_.valid(); }
  std::string write(std::string_view bytes) {
    // write may take only part of the bytes, so the loop drops what was accepted and goes on with
    // the rest. An interrupted call is repeated, and a return of zero ends the loop with an error
    // instead of spinning.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "Failed to write chunk to file: " + net::errno_text(errno);
      if (n == 0) return "Failed to write chunk to file: failed to write whole buffer";
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::string complete() {
    // The data is forced to disk before the rename, so the final name does not appear ahead of its
    // content. A failure here or in the rename leaves temp_ set, and the destructor then deletes
    // the part file.
    if (::fsync(fd_.get()) != 0) return "Failed to flush file: " + net::errno_text(errno);
    fd_ = fs::UniqueFd();
    // A later download to the same name replaces the earlier file.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return "Failed to flush file: " + net::errno_text(errno);
    // Once renamed, the temporary name is forgotten so that discard has nothing to unlink.
    temp_.clear();
    return {};
  }
  void discard() {
    fd_ = fs::UniqueFd();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  stdfs::path target_;
  // Empty when there is nothing to delete: before open, after a successful rename and after
  // discard.
  stdfs::path temp_;
  fs::UniqueFd fd_;
};

// The callbacks fill the locals below by reference while send runs, and the checks after send turn
// them into one error or the finished path. target_text is only logged and returned; the file
// itself is written to target.
Result<std::string> run_download(const AppHandle& app, const std::string& url, const std::string& target_text,
                                 const stdfs::path& target) {
  http::Request request;
  request.url = url;
  request.timeout = 3600s;
  request.connect_timeout = 3600s;
  request.follow_redirects = true;

  int status = 0;
  bool headers_seen = false;
  std::optional<std::uint64_t> total;
  std::uint64_t written = 0;
  std::uint32_t last_pct = 0;
  std::string failure;  // the first failure of ours while the body streams
  PartFile file;

  request.on_headers = [&](int s, const std::multimap<std::string, std::string>& headers) {
    headers_seen = true;
    status = s;
    if (status < 200 || status > 299) {
      auto length = headers.find("content-length");
      VLOG_WARN(kFileDownloadLogTarget, "Download failed: status {} for {} (content-length: {})", status, url,
                length == headers.end() ? std::string("none") : length->second);
      return;
    }
    total = content_length(headers);
    VLOG_INFO(kFileDownloadLogTarget, "Download total size: {}",
              total ? std::to_string(*total) : std::string("unknown"));
    // Opening the file here, before any body, means an empty body still produces a file. An error
    // status has returned above, so it creates none.
    failure = file.open(target);
  };
  request.on_body = [&](std::string_view chunk) {
    // Returning false stops the transfer, so the body of an error page or anything after a failed
    // write is not stored.
    if (status < 200 || status > 299 || !failure.empty()) return false;
    failure = file.write(chunk);
    if (!failure.empty()) return false;
    written += chunk.size();
    const std::uint32_t pct = whole_percent(written, total);
    // Events go out only when the whole percent changes, at most 100 of them however many chunks
    // arrive. Without a known length the percentage stays 0, and the event after completion is the
    // only one.
    if (pct != last_pct) {
      last_pct = pct;
      DownloadProgress p{pct, written, total};
      ipc_emit_summarized(app, "download-progress", p, download_progress_summary(p));
    }
    return true;
  };

  const http::Response response = http::Client().send(request);
  // The order of these checks decides which error is reported: no answer at all first, then a bad
  // status, then a failure of our own file. That last one precedes the transport's error because
  // stopping the body ourselves can also make the response fail.
  if (!headers_seen || status == 0) {
    return err("Failed to start download: " + (response.error_text.empty() ? std::string("no response") : response.error_text));
  }
  if (status < 200 || status > 299) {
    std::string reason = http::reason_phrase(status);
    if (reason.empty()) reason = response.reason;
    return err(fmt::format("Download failed with status: {} {}", status, reason));
  }
  if (!failure.empty()) return err(failure);
  if (!response.ok()) return err("Failed to read chunk: " + response.error_text);
  if (!file.is_open()) {
    failure = file.open(target);  // an answer whose headers arrived without the callback (never expected)
    if (!failure.empty()) return err(failure);
  }
  if (auto done = file.complete(); !done.empty()) return err(done);
  // Sent after the rename, so the file is in place by then. With a known length the last chunk may
  // already have reported 100 while the data was still in the part file.
  ipc_emit(app, "download-progress", DownloadProgress{100, written, total});
  VLOG_INFO(kFileDownloadLogTarget, "Download complete: {} ({} bytes)", target_text, written);
  return target_text;
}

}  // namespace

// Used for the telemetry attribute, which gets the host alone and not the path or query. Text that
// does not parse or has no host becomes "unknown".
std::string download_url_host(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return "unknown";
  return *parsed->host;
}

// The first match wins, so the order matters: "Download failed with status: 504 Gateway Timeout"
// holds both "status" and "timeout" and must be bad_status. Likewise a connection timeout is a
// timeout and not a network error. A text with none of the words, such as a failed temp directory,
// is "other".
std::string classify_download_error(std::string_view error_text) {
  const std::string t = text::fold_for_ascii_search(error_text);
  auto has = [&t](std::string_view word) { return t.find(word) != std::string::npos; };
  if (has("status")) return "bad_status";
  if (has("timeout")) return "timeout";
  if (has("connection") || has("network")) return "network";
  if (has("write") || has("flush")) return "disk";
  return "other";
}

// Everything up to the last slash or backslash is dropped first, so the result cannot name another
// folder: "../a\setup?.exe" becomes "setup_.exe".
std::string plain_download_name(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  std::string out;
  for (char c : name) {
    // The unsigned value keeps UTF-8 bytes above 0x7F from comparing as negative and being
    // replaced as control characters.
    const auto u = static_cast<unsigned char>(c);
    const bool refused = u < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
    out += refused ? '_' : c;
  }
  // Windows drops trailing dots and blanks from names, so "..", "x." and "x " would not be the name given.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // Trimming comes before these checks because it can change both answers: ".." shrinks to nothing
  // and becomes "installer", and "NUL." shrinks to a device name and becomes "_NUL".
  if (out.empty()) return "installer";
  if (is_device_name(out)) return "_" + out;
  return out;
}

std::string save_location_not_chosen(std::string_view path) {
  return "Save location was not chosen by the user: " + std::string(path);
}

Status save_downloaded_file(const AppHandle& app, const std::string& window_label, const std::string& file_path,
                            const std::vector<std::uint8_t>& content) {
  const std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
  auto host = winapi::to_host_path(file_path);
  if (!host) {
    VLOG_WARN(kFileDownloadLogTarget, "Refusing to save to a path that names no local file: {}", file_path);
    return err(save_location_not_chosen(file_path));
  }
  // Where the user chose in a save dialog of this window: written there, as the user asked.
  auto chosen = app.state().try_get<framework::ChosenPaths>();
  // The choice is looked up by window and for writing, so a path chosen in another window does not
  // count here.
  if (chosen && chosen->chosen(window_label, framework::ChosenPaths::Use::Write, *host)) {
    std::error_code ec;
    stdfs::create_directories(host->parent_path(), ec);
    if (ec) return err("Failed to create parent directories: " + ec.message());
    if (auto failed = fs::write_file_atomic(*host, bytes, {.create_parents = false}); !failed.empty())
      return err("Failed to write file: " + failed);
    VLOG_INFO(kFileDownloadLogTarget, "Successfully saved downloaded file: {}", file_path);
    return {};
  }
  // Otherwise only below the user's Downloads folder, every step kept inside it (a link there cannot lead out).
  const std::string downloads = winapi::downloads_dir();
  // names_below_project works on Windows-form text, so a path starting with "/" is converted first
  // and other text is used as it came. An empty list is refused too, since it leaves no file name
  // to write.
  auto windows_form = file_path.starts_with('/') ? winapi::to_windows_path(*host) : Result<std::string>(file_path);
  auto names = windows_form ? names_below_project(downloads, *windows_form) : std::nullopt;
  if (!names || names->empty()) {
    VLOG_WARN(kFileDownloadLogTarget, "Refusing to save outside the Downloads folder and the user's choice: {}",
              file_path);
    return err(save_location_not_chosen(file_path));
  }
  auto downloads_host = winapi::to_host_path(downloads);
  if (!downloads_host) return err("Failed to create parent directories: " + downloads_host.error());
  std::error_code ec;
  stdfs::create_directories(*downloads_host, ec);
  if (ec) return err("Failed to create parent directories: " + ec.message());
  auto folder = fs::ContainedFolder::open(*downloads_host);
  if (!folder) return err("Failed to create parent directories: " + folder.error());
  auto written = folder->write_file(*names, bytes);
  if (!written) {
    // An attempt to leave the folder gives the same text as a path that was not chosen. Other
    // failures say whether a parent folder or the file itself was the problem.
    if (written.error().escapes) return err(save_location_not_chosen(file_path));
    if (written.error().in_parents) return err("Failed to create parent directories: " + written.error().text);
    return err("Failed to write file: " + written.error().text);
  }
  VLOG_INFO(kFileDownloadLogTarget, "Successfully saved downloaded file: {}", file_path);
  return {};
}

Result<std::string> download_file_stream(const AppHandle& app, const std::string& url,
                                         const std::optional<std::string>& file_name) {
  VLOG_INFO(kFileDownloadLogTarget, "Starting streaming download from: {}", url);
  auto timer = telemetry::EventTimer::start("file_download_stream", {telemetry::attr("url_host", download_url_host(url))});

  std::string name;
  if (file_name) {
    name = *file_name;
  } else {
    // A URL ending in "/" leaves an empty name here, which plain_download_name turns into
    // "installer".
    const auto slash = url.rfind('/');
    name = slash == std::string::npos ? url : url.substr(slash + 1);
  }
  name = plain_download_name(name);
  const std::string temp_folder = winapi::temp_dir();
  // The path handed back is what the page gives the signature check and the installer start, so it must name
  // the file written: joined in the folder's own form ("/" after a host path, "\" after Windows-form text).
  const std::string target_text = app_folders::path_join(temp_folder, name).string();

  // The lambda gathers every outcome in one result, so the early return for a bad temp folder also
  // reaches the timer below and is classified.
  Result<std::string> result = [&]() -> Result<std::string> {
    auto folder_host = winapi::to_host_path(temp_folder);
    if (!folder_host) return err("Failed to create temp directory: " + folder_host.error());
    return run_download(app, url, target_text, *folder_host / name);
  }();
  if (result) {
    std::move(timer).finish(telemetry::EventResult::ok());
  } else {
    std::move(timer).finish(telemetry::EventResult::error(classify_download_error(result.error())));
  }
  return result;
}

// The numbers in show and length_of are positions in args, so reordering the arguments changes
// what is logged. The saved content sits at position 1 and is logged by its length only.
std::vector<CommandRow> file_download_rows() {
  std::vector<CommandRow> rows;
  rows.push_back(command({"save_downloaded_file", Form::Async, kFileDownloadLogTarget},
                         args(arg::path("filePath"), arg::secret_bytes("content"), arg::app(), arg::window()),
                         logs(show<0>("file_path"), length_of<1>("content_len")),
                         [](std::string file_path, Secret<std::vector<std::uint8_t>> content, AppHandle app,
                            CallingWindow window) {
                           return save_downloaded_file(app, window.label, file_path, content.expose());
                         }));
  rows.push_back(command({"download_file_stream", Form::Async, kFileDownloadLogTarget},
                         args(arg::text("url"), arg::opt_path("fileName"), arg::app()), logs(show<0>("url")),
                         [](std::string url, std::optional<std::string> file_name, AppHandle app) {
                           return download_file_stream(app, url, file_name);
                         }));
  return rows;
}

void to_json(nlohmann::ordered_json& j, const DownloadProgress& p) {
  j = nlohmann::ordered_json::object();
  j["percentage"] = p.percentage;
  j["downloaded_bytes"] = p.downloaded_bytes;
  // An unknown total is written as null, so the member is present in every event.
  j["total_bytes"] = utils::value_or_null(p.total_bytes);
}

std::string download_progress_summary(const DownloadProgress& p) {
  // Doubled braces are how fmt prints a literal brace, giving for example "{pct=7 bytes=123456}".
  return fmt::format("{{pct={} bytes={}}}", p.percentage, p.downloaded_bytes);
}

}  // namespace varnex::desktop::commands::file
