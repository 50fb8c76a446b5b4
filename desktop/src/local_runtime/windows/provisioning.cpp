/*
 * Runs one pass of the distribution start as a fixed chain of steps, driven by
 * ensure_distro_and_start. The early steps hand over through WSL's own registration: a step that
 * wants a fresh import only unregisters the distribution, and the import step acts because
 * wsl::distro_exists() then says no. Once the distribution is registered, the pass takes a use of
 * it from the app's run state and holds that to the end while it starts the distribution, prepares
 * it and launches dockerd. Steps that dockerd can do without are logged and passed over; the
 * others end the pass with the text the user sees. A started dockerd is handed to the run state,
 * and a background task watches for its exit.
 */
#include "desktop/src/local_runtime/windows/provisioning.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "desktop/src/local_runtime/windows/distro_maintenance.h"
#include "desktop/src/platform/distro_state.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/local_runtime/windows/installer_files.h"
#include "common/wsl/piped_run.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/utils/event_emitter.h"
#include "common/app_folders/paths.h"
#include "common/telemetry/events.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::AppHandle;

// Counts the first probe too, so there are four pauses between five probes.
// ProvisionTimings::probe_pauses has one entry per pause and is indexed by attempt; raising this
// number without lengthening that array would read past its end.
constexpr int kHealthProbes = 5;

// Builds wsl.exe arguments that run a command inside the distribution: {"id", "-u"} becomes -d,
// the distribution's name, --, id, -u. What follows -- goes to Linux and is not read as options of
// wsl.exe.
std::vector<std::string> in_vm(std::initializer_list<std::string> command) {
  std::vector<std::string> args = {"-d", wsl::kDistroName, "--"};
  args.insert(args.end(), command);
  return args;
}

std::string code_text(const wsl::CommandOutput& output) {
  return text::optional_form(std::optional<std::int32_t>(output.exit_code()));
}

