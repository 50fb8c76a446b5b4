#include "desktop/src/utils/event_emitter.h"

#include "common/log/log.h"

#include <fmt/format.h>

#include <cmath>

namespace varnex::desktop {
namespace {

constexpr std::string_view kLogTarget = "varnex_desktop_lib::utils::event_emitter";
constexpr std::size_t kLogPayloadLimit = 512;

using ojson = nlohmann::ordered_json;

ojson finite_or_null(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }

template <typename T>
ojson value_or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

template <typename T>
void put_if_present(ojson& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

void log_emit(const std::string& event, std::string_view text) {
  VLOG_INFO(kLogTarget, "[ipc-emit] {} {}", event, text);
}

// The framework refuses bad names and may fail to deliver; neither concerns the caller.
void send(const AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload) {
  try {
    (void)app.emit(event, payload);
  } catch (...) {
  }
}

template <typename Json>
std::string serialized_log_text(const Json& payload) {
  try {
    return bounded_log_text(payload.dump());
  } catch (const nlohmann::json::exception& e) {
    return fmt::format("<serialize error: {}>", e.what());
  }
}

}  // namespace

std::string_view container_phase_name(ContainerPhase phase) {
  switch (phase) {
    case ContainerPhase::DockerUnavailable: return "docker_unavailable";
    case ContainerPhase::DockerReady: return "docker_ready";
    case ContainerPhase::OrchestratorStarting: return "orchestrator_starting";
    case ContainerPhase::OrchestratorHealthy: return "orchestrator_healthy";
    case ContainerPhase::SandboxStarting: return "sandbox_starting";
    case ContainerPhase::SandboxReady: return "sandbox_ready";
  }
  return "docker_unavailable";
}

std::string_view pull_status_name(PullStatus status) {
  switch (status) {
    case PullStatus::Preparing: return "preparing";
    case PullStatus::Downloading: return "downloading";
    case PullStatus::Extracting: return "extracting";
    case PullStatus::Done: return "done";
    case PullStatus::Error: return "error";
  }
  return "preparing";
}

std::string_view pull_status_display_name(PullStatus status) {
  switch (status) {
    case PullStatus::Preparing: return "Preparing";
    case PullStatus::Downloading: return "Downloading";
    case PullStatus::Extracting: return "Extracting";
    case PullStatus::Done: return "Done";
    case PullStatus::Error: return "Error";
  }
  return "Preparing";
}

void to_json(ojson& j, ContainerPhase phase) { j = std::string(container_phase_name(phase)); }
void to_json(ojson& j, PullStatus status) { j = std::string(pull_status_name(status)); }

void to_json(ojson& j, const WorkspaceStatus& p) {
  j = ojson::object();
  j["timestamp"] = p.timestamp;
  j["vm_running"] = p.vm_running;
  j["containers_running"] = p.containers_running;
  j["workspace_ready"] = p.workspace_ready;
  j["error"] = p.error;
  j["container_phase"] = p.container_phase;
  j["error_detail"] = p.error_detail;
}

void to_json(ojson& j, const ContainerStatusPayload& p) {
  j = ojson::object();
  j["phase"] = std::string(container_phase_name(p.phase));
  j["orchestrator_status"] = value_or_null(p.orchestrator_status);
  j["sandbox_status"] = value_or_null(p.sandbox_status);
  j["error_detail"] = value_or_null(p.error_detail);
  j["timestamp"] = p.timestamp;
}

void to_json(ojson& j, const PullProgress& p) {
  j = ojson::object();
  j["status"] = std::string(pull_status_name(p.status));
  j["downloaded_percent"] = finite_or_null(p.downloaded_percent);
  j["total_size_bytes"] = value_or_null(p.total_size_bytes);
  j["layer_count"] = p.layer_count;
  j["layers_complete"] = p.layers_complete;
  j["error_detail"] = value_or_null(p.error_detail);
}

void to_json(ojson& j, const ExitErrorPayload& p) {
  j = ojson::object();
  j["exit_code"] = value_or_null(p.exit_code);
  j["error_message"] = p.error_message;
}

void to_json(ojson& j, const SetupStepPayload& p) {
  j = ojson::object();
  j["step"] = p.step;
  j["total_steps"] = p.total_steps;
  j["description"] = p.description;
}

void to_json(ojson& j, const WslImportProgress& p) {
  j = ojson::object();
  j["imported_bytes"] = p.imported_bytes;
  j["total_bytes"] = p.total_bytes;
  j["percent"] = finite_or_null(p.percent);
}

void to_json(ojson& j, const SetupPhasePayload& p) {
  j = ojson::object();
  j["phase"] = p.phase;
}

void to_json(ojson& j, const LimaSetupCompletePayload& p) {
  j = ojson::object();
  j["success"] = p.success;
  j["code"] = value_or_null(p.code);
  put_if_present(j, "error_message", p.error_message);
}

void to_json(ojson& j, const SetupPipelineErrorPayload& p) {
  j = ojson::object();
  j["error_message"] = p.error_message;
}

void to_json(ojson& j, const FileCopyProgress& p) {
  j = ojson::object();
  j["filename"] = p.filename;
  j["copied_bytes"] = p.copied_bytes;
  j["total_bytes"] = p.total_bytes;
  j["percentage"] = p.percentage;
}

void to_json(ojson& j, const DownloadProgress& p) {
  j = ojson::object();
  j["percentage"] = p.percentage;
  j["downloaded_bytes"] = p.downloaded_bytes;
  j["total_bytes"] = value_or_null(p.total_bytes);
}

void to_json(ojson& j, const LocalShareHashProgress& p) {
  j = ojson::object();
  j["share_session"] = p.share_session;
  j["files_done"] = p.files_done;
  j["files_total"] = p.files_total;
  j["current_file"] = p.current_file;
}

void to_json(ojson& j, const LocalShareUploadProgress& p) {
  j = ojson::object();
  j["share_id"] = p.share_id;
  j["file_id"] = p.file_id;
  j["state"] = p.state;
  j["bytes_done"] = p.bytes_done;
  j["bytes_total"] = p.bytes_total;
  j["files_done"] = p.files_done;
  j["files_total"] = p.files_total;
  put_if_present(j, "error", p.error);
}

void to_json(ojson& j, const SshPassphraseNeededPayload& p) {
  j = ojson::object();
  j["path"] = p.path;
  j["fingerprint"] = p.fingerprint;
  j["comment"] = p.comment;
  j["algorithm"] = p.algorithm;
}

void to_json(ojson& j, const UpdateProgressSnapshot& p) {
  j = ojson::object();
  j["percentage"] = p.percentage;
  j["downloadedBytes"] = p.downloaded_bytes;
  j["totalBytes"] = value_or_null(p.total_bytes);
}

void to_json(ojson& j, const UpdateStatusSnapshot& p) {
  j = ojson::object();
  j["phase"] = p.phase;
  j["currentVersion"] = p.current_version;
  put_if_present(j, "newVersion", p.new_version);
  put_if_present(j, "updateMode", p.update_mode);
  put_if_present(j, "notes", p.notes);
  put_if_present(j, "progress", p.progress);
  put_if_present(j, "error", p.error);
  put_if_present(j, "installPackageUrl", p.install_package_url);
  put_if_present(j, "installPackageSignature", p.install_package_signature);
  put_if_present(j, "blocking", p.blocking);
}

ojson vm_startup_error_text(const std::string& error) {
  ojson j = ojson::object();
  j["error"] = error;
  return j;
}

std::string pull_progress_summary(const PullProgress& p) {
  return fmt::format("{{status={} percent={:.1f} layers={}/{}}}", pull_status_display_name(p.status),
                     p.downloaded_percent, p.layers_complete, p.layer_count);
}

std::string wsl_import_progress_summary(const WslImportProgress& p) { return fmt::format("{:.1f}%", p.percent); }

std::string file_copy_progress_summary(const FileCopyProgress& p) {
  return fmt::format("{{filename={} pct={}}}", p.filename, p.percentage);
}

std::string download_progress_summary(const DownloadProgress& p) {
  return fmt::format("{{pct={} bytes={}}}", p.percentage, p.downloaded_bytes);
}

std::string bounded_log_text(const std::string& json_text) {
  if (json_text.size() <= kLogPayloadLimit) return json_text;
  // Never split a UTF-8 character: step back over continuation bytes (10xxxxxx).
  std::size_t cut = kLogPayloadLimit;
  while (cut > 0 && (static_cast<unsigned char>(json_text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}\xE2\x80\xA6(truncated {} bytes)", std::string_view(json_text).substr(0, cut),
                     json_text.size() - cut);
}

void ipc_emit(const AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload) {
  std::string text = serialized_log_text(payload);
  if (log::enabled(log::Level::Info)) log_emit(event, text);
  send(app, event, payload);
}

void ipc_emit(const AppHandle& app, const std::string& event, const nlohmann::json& payload) {
  std::string text = serialized_log_text(payload);
  if (log::enabled(log::Level::Info)) log_emit(event, text);
  send(app, event, nlohmann::ordered_json(payload));
}

void ipc_emit_summarized(const AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload,
                         const std::string& summary) {
  if (log::enabled(log::Level::Info)) log_emit(event, summary);
  send(app, event, payload);
}

void ipc_emit_signal(const AppHandle& app, const std::string& event) {
  if (log::enabled(log::Level::Info)) log_emit(event, "()");
  send(app, event, nlohmann::ordered_json(nullptr));
}

}  // namespace varnex::desktop
