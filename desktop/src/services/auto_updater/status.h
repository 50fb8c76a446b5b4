// The update status that the back end and the web interface share: its JSON reader (both forms), the
// process-wide `AutoUpdaterState`, and the one store-and-emit step through which every change is kept and
// announced as `app-update-status`.
#pragma once

#include "common/json/strict_json.h"
#include "common/result.h"
#include "desktop/src/services/auto_updater/manifest.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/utils/event_emitter.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace varnex::desktop::services::auto_updater {

// Payloads of the events this unit sends, in their wire form (JSON field order and types).

struct UpdateProgressSnapshot {
  std::uint32_t percentage = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
};

// The updater's state as the web interface reads it (camelCase keys); absent optionals are left out.
struct UpdateStatusSnapshot {
  std::string phase;
  std::string current_version;
  std::optional<std::string> new_version;
  std::optional<std::string> update_mode;
  std::optional<std::string> notes;
  std::optional<UpdateProgressSnapshot> progress;
  std::optional<std::string> error;
  std::optional<std::string> install_package_url;
  std::optional<std::string> install_package_signature;
  std::optional<bool> blocking;
};

void to_json(nlohmann::ordered_json& j, const UpdateProgressSnapshot& p);
void to_json(nlohmann::ordered_json& j, const UpdateStatusSnapshot& p);

inline constexpr std::string_view kUpdateStatusEvent = "app-update-status";

// The largest status record the web interface may store (its compact JSON), release notes included.
inline constexpr std::size_t kMaxStatusRecordBytes = 64 * 1024;

// By name or as an array in the declared order (10 and 3 elements); "phase", "currentVersion", "percentage" and
// "downloadedBytes" are required; the texts are the JSON reader's ("missing field `phase`", ...).
const varnex::json::RecordReader<UpdateProgressSnapshot>& update_progress_reader();
const varnex::json::RecordReader<UpdateStatusSnapshot>& update_status_reader();
// The `status` argument of `set_update_status`: the record reader, after refusing a record whose compact JSON
// is over kMaxStatusRecordBytes.
Result<UpdateStatusSnapshot> read_update_status_argument(const varnex::json::Json& value);

// One per process, registered at start-up. Its lock is held only to read or replace a field, never across an
// emission or any other wait.
class AutoUpdaterState {
 public:
  std::optional<UpdateStatusSnapshot> last_status() const;
  bool prompt_accepted() const;
  void set_prompt_accepted(bool accepted);
  // Reads and clears the flag in one step (the prompt wait's poll, and the clearing of a stale acceptance).
  bool take_prompt_accepted();

  // Store-and-emit: replaces the stored snapshot, then sends it to every web view. Stores are numbered under the
  // lock, and events leave in that order: a snapshot whose event would arrive after a later one's is not sent,
  // so the web interface never ends up showing an older snapshot than the one stored.
  void publish(const utils::AppHandle& app, const UpdateStatusSnapshot& snapshot);

 private:
  mutable std::mutex mutex_;
  std::optional<UpdateStatusSnapshot> last_status_;
  bool prompt_accepted_ = false;
  std::uint64_t stored_ = 0;  // number of the last store

  std::mutex emit_mutex_;     // orders the emissions only
  std::uint64_t emitted_ = 0;  // number of the last snapshot sent
};

// The registered state (registration at start-up makes it always present).
std::shared_ptr<AutoUpdaterState> updater_state(const utils::AppHandle& app);

void broadcast_update_status(const utils::AppHandle& app, const UpdateStatusSnapshot& snapshot);

// A failed update run as phase "error" with the manifest's version and notes; a silent run changes nothing.
void broadcast_update_error(const utils::AppHandle& app, const std::string& current_version, const UpdateManifest& manifest,
                            const std::string& mode_label, const std::string& error, std::optional<bool> blocking,
                            bool silent);

}  // namespace varnex::desktop::services::auto_updater