// The first line of `text`, or "(empty)" when it has no line at all.
std::string first_line_or_empty(const std::string& text) {
  if (text.empty()) return "(empty)";
  std::string_view line(text);
  // Without a newline, find gives npos and substr keeps the whole text. The carriage return is cut
  // separately, so "ready\r\nmore" gives "ready".
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::filesystem::path import_folder() { return app_folders::path_join(app_folders::app_data_dir(), "wsl"); }

// Step 4: a registered distribution whose disk lies elsewhere is dropped, to be imported at the normalized place.
void move_to_normalized_location(const AppHandle& app) {
  if (!wsl::distro_exists()) return;
  const std::filesystem::path disk = normalized_disk_path();
  std::error_code ec;
  if (std::filesystem::exists(app_folders::host_path(disk), ec)) return;
  VLOG_WARN(platform::kWindowsLogTarget,
            "[Windows] varnex-vm is registered but its VHD is not at the normalized location ({}). Reprovisioning at "
            "the new per-user data dir...",
            disk.string());
  // Still reported as step 1, like all the work before the distribution is started. The results of
  // the two WSL calls are dropped; the later steps ask distro_exists() again instead of relying on
  // them.
  emit_setup_step(app, kSetupTotalSteps, 1, "Migrating WSL distro to the new data location...");
  (void)wsl::wsl_with_recovery({"--terminate", wsl::kDistroName});
  (void)wsl::wsl_with_recovery({"--unregister", wsl::kDistroName});
  // Reached only when a misplaced distribution was found. Without LOCALAPPDATA there is no path to
  // build and the removal is skipped; a failed removal lands in ec and does not stop the
  // migration.
  if (const char* local = std::getenv("LOCALAPPDATA")) {
    std::filesystem::remove_all(app_folders::host_path(app_folders::path_join(local, "com.varnex.desktop")), ec);
  }
}

// Step 5: probes a registered distribution. Success when it may be used (healthy, or corrupted and dropped for a
// fresh import); else the error to return.
Status probe_registered_distro(const AppHandle& app, const ProvisionTimings& timings) {
  if (!wsl::distro_exists()) return {};
  DistroHealth health = DistroHealth::Unavailable;
  int attempt = 0;
  for (;;) {
    bool service_error = false;
    auto probe = wsl::run_wsl(in_vm({"id", "-u"}));
    if (!probe) {
      VLOG_WARN(wsl::kWslLogTarget, "[WslPlatform] Distro health check error: {}", probe.error().display());
      health = DistroHealth::Unavailable;
    } else {
      // Used only for the log line and for the decision to shut WSL down before the next probe;
      // the health value does not depend on it.
      service_error = wsl::is_wsl_service_error(*probe);
      // The order matters: exit code 0 is healthy whatever was printed, and only a failed probe is
      // searched for the corruption signature. Any other failure counts as Unavailable, which
      // never leads to unregistering.
      health = probe->exit_code() == 0               ? DistroHealth::Healthy
               : wsl::is_wsl_corruption_signature(*probe) ? DistroHealth::Corrupted
                                                     : DistroHealth::Unavailable;
    }
    // Healthy and Corrupted settle the matter at once; only Unavailable is tried again. The fifth
    // probe has attempt 4 and leaves here, so the index below stays within 0 to 3. With the
    // default pauses a silent distribution is given 10 + 20 + 40 + 80 = 150 seconds, plus the time
    // of the probes.
    if (health != DistroHealth::Unavailable || attempt >= kHealthProbes - 1) break;
    const auto pause = timings.probe_pauses[static_cast<std::size_t>(attempt)];
    const auto pause_s = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
    VLOG_WARN(wsl::kWslLogTarget, "[WslPlatform] varnex-vm did not respond (probe {}, service_error={}); re-probing in {}s",
              attempt + 1, service_error, pause_s);
    // The message names the probe to come, while attempt counts from zero: after the first failure
    // attempt is 0 and the user reads "attempt 2 of 5".
    emit_setup_step(app, kSetupTotalSteps, 1,
                    fmt::format("Waiting for WSL to start (attempt {} of {}, retrying in {}s)...", attempt + 2,
                                kHealthProbes, pause_s));
    // Done before the pause, so the next probe meets a restarted WSL. It stops every running
    // distribution of the user, not just this one, and so is kept for service errors.
    if (service_error) (void)wsl::shutdown_wsl();
    std::this_thread::sleep_for(pause);
    ++attempt;
  }
  if (attempt > 0) {
    VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] distro health after {} re-probe(s): {}", attempt,
              distro_health_name(health));
  }
  switch (health) {
    case DistroHealth::Healthy:
      VLOG_INFO(platform::kWindowsLogTarget, "[Windows] varnex-vm WSL distro exists and is healthy");
      return {};
    case DistroHealth::Unavailable:
      VLOG_WARN(platform::kWindowsLogTarget,
                "[Windows] varnex-vm is registered but did not respond, and the failure does NOT match the "
                "filesystem-corruption signature. Leaving the distro intact.");
      return err(
          "The Varnex VM is registered but could not start. This is usually caused by low disk space, low memory, "
          "or a temporary WSL service problem — your VM data has been left untouched. Free up disk space and reopen "
          "Varnex Desktop; if it persists, restart your computer.");
    case DistroHealth::Corrupted:
      break;
  }
  // Must come before the unregister, which deletes the disk. Otherwise a full drive would cost the
  // user the old distribution with no room to import a new one.
  if (auto space = check_import_disk_space(); !space) return space;
  VLOG_WARN(platform::kWindowsLogTarget,
            "[Windows] varnex-vm is registered but corrupted (filesystem damage). Unregistering and reimporting...");
  emit_setup_step(app, kSetupTotalSteps, 1, "Rebuilding corrupted WSL distro...");
  (void)wsl::wsl_with_recovery({"--unregister", wsl::kDistroName});
  // Success here means the distribution was told to go, not that one is usable; import_if_missing
  // must follow.
  return {};
}

