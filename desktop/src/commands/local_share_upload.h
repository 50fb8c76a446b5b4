// Sharing a session folder's files with the hosted service: the listing of shareable files, the hashing job
// that cuts each file into parts and digests them, the upload of those parts through presigned URLs (up to four
// files at once, retries, fresh URLs after a refusal) and the registry through which a running upload is
// cancelled. Files are reached beneath the project folder's handle only.
#pragma once

#include "common/fs/contained.h"
#include "common/http/http_client.h"
#include "common/result.h"
#include "desktop/src/commands/command_row.h"
#include "desktop/src/commands/file/project_context.h"
#include "desktop/src/commands/local_session_files.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/varnex_api/requests/service_request.h"
#include "desktop/src/utils/event_emitter.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop::commands {

// Payloads of the events this unit sends, in their wire form (JSON field order and types).

struct LocalShareHashProgress {
  std::string share_session;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::string current_file;
};

struct LocalShareUploadProgress {
  std::string share_id;
  std::string file_id;
  std::string state;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::optional<std::string> error;  // key left out when absent
};

void to_json(nlohmann::ordered_json& j, const LocalShareHashProgress& p);
void to_json(nlohmann::ordered_json& j, const LocalShareUploadProgress& p);

inline constexpr const char* kLocalShareUploadLogTarget = "varnex_desktop_lib::commands::local_share_upload";

// Part counts come from a page and the service. A part is read from its file while it is sent, so its size is
// not bounded; but a tiny part size on a large file would mean millions of digests and requests, so no file may
// have more than kMaxShareParts parts (the object store's own limit for one multipart upload).
inline constexpr std::uint64_t kMaxShareParts = 10'000;
// Every file is read through one buffer of this size while it is hashed.
inline constexpr std::size_t kShareHashBlock = 1024 * 1024;

// --- names from a page ----------------------------------------------------------------------------------------

// Ok, or "source_title contains path separators or '..'" (also for an empty title).
Status validate_source_title(std::string_view title);
// "invalid relative path: {}" unless the path names a file below the source folder.
Status check_share_relative_path(std::string_view relative_path);

// --- hashing --------------------------------------------------------------------------------------------------

// The sizes of a file's parts: one part of the whole file for part size 0, one empty part for an empty file,
// else full parts and a last part of the rest. Refuses more than kMaxShareParts parts ("{} parts of {} bytes are
// more than the {} parts allowed").
Result<std::vector<std::uint64_t>> share_part_sizes(std::uint64_t part_size, std::uint64_t file_size);

struct ShareFileDigests {
  std::string sha256;  // standard base64 with padding
  std::vector<std::string> part_checksums;
  std::vector<std::uint64_t> part_sizes;
};

// Hashes the file at `parts` below `folder` (links followed while they stay inside) in one pass with one
// kShareHashBlock buffer. Error texts: "stat failed: {}", "file changed on disk (expected {} bytes, found {})",
// the part-size refusals, "open failed: {}", "read failed: {}", "file ended earlier than its reported size".
Result<ShareFileDigests> hash_share_file(const fs::ContainedFolder& folder, const std::vector<std::string>& parts,
                                         std::uint64_t part_size, std::uint64_t expected_size);

struct LocalShareHashResult {
  std::string relative_path;
  std::string sha256;
  std::vector<std::string> part_checksums;
  std::vector<std::uint64_t> part_sizes;
};
void to_json(nlohmann::ordered_json& j, const LocalShareHashResult& r);

// Reads a LocalShareFile from an object (four required keys) or an array of four values.
Result<LocalShareFile> read_local_share_file(const nlohmann::json& value);

// The hashing job's input, moved into the worker whole.
struct ShareHashJob {
  utils::AppHandle app;
  std::vector<LocalShareFile> files;
  const fs::ContainedFolder* project_folder = nullptr;  // the open project's folder
  std::vector<std::string> session_parts;                // History, title (below the project folder)
  std::string share_session;                             // the title, as the events carry it
  std::uint64_t files_total = 0;
  std::uint64_t part_size = 0;
};

// Hashes the files one after another, emitting `local-share-hash-progress` before each and once at the end.
// Stops at the first failure with "invalid relative path: {}" or "{relative_path}: {reason}".
Result<std::vector<LocalShareHashResult>> hash_share_files_task(const ShareHashJob& job);

