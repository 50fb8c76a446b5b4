/*
 * Prepares setup to carry on after a restart, and starts that restart. Arming runs in a fixed
 * order: the marker file, the copy of the running installer with the packages found beside it, the
 * run-once command that starts this copy, and last the desktop's registry marker. The first
 * failure ends the sequence and is returned, with the earlier steps left in place. reboot_now
 * neither arms nor checks that arming was done, so the caller has to arm first.
 */
#include "installer/src/steps/reboot_resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "common/fs/atomic_file.h"
#include "common/fs/checked_copy.h"
#include "common/fs/contained.h"
#include "common/process/cli.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "installer/src/base/data_folder.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/reg.h"
#include "installer/src/base/switches.h"
#include "installer/src/base/telemetry.h"
#include "installer/src/setup/phases.h"
#include "installer/src/setup/step_rules.h"
#include "installer/src/setup/tool_runs.h"

namespace varnex::installer {
namespace {

namespace fsys = std::filesystem;

using ::varnex::process::os_error_text;

// The Windows spelling, for messages and the registered command; file work goes through the host
// path from data_dir().
std::string data_dir_windows() { return winapi::join_windows_path(winapi::program_data(), {"Varnex", "Desktop"}); }

// Creates the folder and its missing parents one by one with rights for everyone to read (the desktop program
// starts the staged installer) and for the owner alone to write, whatever the process's umask.
Status make_data_dir(const fsys::path& dir) {
  fsys::path at;
  // For /a/b the parts are "/", "a" and "b", so `at` becomes "/", then "/a", then "/a/b".
  for (const auto& part : dir) {
    at /= part;
    struct stat st {};
    // An entry already there keeps its mode; only folders missing at this look get the chmod
    // below.
    if (::lstat(at.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return err(fmt::format("{}: {}", at.string(), os_error_text(errno)));
    // EEXIST means someone else made the folder since the lstat. mkdir's mode is cut by the umask
    // (077 would leave 0700), hence the chmod after it.
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
      return err(fmt::format("{}: {}", at.string(), os_error_text(errno)));
    (void)::chmod(at.c_str(), 0755);
  }
  return {};
}

std::string unique_suffix() {
  // One generator per thread needs no lock; the process id is mixed into its seed.
  static thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<unsigned long>(::getpid())};
  return fmt::format("{:016x}", rng());
}

// Copies `from` to dir/name: a new temporary file in `dir` with `mode`, flushed, renamed over the name, and the
// folder flushed, so the name holds the old file or the whole new one.
Status copy_file_atomic(const fsys::path& from, const fsys::path& dir, const std::string& name, mode_t mode) {
  const fsys::path to = dir / name;
  auto fail = [&](int code) {
    return err(fmt::format("copy {} to {}: {}", from.string(), to.string(), os_error_text(code)));
  };
  auto in = fs::open_copy_source(from, true);
  // A source that is not a regular file is reported as EINVAL.
  if (!in) return fail(in.error().step == fs::FileStep::NotRegular ? EINVAL : in.error().code);
  (void)fs::remove_stale_temporaries(to);
  // The temporary lies in the target's own folder because rename cannot cross file systems.
  const fsys::path tmp = dir / (name + ".tmp-" + unique_suffix());
  if (auto copied = fs::copy_to_new_file(in->get(), AT_FDCWD, tmp.string(), {mode}); !copied)
    return fail(copied.error().code);
  // The error code comes in as an argument, so errno is read before unlink can change it.
  auto abandon = [&](int code) {
    ::unlink(tmp.c_str());
    return fail(code);
  };
  if (::rename(tmp.c_str(), to.c_str()) != 0) return abandon(errno);
  fs::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed flush is not reported: the new file already stands under its name.
  if (folder.valid()) (void)::fsync(folder.get());
  return {};
}

}  // namespace

RunningInstaller RunningInstaller::current() { return RunningInstaller{installer_exe_path(), process_args()}; }

fsys::path resume_marker_path() {
  const fsys::path dir = data_dir();
  // An empty path tells the caller that the folder has no host path.
  if (dir.empty()) return {};
  return dir / std::string(kResumeMarkerFileName);
}

std::string resume_marker_text(std::string_view phase, std::string_view timestamp) {
  nlohmann::ordered_json marker;
  marker["last_completed_phase"] = std::string(phase);
  marker["target_version"] = std::string(kTargetVersion);
  marker["timestamp"] = std::string(timestamp);
  // Invalid UTF-8 in a value becomes the replacement character; the default handler would throw.
  return marker.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status write_resume_marker(std::string_view phase) {
  const fsys::path path = resume_marker_path();
  if (path.empty()) return err(fmt::format("{} is on no mapped drive", data_dir_windows()));
  if (auto made = make_data_dir(path.parent_path()); !made) return made;
  (void)fs::remove_stale_temporaries(path);
  // An empty string means success here, unlike the Status results around it.
  const std::string failure = fs::write_file_atomic(path, resume_marker_text(phase, epoch_timestamp()));
  if (!failure.empty()) return err(failure);
  return {};
}

std::string resume_command_line(std::string_view installer_path, bool wizard, bool repair) {
  // The quotes keep a path with spaces as one argument. With both flags set the line ends in
  // --stage1 --resume --repair --wizard.
  std::string line = fmt::format("\"{}\" --stage1 --resume", installer_path);
  if (repair) line += " --repair";
  if (wizard) line += " --wizard";
  return line;
}

Result<std::string> stage_installer_copy(const RunningInstaller& self) {
  const std::string windows_dir = data_dir_windows();
  const fsys::path dir = data_dir();
  if (dir.empty()) return err(fmt::format("{} is on no mapped drive", windows_dir));
  if (auto made = make_data_dir(dir); !made) return err(made.error());
  // Checked before anything is copied, because the registered command will start the program from
  // this folder.
  if (auto problem = data_folder_problem(dir))
    return err(fmt::format("installer data folder {} is not admin-only: {}", windows_dir, problem->reason));

  const std::string staged = winapi::join_windows_path(windows_dir, kInstallerFileName);
  auto source = winapi::to_host_path(self.exe_path);
  if (!source) return err(fmt::format("cannot locate the running installer {}: {}", self.exe_path, source.error()));
  const fsys::path target = dir / std::string(kInstallerFileName);
  std::error_code ec;
  // True when the staged copy itself is running: copying it or its packages would be onto
  // themselves. A target that does not exist yet gives false, so a first staging goes on.
  if (fsys::equivalent(*source, target, ec)) return staged;

  if (auto copied = copy_file_atomic(*source, dir, std::string(kInstallerFileName), 0755); !copied) return err(copied.error());
  const std::string package = master_installer_file_name(kTargetVersion);
  const std::string msi(kWslUpdatePackageName);
  // Packages and their signatures are optional: an absent one is skipped, but one that is present
  // and fails to copy fails the staging.
  for (const std::string& name : {msi, msi + ".sig", package, package + ".sig"}) {
    const fsys::path beside = source->parent_path() / name;
    if (!fsys::exists(beside, ec)) continue;
    if (auto copied = copy_file_atomic(beside, dir, name, 0644); !copied) return err(copied.error());
  }
  diag_log_line(fmt::format("staged installer copy {} (from {})", staged, self.exe_path));
  return staged;
}

namespace {

Status arm(std::string_view phase, const RunningInstaller& self) {
  if (auto written = write_resume_marker(phase); !written) return written;
  auto staged = stage_installer_copy(self);
  if (!staged) return err(staged.error());
  // The resumed run gets this run's wizard and repair flags; its other arguments are not passed
  // on.
  const std::string command =
      resume_command_line(*staged, has_flag(self.args, "--wizard"), has_flag(self.args, "--repair"));
  // Registered only now, when the copy it names is in place.
  if (auto run_once = write_runonce_value(kRunOnceValueName, command); !run_once) return run_once;
  if (auto marker = write_desktop_value(kRebootMarkerValue, "1"); !marker) return marker;
  diag_log_line(fmt::format("resume armed for phase {}: {}", phase, command));
  return {};
}

}  // namespace

Status arm_reboot_resume(std::string_view phase, const RunningInstaller& self) { return arm(phase, self); }

Status arm_master_reboot_resume(const RunningInstaller& self) { return arm(kRunMasterInstallerPhase, self); }

Result<bool> master_reboot_outcome(const EventEmitter& app, std::uint32_t step_index, std::uint32_t step_total,
                                   bool repairing, const RunningInstaller& self) {
  // Arming comes first, so the record below says "Resume armed" only once that is true.
  if (auto armed = arm_master_reboot_resume(self); !armed)
    return err(std::string(kPersistMasterRebootState) + armed.error());
  Progress p = step_record(std::string(kRunMasterInstallerPhase),
                           "Restart required to finish installing Varnex Desktop. Resume armed.", 100, step_index,
                           step_total);
  p.stage = "reboot";
  p.reboot_required = true;
  p.repairing = repairing;
  emit_progress(app, std::move(p));
  // Success always carries true; a failure to arm is the only other outcome.
  return true;
}

// Restart, with a delay of 0 seconds and a comment naming the reason.
std::vector<std::string> restart_arguments() { return {"/r", "/t", "0", "/c", "Varnex Desktop setup"}; }

Status reboot_now() {
  // Logging and telemetry are finished before the command starts, since a restart without delay
  // may end this process at any moment.
  diag_log_line("reboot_now requested by user");
  (void)shutdown_telemetry();
  auto command = tool_command(std::string(kShutdownProgram), restart_arguments());
  process::log_command_start(command);
  auto child = process::spawn(command);
  // Only a failure to start the tool is reported; its exit code is not looked at, so success does
  // not mean that the restart was accepted.
  if (!child) return err(std::string(kInitiateRestartFailed) + child.error());
  // Let go at once; a thread of its own reaps it whenever it ends.
  std::thread([started = std::move(*child)]() mutable { (void)started.wait(); }).detach();
  return {};
}

}  // namespace varnex::installer