// Does not take the exit code of the import as proof: the distribution must also be registered and
// able to run a command. Each failure has its own text, which import_if_missing prefixes with "WSL
// import failed: ".
wsl::PlatformStatus run_import(const std::filesystem::path& folder, const std::filesystem::path& archive) {
  std::error_code ec;
  std::filesystem::create_directories(app_folders::host_path(folder), ec);
  if (ec) return wsl::PlatformError::vm("Failed to create WSL folder: " + ec.message());
  const std::string folder_text = text::decode_utf8_lossy(folder.string());
  const std::string archive_text = text::decode_utf8_lossy(archive.string());
  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Importing WSL distro: wsl --import {} {} {}", wsl::kDistroName, folder_text,
            archive_text);
  auto imported = wsl::wsl_with_recovery({"--import", wsl::kDistroName, folder_text, archive_text});
  if (!imported) return imported.error();
  if (imported->exit_code() != 0) {
    return wsl::PlatformError::vm("wsl --import failed: " + text::decode_utf8_lossy(imported->stderr));
  }
  if (!wsl::distro_exists()) return wsl::PlatformError::vm("WSL distro not found after import");
  // The first command run in the new distribution; it shows that the imported disk can be started,
  // which registration alone does not.
  auto first = wsl::wsl_with_recovery({"-d", wsl::kDistroName, "pwd"});
  if (!first) return first.error();
  if (first->exit_code() != 0) return wsl::PlatformError::vm("Failed to run command in imported WSL distro");
  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] WSL distro imported successfully");
  return {};
}

// Step 6: imports a distribution that is not registered, or the error to return.
Status import_if_missing(const AppHandle& app) {
  if (wsl::distro_exists()) return {};
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] varnex-vm not found, importing WSL distro...");
  // Comes before the space check, so a pass refused for lack of space has already marked the
  // import as begun in the run state.
  platform::runtime_state(app)->begin_import();
  if (auto space = check_import_disk_space(); !space) return space;
  emit_setup_step(app, kSetupTotalSteps, 1, "Importing WSL distro...");
  const std::filesystem::path folder = import_folder();
  // Looked up before the progress task is spawned, so a missing archive fails without any progress
  // event.
  auto archive = find_distro_archive();
  if (!archive) return err(archive.error());

  // The task owns copies of the app handle and the disk path, since the wait for it below is
  // limited and it must not depend on this function's locals.
  auto progress = tasks::spawn("wsl-import-progress", [app, disk = normalized_disk_path()](std::stop_token stop) {
    watch_import_progress(app, disk, stop);
  });
  wsl::PlatformStatus imported = run_import(folder, *archive);
  // Stopped before the final report, so no progress of the task can follow it.
  progress.request_stop();
  progress.wait_for(std::chrono::seconds(5));
  // Checked only after the progress task was told to stop, so a failed import does not leave it
  // reporting, and before the final report, so a failure never shows 100%.
  if (!imported) return err("WSL import failed: " + imported.error().display());

  // The expected size stands for both byte values, so the bar ends at exactly 100% whatever size
  // the disk really reached.
  WslImportProgress done{kImportExpectedBytes, kImportExpectedBytes, 100.0};
  ipc_emit_summarized(app, "wsl-import-progress", done, "100.0%");
  return {};
}

// Step 7: the distribution runs afterwards, or the error of its start.
wsl::PlatformStatus start_distro(const ProvisionTimings& timings) {
  if (wsl::is_distro_running()) {
    VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] {} is already running", wsl::kDistroName);
    return {};
  }
  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] {} is registered but not running, starting it...", wsl::kDistroName);
  // Running any command makes WSL boot the distribution; the output of echo is not used.
  auto started = wsl::wsl_with_recovery(in_vm({"echo", "ready"}));
  if (!started) return wsl::PlatformError::vm(fmt::format("Failed to start {}: {}", wsl::kDistroName, started.error().display()));
  // A bad exit code is only logged, because the poll below decides whether the distribution runs.
  if (started->exit_code() != 0) {
    VLOG_WARN(wsl::kWslLogTarget, "[WslPlatform] start command exited with {}: {}", code_text(*started),
              first_line_or_empty(text::decode_wsl_output(started->stderr)));
  } else {
    VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] {} started successfully", wsl::kDistroName);
  }
  const auto begin = std::chrono::steady_clock::now();
  // The state is asked before the clock, so there is at least one check even with a zero limit. By
  // default it is asked every 2 seconds and given up after 60.
  for (;;) {
    if (wsl::is_distro_running()) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
      VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] {} is now running ({}s)", wsl::kDistroName, waited.count());
      return {};
    }
    if (std::chrono::steady_clock::now() - begin >= timings.running_limit) {
      return wsl::PlatformError::vm(
          fmt::format("{} did not start within {}s", wsl::kDistroName,
                      std::chrono::duration_cast<std::chrono::seconds>(timings.running_limit).count()));
    }
    std::this_thread::sleep_for(timings.running_poll);
  }
}