// The command body: title check, open project, the job on a blocking worker of the shared pool.
Result<std::vector<LocalShareHashResult>> hash_local_share_files(const utils::AppHandle& app,
                                                                 const file::CurrentProjectInfo& project,
                                                                 const std::string& source_title,
                                                                 std::vector<LocalShareFile> files,
                                                                 std::uint64_t part_size);

// --- registry and listing -------------------------------------------------------------------------------------

// The running share uploads by share id. A cancel flag is a stop source: setting it also ends the upload's
// requests and waits in flight, so a cancelled upload stops sending at once.
class ShareUploadRegistry {
 public:
  // A new flag under `share_id`, replacing an older entry.
  std::stop_source register_share_upload(const std::string& share_id);
  void unregister_share_upload(const std::string& share_id);
  // True when an upload was registered and its flag is now set.
  bool cancel(const std::string& share_id);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::stop_source>> entries_;
};

// The application's registry: a page cancels the uploads of its own application only.
ShareUploadRegistry& share_upload_registry(const utils::AppHandle& app);

bool cancel_local_share_upload(const std::string& share_id, ShareUploadRegistry& registry);

// The shareable files of a session folder, sorted by relative path (bytes): no links, no subagent_* files, no
// conversation_*.txt files, nothing inside a folder named contexts.
Result<std::vector<LocalShareFile>> list_local_share_files(const file::CurrentProjectInfo& project,
                                                           const std::string& source_title);

// --- upload ---------------------------------------------------------------------------------------------------

struct LocalShareUploadItem {
  std::string file_id;
  std::string relative_path;
  std::uint64_t file_size = 0;
  std::vector<std::string> part_checksums;
  std::vector<std::uint64_t> part_sizes;
};
Result<LocalShareUploadItem> read_local_share_upload_item(const nlohmann::json& value);

struct ShareUploadCounters {
  std::uint64_t bytes_done = 0;
  std::uint64_t files_done = 0;
};

// One command call's upload, shared by its file uploads.
struct ShareUploadRun {
  utils::AppHandle app;
  std::string share_id;
  std::string token;
  const fs::ContainedFolder* project_folder = nullptr;
  std::vector<std::string> session_parts;
  http::Client part_client;
  std::stop_source cancel;  // the registry's flag
  std::stop_source halt;    // set at the first failure or a cancellation: ends requests and waits in flight
  varnex_api::requests::ServiceEndpoint endpoint = varnex_api::requests::ServiceEndpoint::process();
  std::chrono::milliseconds retry_base{500};
  std::mutex counters_mutex;
  ShareUploadCounters counters;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_total = 0;
};

// One file: start on the service, every part PUT (four attempts, waits of retry_base x 1, 2, 4, a fresh URL
// after a 403), `uploading` after each part, complete. Fails with the texts of the share requests,
// "backend returned {} part URL(s) for {} part(s)", the part bounds, the read texts, "part {} ..." or
// "upload cancelled".
Status upload_share_file(ShareUploadRun& run, const LocalShareUploadItem& item);

// Every item with at most four files in flight, in item order; the first failure ends the others at once.
// Emits `file_done` after each file. The error is the failing file's "{relative_path}: {text}" (or "upload
// cancelled" for a file that had not started).
Status upload_share_files(ShareUploadRun& run, const std::vector<LocalShareUploadItem>& items);

// The command body after its token has been read: title check, open project, registration, path checks, the
// uploads, the final event and (after a failure) the abort of the share.
Status start_local_share_upload(const utils::AppHandle& app, const file::CurrentProjectInfo& project,
                                const std::string& token, const std::string& share_id,
                                const std::string& source_title, const std::vector<LocalShareUploadItem>& items,
                                const varnex_api::requests::ServiceEndpoint& endpoint, ShareUploadRegistry& registry,
                                std::chrono::milliseconds retry_base = std::chrono::milliseconds(500));

// The rows of hash_local_share_files, start_local_share_upload, list_local_share_files and
// cancel_local_share_upload.
std::vector<CommandRow> local_share_upload_rows();

}  // namespace varnex::desktop::commands
