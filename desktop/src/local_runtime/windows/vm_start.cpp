/*
 * Brackets the distribution's set-up with the run state's begin and end marks, and supplies the
 * checks and progress events around it. The checks differ in how they treat a missing answer:
 * unknown disk space and an engine that gives no verdict let the work go on, while a failed
 * distribution listing counts as not registered. Progress goes to the interface as events, whose
 * JSON form is fixed by the to_json functions at the end.
 */
#include "desktop/src/local_runtime/windows/vm_start.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "desktop/src/platform/distro_state.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/local_runtime/windows/provisioning.h"
#include "common/wsl/wsl_commands.h"
#include "common/process/cli.h"
#include "desktop/src/utils/disk_space.h"
#include "desktop/src/utils/event_emitter.h"
#include "common/app_folders/paths.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::AppHandle;


// Folds only A to Z, independent of the locale; other bytes must match exactly. "ContainerD"
// equals "containerd".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::mutex g_free_space_mutex;
FreeSpaceSource g_free_space_source;  // empty: the disk space query

// The source is copied under the lock and called outside it, so a slow source blocks no one and
// one that calls the setter does not deadlock.
std::optional<double> available_disk_space_gb() {
  FreeSpaceSource source;
  {
    std::lock_guard lock(g_free_space_mutex);
    source = g_free_space_source;
  }
  return source ? source() : utils::get_available_disk_space_gb();
}

}  // namespace

Status start_vm_setup(const AppHandle& app) {
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Starting local compute VM setup");
  const auto state = platform::runtime_state(app);
  state->begin_setup();
  // The result is kept rather than returned at once, so that the end of the set-up is recorded for
  // a failure as well.
  Status result = ensure_distro_and_start(app);
  state->end_setup(result.ok());
  return result;
}

// Hands on the engine's raw JSON, because the readiness check reads the component list itself.
Result<nlohmann::json> DockerVersionSource::version(std::chrono::milliseconds limit) {
  docker::CallOptions call;
  call.timeout = limit;
  auto report = client_.version(call);
  if (!report) return err(report.error());
  return std::move(report->raw);
}

// Three answers: true when containerd is listed, false when the engine gave a component list
// without it, and nullopt when there was no usable list. An empty list is false, not nullopt.
std::optional<bool> check_containerd_ready(EngineVersionSource& client) {
  auto report = client.version(kContainerdProbeLimit);
  if (!report || !report->is_object()) return std::nullopt;
  auto components = report->find("Components");
  if (components == report->end() || !components->is_array()) return std::nullopt;
  for (const auto& component : *components) {
    // A malformed entry is passed over instead of making the whole answer unusable.
    if (!component.is_object()) continue;
    auto name = component.find("Name");
    if (name != component.end() && name->is_string() &&
        equals_ignoring_ascii_case(name->get_ref<const std::string&>(), "containerd")) {
      return true;
    }
  }
  return false;
}

// Returns false only after two definite "no containerd" answers in a row; a missing client or
// unusable answer resets the count. With no, none, no, no the streak goes 1, 0, 1, 2 and the
// fourth attempt returns false.
bool wait_for_docker_ready(const EngineClientFactory& docker_client, std::chrono::milliseconds pause) {
  int streak = 0;
  for (int attempt = 1; attempt <= kDockerReadyAttempts; ++attempt) {
    {
      // Asked for anew in each attempt, so a client that could not be made at first can still
      // appear later.
      auto client = docker_client();
      if (!client || !client.value()) {
        streak = 0;
      } else {
        auto ready = check_containerd_ready(**client);
        if (ready && *ready) return true;
        if (!ready) {
          streak = 0;
        } else if (++streak >= 2) {
          return false;
        }
      }
    }  // the client is dropped before the pause
    std::this_thread::sleep_for(pause);
  }
  // Attempts used up without a verdict count as ready.
  return true;
}

