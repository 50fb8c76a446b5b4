// Putting downloaded content on the host disk: `save_downloaded_file` writes bytes a page holds, only where the
// user chose in a save dialog or under the user's Downloads folder; `download_file_stream` streams a URL's body
// into the user's temporary folder with `download-progress` and presents the file only once it is complete.
#pragma once

#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/utils/event_emitter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop::commands::file {

// Payloads of the events this unit sends, in their wire form (JSON field order and types).

struct DownloadProgress {
  std::uint32_t percentage = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
};

void to_json(nlohmann::ordered_json& j, const DownloadProgress& p);
// Log summary of the event sent through ipc_emit_summarized.
std::string download_progress_summary(const DownloadProgress& p);       // {pct=42 bytes=1024}

inline constexpr const char* kFileDownloadLogTarget = "varnex_desktop_lib::commands::file::file_download";

// The host of a URL as browsers serialise it (lower-case names, bracketed IPv6, no port), or "unknown".
std::string download_url_host(std::string_view url);

// The failure kind of a download's error text: "bad_status", "timeout", "network", "disk" or "other" (words
// searched in that order in the lower-cased text).
std::string classify_download_error(std::string_view error_text);

// A name that stays one plain file in the folder it is joined to: the part after the last "/" or "\", with
// characters Windows refuses in names replaced by "_" and trailing dots and blanks dropped; "installer" when
// nothing (or only "." / "..") is left; a device name (CON, NUL, COM1, LPT1, ... with or without an extension)
// gets a leading "_".
std::string plain_download_name(std::string_view name);

// "Save location was not chosen by the user: " + path
std::string save_location_not_chosen(std::string_view path);

// Writes `content` as the whole file at `file_path` (Windows-form or host path) when the user chose that path in
// a save dialog of the calling window, or when it lies under the user's Downloads folder (kept inside it). The
// file is replaced through a temporary file and a rename.
Status save_downloaded_file(const utils::AppHandle& app, const std::string& window_label, const std::string& file_path,
                            const std::vector<std::uint8_t>& content);

// Downloads `url` into the user's temporary folder as `file_name` (made plain) or the URL's last segment; returns
// the file's host path. The body goes to a temporary name first: a failed download leaves nothing at the target.
Result<std::string> download_file_stream(const utils::AppHandle& app, const std::string& url,
                                         const std::optional<std::string>& file_name);

// save_downloaded_file, download_file_stream.
std::vector<CommandRow> file_download_rows();

}  // namespace varnex::desktop::commands::file
