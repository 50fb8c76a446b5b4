// The one road from the back end to the web interface: each event is logged once ("[ipc-emit] ...") and sent
// to every web view. Also the wire form (JSON field order and types) of every event payload.
#pragma once

#include "desktop/src/utils/app_handle.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnex::desktop {

// ---- payload records ----

enum class ContainerPhase {
  DockerUnavailable,
  DockerReady,
  OrchestratorStarting,
  OrchestratorHealthy,
  SandboxStarting,
  SandboxReady,
};
std::string_view container_phase_name(ContainerPhase phase);  // "docker_unavailable", ...

enum class PullStatus { Preparing, Downloading, Extracting, Done, Error };
std::string_view pull_status_name(PullStatus status);          // "preparing", ... (the wire form)
std::string_view pull_status_display_name(PullStatus status);  // "Preparing", ... (log summaries only)

struct WorkspaceStatus {
  std::int64_t timestamp = 0;  // Unix time in seconds
  bool vm_running = false;
  bool containers_running = false;
  bool workspace_ready = false;
  std::string error;            // empty when there is none
  std::string container_phase;  // a container_phase_name()
  std::string error_detail;     // empty when there is none
};

struct ContainerStatusPayload {
  ContainerPhase phase = ContainerPhase::DockerUnavailable;
  std::optional<std::string> orchestrator_status;
  std::optional<std::string> sandbox_status;
  std::optional<std::string> error_detail;
  std::int64_t timestamp = 0;  // Unix time in seconds
};

struct PullProgress {
  PullStatus status = PullStatus::Preparing;
  double downloaded_percent = 0;  // sent as null when not finite
  std::optional<std::uint64_t> total_size_bytes;
  std::uint32_t layer_count = 0;
  std::uint32_t layers_complete = 0;
  std::optional<std::string> error_detail;
};

struct ExitErrorPayload {
  std::optional<std::int32_t> exit_code;
  std::string error_message;
};

struct SetupStepPayload {
  std::uint32_t step = 0;
  std::uint32_t total_steps = 0;
  std::string description;
};

struct WslImportProgress {
  std::uint64_t imported_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0;  // sent as null when not finite
};

struct SetupPhasePayload {
  std::string phase;
};

struct LimaSetupCompletePayload {
  bool success = false;
  std::optional<std::int32_t> code;
  std::optional<std::string> error_message;  // key left out when absent
};

struct SetupPipelineErrorPayload {
  std::string error_message;
};

struct FileCopyProgress {
  std::string filename;
  std::uint64_t copied_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t percentage = 0;
};

struct DownloadProgress {
  std::uint32_t percentage = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
};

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

struct SshPassphraseNeededPayload {
  std::string path;
  std::string fingerprint;
  std::string comment;
  std::string algorithm;
};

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

// JSON forms, fields in their wire order.
void to_json(nlohmann::ordered_json& j, ContainerPhase phase);
void to_json(nlohmann::ordered_json& j, PullStatus status);
void to_json(nlohmann::ordered_json& j, const WorkspaceStatus& p);
void to_json(nlohmann::ordered_json& j, const ContainerStatusPayload& p);
void to_json(nlohmann::ordered_json& j, const PullProgress& p);
void to_json(nlohmann::ordered_json& j, const ExitErrorPayload& p);
void to_json(nlohmann::ordered_json& j, const SetupStepPayload& p);
void to_json(nlohmann::ordered_json& j, const WslImportProgress& p);
void to_json(nlohmann::ordered_json& j, const SetupPhasePayload& p);
void to_json(nlohmann::ordered_json& j, const LimaSetupCompletePayload& p);
void to_json(nlohmann::ordered_json& j, const SetupPipelineErrorPayload& p);
void to_json(nlohmann::ordered_json& j, const FileCopyProgress& p);
void to_json(nlohmann::ordered_json& j, const DownloadProgress& p);
void to_json(nlohmann::ordered_json& j, const LocalShareHashProgress& p);
void to_json(nlohmann::ordered_json& j, const LocalShareUploadProgress& p);
void to_json(nlohmann::ordered_json& j, const SshPassphraseNeededPayload& p);
void to_json(nlohmann::ordered_json& j, const UpdateProgressSnapshot& p);
void to_json(nlohmann::ordered_json& j, const UpdateStatusSnapshot& p);

// The second payload form of `vm-startup-error` (compose-up recovery): {"error": text}.
nlohmann::ordered_json vm_startup_error_text(const std::string& error);

// Log summaries of the progress events sent through ipc_emit_summarized.
std::string pull_progress_summary(const PullProgress& p);               // {status=Downloading percent=42.0 layers=1/3}
std::string wsl_import_progress_summary(const WslImportProgress& p);    // 42.5%
std::string file_copy_progress_summary(const FileCopyProgress& p);      // {filename=a.txt pct=42}
std::string download_progress_summary(const DownloadProgress& p);       // {pct=42 bytes=1024}

// ---- emitting ----
// None of these fails towards the caller: a refused name or a failed send is dropped silently.

template <typename P>
concept EventPayload = requires(nlohmann::ordered_json& j, const P& p) { to_json(j, p); };

// Logs "[ipc-emit] {event} {json}" (JSON beyond 512 bytes cut, with "…(truncated {} bytes)") and sends.
void ipc_emit(const AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload);
void ipc_emit(const AppHandle& app, const std::string& event, const nlohmann::json& payload);
template <EventPayload P>
void ipc_emit(const AppHandle& app, const std::string& event, const P& payload) {
  nlohmann::ordered_json j;
  to_json(j, payload);
  ipc_emit(app, event, j);
}

// Logs "[ipc-emit] {event} {summary}" instead of the payload; sends the same payload as ipc_emit.
void ipc_emit_summarized(const AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload,
                         const std::string& summary);
template <EventPayload P>
void ipc_emit_summarized(const AppHandle& app, const std::string& event, const P& payload,
                         const std::string& summary) {
  nlohmann::ordered_json j;
  to_json(j, payload);
  ipc_emit_summarized(app, event, j, summary);
}

// An event without payload: logs "[ipc-emit] {event} ()", the web views receive null.
void ipc_emit_signal(const AppHandle& app, const std::string& event);

// The log text of a serialized payload: whole up to 512 bytes, else cut at a character boundary at or below
// byte 512 and followed by "…(truncated {n} bytes)".
std::string bounded_log_text(const std::string& json_text);

}  // namespace varnex::desktop