// Returns nothing on purpose: whether the script cannot be run or ends with an error, the pass
// goes on to dockerd. The -l makes bash a login shell, so the script sees the profile's
// environment.
void run_start_script() {
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Configuring WSL network...");
  auto script = wsl::wsl_with_recovery(in_vm({"bash", "-lc", "/usr/bin/start-varnex-vm"}));
  if (!script) {
    VLOG_WARN(platform::kWindowsLogTarget, "[Windows] start-varnex-vm failed to execute (non-fatal): {}",
              script.error().display());
  } else if (script->exit_code() != 0) {
    VLOG_WARN(platform::kWindowsLogTarget, "[Windows] start-varnex-vm exited with {} (non-fatal): {}", code_text(*script),
              first_line_or_empty(text::decode_utf8_lossy(script->stderr)));
  } else {
    VLOG_INFO(platform::kWindowsLogTarget, "[Windows] WSL network configuration completed");
  }
}

wsl::PlatformStatus write_daemon_json() {
  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] Writing /etc/docker/daemon.json (host-gateway-ip={}) inside WSL",
            kHostGatewayAddress);
  // The content travels through stdin, so its quotes and braces need no escaping for two command
  // lines. The redirect replaces an existing file, and && skips it when the folder cannot be made.
  process::Command command(
      wsl::kWslProgram, {"-d", wsl::kDistroName, "--", "bash", "-c", "mkdir -p /etc/docker && cat > /etc/docker/daemon.json"});
  // Keeps a console window from appearing while wsl.exe runs.
  command.creation_flags = process::CREATE_NO_WINDOW;
  auto run = wsl::run_with_input(std::move(command), daemon_json_content());
  if (auto* failure = std::get_if<wsl::PipedRunFailure>(&run)) {
    switch (failure->stage) {
      case wsl::PipedRunFailure::Stage::Spawn:
        return wsl::PlatformError::vm("Failed to spawn wsl.exe for daemon.json write: " + failure->error);
      case wsl::PipedRunFailure::Stage::Write:
        return wsl::PlatformError::vm("Failed to write daemon.json to stdin: " + failure->error);
      case wsl::PipedRunFailure::Stage::Wait:
        return wsl::PlatformError::vm("Failed to wait for daemon.json write: " + failure->error);
    }
  }
  // Every failure stage has to return above: std::get throws if run still holds a PipedRunFailure.
  const auto& output = std::get<process::ProcessOutput>(run);
  if (output.exit_code() != 0) {
    return wsl::PlatformError::vm(fmt::format("daemon.json write failed (exit={}): {}", output.exit_code(),
                                         text::decode_utf8_lossy(output.stderr)));
  }
  VLOG_INFO(wsl::kWslLogTarget, "[WslPlatform] /etc/docker/daemon.json written successfully");
  return {};
}

}  // namespace

std::string_view distro_health_name(DistroHealth health) {
  switch (health) {
    case DistroHealth::Healthy:
      return "Healthy";
    case DistroHealth::Corrupted:
      return "Corrupted";
    case DistroHealth::Unavailable:
      return "Unavailable";
  }
  return "Unavailable";
}

std::string daemon_json_content() {
  // Doubled braces are fmt's escape for single ones; the result is a JSON object with one key,
  // ending in a newline.
  return fmt::format("{{\n  \"host-gateway-ip\": \"{}\"\n}}\n", kHostGatewayAddress);
}

// ext4.vhdx is the name WSL gives the disk in the folder passed to --import, so this must stay
// inside import_folder(). The migration check and the progress watcher both look at this path.
std::filesystem::path normalized_disk_path() { return app_folders::path_join(import_folder(), "ext4.vhdx"); }