// False means either not listed or that wsl.exe could not be run; only the log tells them apart.
// The name is compared exactly, including case.
bool is_distro_registered(std::string_view name) {
  process::Command command(wsl::kWslProgram, {"--list", "--quiet"});
  command.creation_flags = process::CREATE_NO_WINDOW;
  // The label and the limit are read from the command before it is moved into the run.
  const std::string label = wsl::command_display(command);
  const process::RunLimit limit = wsl::wsl_run_limit(command.args);
  auto output = process::run_streaming_command(std::move(command), label, limit);
  if (!output) {
    VLOG_WARN(platform::kWindowsLogTarget, "[Windows] Failed to run wsl.exe --list --quiet: {}", output.error());
    return false;
  }
  const std::string text = text::decode_wsl_output(output->stdout);
  bool registered = false;
  // Walks the output line by line through a view of `text`. "Ubuntu\r\nvarnex-vm\r\n" gives
  // "Ubuntu", then "varnex-vm" once the carriage return is dropped, and the loop ends at the
  // match.
  std::string_view rest(text);
  while (!rest.empty() && !registered) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    registered = text::trim_ascii_space(line) == name;
    // The last line may lack a line feed; it has been compared by now, and there is nothing left
    // to cut off.
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] WSL distro check: '{}' registered = {}", name, registered);
  return registered;
}

// An empty source brings the real disk query back.
void set_import_free_space_source(FreeSpaceSource source) {
  std::lock_guard lock(g_free_space_mutex);
  g_free_space_source = std::move(source);
}

// Only a measured shortage is an error: an unknown amount passes with a warning, and exactly the
// required amount passes too.
Status check_import_disk_space() {
  const auto available = available_disk_space_gb();
  if (!available) {
    VLOG_WARN(platform::kWindowsLogTarget, "[Windows] Could not determine available disk space, proceeding with import anyway");
    return {};
  }
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Disk space check: {:.1f} GB available, {:.0f} GB required for WSL import",
            *available, kImportRequiredGb);
  // A measurement that is not a number passes: the comparison is false for it.
  if (*available < kImportRequiredGb) {
    return err(fmt::format(
        "Insufficient disk space to import WSL distro. Required: {:.0f} GB, Available: {:.1f} GB. Please free up "
        "disk space and try again.",
        kImportRequiredGb, *available));
  }
  return {};
}

void emit_setup_step(const AppHandle& app, std::uint32_t total_steps, std::uint32_t step,
                     const std::string& description) {
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Setup step {}/{}: {}", step, total_steps, description);
  ipc_emit(app, "setup-step", SetupStepPayload{step, total_steps, description});
}

// Blocks until `stop` is requested, so it needs a task of its own beside the import.
void watch_import_progress(const AppHandle& app, const std::filesystem::path& disk_path, std::stop_token stop) {
  const std::filesystem::path host = app_folders::host_path(disk_path);
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    std::error_code ec;
    // The error_code form does not throw; while the disk file does not exist yet, the size counts
    // as 0.
    const auto size = std::filesystem::file_size(host, ec);
    const std::uint64_t imported = ec ? 0 : static_cast<std::uint64_t>(size);
    // The expected size is fixed while the file may grow past it, so the percentage is capped; the
    // byte count is sent uncapped.
    const double percent = std::min(static_cast<double>(imported) / static_cast<double>(kImportExpectedBytes) * 100.0,
                                    kImportProgressCeiling);
    WslImportProgress progress{imported, kImportExpectedBytes, percent};
    ipc_emit_summarized(app, "wsl-import-progress", progress, wsl_import_progress_summary(progress));
    // The deadline moves by whole periods, so the time spent on a report shortens the next sleep
    // instead of adding to it: after 30 ms of work the sleep is 30 ms shorter.
    next += kImportProgressPeriod;
    if (!tasks::sleep_for(stop, next - std::chrono::steady_clock::now())) return;
  }
}

// The ordered JSON type keeps the keys in the order they are set here.
void to_json(nlohmann::ordered_json& j, const SetupStepPayload& p) {
  j = nlohmann::ordered_json::object();
  j["step"] = p.step;
  j["total_steps"] = p.total_steps;
  j["description"] = p.description;
}

void to_json(nlohmann::ordered_json& j, const WslImportProgress& p) {
  j = nlohmann::ordered_json::object();
  j["imported_bytes"] = p.imported_bytes;
  j["total_bytes"] = p.total_bytes;
  // JSON has no form for NaN or infinity, so such a value is written as null.
  j["percent"] = utils::finite_or_null(p.percent);
}

// Rounded to one decimal, so 42.37 becomes "42.4%".
std::string wsl_import_progress_summary(const WslImportProgress& p) { return fmt::format("{:.1f}%", p.percent); }

}  // namespace varnex::desktop::local_runtime::windows