Status ensure_distro_and_start(const AppHandle& app, const ProvisionTimings& timings) {
  // Asked before anything is reported or changed, so a stuck uninstall ends the pass with the
  // distribution untouched.
  if (auto stuck = platform::check_distro_stuck_uninstalling(platform::runtime_state(app)->uninstalling_timer()); !stuck)
    return err(stuck.error());
  emit_setup_step(app, kSetupTotalSteps, 1, "Checking WSL distro...");

  // Migration goes first, so no time is spent probing a distribution that will be dropped; the
  // import goes last, because both earlier steps may leave none registered.
  move_to_normalized_location(app);
  if (auto probed = probe_registered_distro(app, timings); !probed) return probed;
  if (auto imported = import_if_missing(app); !imported) return imported;
  // Every step from here runs inside the distribution and so starts it: none once the close has begun, and the
  // close waits for these before it terminates the distribution.
  const auto state = platform::runtime_state(app);
  // Kept in a local that lives until the function returns, so it covers dockerd's start as well.
  // Narrowing its scope would let a close terminate the distribution in the middle of a step.
  const auto use = state->use_distro();
  if (!use) return err(std::string(kRuntimeClosingText));
  if (auto started = start_distro(timings); !started)
    return err("Failed to start WSL distro: " + started.error().display());

  emit_setup_step(app, kSetupTotalSteps, 2, "Syncing configuration...");
  auto config = find_config_folder();
  if (!config) return err(config.error());
  if (auto synced = sync_compose_to_vm(*config); !synced) {
    return err("Compose file sync failed: " + synced.error().display());
  }

  emit_setup_step(app, kSetupTotalSteps, 3, "Configuring network...");
  run_start_script();

  emit_setup_step(app, kSetupTotalSteps, 4, "Starting Docker daemon...");
  if (auto shared = set_shared_mount_propagation(); !shared) {
    VLOG_WARN(platform::kWindowsLogTarget, "[Windows] Failed to set shared mount propagation (non-fatal): {}",
              shared.error().display());
  }
  // Has to precede dockerd's start, since dockerd reads this file when it starts. On failure the
  // pass goes on with whatever configuration is there.
  if (auto written = write_daemon_json(); !written) {
    VLOG_WARN(platform::kWindowsLogTarget, "[Windows] Failed to write /etc/docker/daemon.json (non-fatal): {}",
              written.error().display());
  }

  // Told to the run state before the old dockerd is stopped, so the stop is already announced when
  // it happens.
  state->expect_dockerd_stop();
  if (auto reaped = stop_stale_dockerd(); !reaped) {
    VLOG_WARN(platform::kWindowsLogTarget, "[Windows] Failed to reap stale dockerd (non-fatal): {}", reaped.error().display());
  }
  cleanup_stale_containerd();

  const auto spawned_at = std::chrono::steady_clock::now();
  auto started = start_dockerd_with_port(*state);
  if (!started) return err(started.error());
  // A dockerd that has already ended fails this start: answering success would leave the caller waiting on an
  // engine that is gone, with the reason arriving only later as a separate event.
  if (auto ended = started->child.try_wait(); ended && ended->has_value()) {
    // try_wait gives a result around an optional, hence the two dereferences. An error or an empty
    // optional is not taken as an exit, and the start goes on. The drain before the report gives
    // the last stderr lines a limited time to arrive.
    const auto code = static_cast<std::int32_t>(**ended);
    (void)started->stderr_lines->wait_until_ended(kStderrDrainLimit);
    auto report = dockerd_exit_report(code, std::chrono::steady_clock::now() - spawned_at,
                                      stderr_tail_text(*started->stderr_lines));
    VLOG_ERROR(platform::kWindowsLogTarget, "[Windows] dockerd exited (exit {}) before its start completed",
               text::optional_form(std::optional<std::int32_t>(code)));
    telemetry::emit_event("vm_startup_error", {telemetry::attr("cause", report.cause)},
                          telemetry::EventResult::error(report.cause));
    return err(std::move(report.message));
  }
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] Using port {} for dockerd", started->port);
  // Read before the child is moved into the run state below. An id that is not positive becomes an
  // empty optional.
  const std::optional<std::uint32_t> pid =
      started->child.id() > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(started->child.id()))
                              : std::nullopt;
  const auto start_moment = std::chrono::steady_clock::now();
  state->mark_dockerd_owned();
  const std::uint64_t generation = state->track_started_dockerd(std::move(started->child));
  // Runs beyond this function, so it holds its own copies, including the handle to the stderr
  // lines. It ignores its stop token and ends when watch_dockerd_exit returns.
  tasks::spawn("dockerd-exit-watch",
               [app, pid, start_moment, lines = started->stderr_lines, generation](std::stop_token) {
                 watch_dockerd_exit(app, pid, start_moment, lines, generation);
               });
  VLOG_INFO(platform::kWindowsLogTarget, "[Windows] VM startup initiated successfully");
  return {};
}

}  // namespace varnex::desktop::local_runtime::windows
