#include "installer/src/shell/relocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/fs/admin_only.h"
#include "common/fs/checked_copy.h"
#include "common/fs/contained.h"
#include "common/fs/walk.h"
#include "common/process/cli.h"
#include "common/text/strings.h"
#include "common/winapi/elevation.h"
#include "common/winapi/paths.h"
#include "installer/src/base/data_folder.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/endpoints.h"
#include "installer/src/base/probes.h"
#include "installer/src/base/reg.h"
#include "installer/src/pipeline/uninstall.h"

namespace varnex::installer {
namespace {

namespace stdfs = std::filesystem;

std::string_view trimmed(std::string_view arg) { return text::trim_ascii_space(arg); }

std::optional<stdfs::path> current_exe() {
  std::error_code ec;
  auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return std::nullopt;
  return exe;
}

// Opens the folder itself, never through a link at its last name.
Result<fs::UniqueFd> open_folder(const stdfs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return err(fmt::format("{} is not a folder (a link or a file)", dir.string()));
    return err(fmt::format("{}: {}", dir.string(), process::os_error_text(errno)));
  }
  return fs::UniqueFd(fd);
}

bool same_folder(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec1, ec2;
  return stdfs::weakly_canonical(a, ec1) == stdfs::weakly_canonical(b, ec2) && !ec1 && !ec2;
}

// Copies the open program into the checked folder under a new name that nothing else may hold.
Status copy_program_into(int source_fd, int dir_fd, const std::string& name) {
  if (auto copied = fs::copy_to_new_file(source_fd, dir_fd, name, {0700u}); !copied)
    return err(process::os_error_text(copied.error().code));
  return {};
}

}  // namespace

bool is_passthrough_arg(std::string_view arg) {
  const auto a = trimmed(arg);
  return a.starts_with("_?=") || a == "/S" || a == "/P" || a == "/UPDATE";
}

bool is_forwarded_arg(std::string_view arg) {
  const auto a = trimmed(arg);
  if (a == "--uninstall" || a == "--relocated" || a == "--e2e-auto-confirm-uninstall" || a == "--e2e-delete-app-data")
    return false;
  if (a.starts_with(kVerifyLagPrefix) || a.starts_with(kUninstallerTimeoutPrefix)) return false;
  return !is_endpoint_override_arg(a);
}

std::vector<std::string> forwarded_args(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (is_forwarded_arg(a)) out.push_back(a);
  return out;
}

void uninstall_passthrough(std::span<const std::string> forwarded) {
  const auto uninstaller = find_uninstaller();
  if (!uninstaller) {
    process::write_stderr_line("[uninstall] passthrough: uninstall.exe not found");
    std::fflush(nullptr);
    std::_Exit(2);
  }
  const std::vector<std::string> list(forwarded.begin(), forwarded.end());
  process::write_stderr_line(fmt::format("[uninstall] passthrough -> {} {}", *uninstaller, quoted_name_list(list)));
  auto host = winapi::to_host_path(*uninstaller);
  if (winapi::is_elevated()) {
    // With administrator rights only an uninstaller that no ordinary user could have put there is started.
    host = trusted_uninstaller(*uninstaller);
    if (!host) {
      process::write_stderr_line(fmt::format("[uninstall] passthrough: refusing {}: {}", *uninstaller, host.error()));
      std::fflush(nullptr);
      std::_Exit(2);
    }
  }
  process::Command command(host ? host->string() : *uninstaller, list);
  command.creation_flags = process::CREATE_NO_WINDOW;
  auto child = process::spawn(command);
  if (!child) {
    process::write_stderr_line("[uninstall] passthrough failed to spawn: " + child.error());
    std::fflush(nullptr);
    std::_Exit(2);
  }
  auto status = child->wait();
  std::fflush(nullptr);
  std::_Exit(status ? static_cast<int>(static_cast<std::int32_t>(*status)) : -1);
}

Status relocation_dir_trusted(const stdfs::path& dir) {
  if (!dir.filename().string().starts_with(kRelocationPrefix))
    return err(fmt::format("{} is not a relocation folder", dir.string()));
  const stdfs::path data = data_dir();
  if (data.empty() || !same_folder(dir.parent_path(), data))
    return err(fmt::format("{} is not in the installer data folder", dir.string()));
  if (auto problem = data_folder_problem(dir)) return err(problem->reason);
  return {};
}

stdfs::path uninstall_work_dir_for(const std::optional<stdfs::path>& exe) {
  if (exe && exe->has_parent_path()) {
    const stdfs::path own = exe->parent_path();
    if (own.filename().string().starts_with(kRelocationPrefix) && relocation_dir_trusted(own)) return own;
  }
  return data_dir() / (std::string(kRelocationPrefix) + correlation_id());
}

stdfs::path uninstall_work_dir() { return uninstall_work_dir_for(current_exe()); }

Status create_relocation_dir(const stdfs::path& dir) {
  const auto fail = [](const std::string& why) { return err("create relocation dir: " + why); };
  if (dir.empty() || !dir.has_parent_path()) return fail("no installer data folder");
  if (auto parent = admin_only_data_subfolder(dir.parent_path()); !parent) return fail(parent.error());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return fail(fmt::format("{} already exists and was not made by this process", dir.string()));
    return fail(process::os_error_text(errno));
  }
  auto fd = open_folder(dir);
  if (!fd) return fail(fd.error());
  // The mode asked for may be narrowed by the umask, never widened; it is set exactly all the same.
  if (::fchmod(fd->get(), 0700) != 0) return fail(process::os_error_text(errno));
  if (auto problem = data_folder_problem(dir)) return fail(problem->reason);
  return {};
}

Result<std::int64_t> relocate_and_wait(const stdfs::path& self, const stdfs::path& work_dir,
                                       std::span<const std::string> args) {
  const stdfs::path target = work_dir / kRelocatedExeName;
  if (self == target) return err("already running from the relocation directory");
  if (auto made = create_relocation_dir(work_dir); !made) return err(made.error());

  const auto copy_error = [&](const std::string& why) { return err(fmt::format("copy self to {}: {}", target.string(), why)); };
  const int source = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return copy_error(process::os_error_text(errno));
  fs::UniqueFd source_fd(source);
  auto dir_fd = open_folder(work_dir);
  if (!dir_fd) return copy_error(dir_fd.error());
  if (auto problem = data_folder_problem(work_dir)) return copy_error(problem->reason);
  if (auto copied = copy_program_into(source, dir_fd->get(), std::string(kRelocatedExeName)); !copied)
    return copy_error(copied.error());

  std::vector<std::string> relaunch(args.begin(), args.end());
  relaunch.emplace_back("--relocated");
  diag_log_line(fmt::format("relocating uninstaller to {} (args {})", target.string(), quoted_name_list(relaunch)));
  // The folder was made by this process, only its user can write it, and it lies in the installer data
  // folder: nothing else can put another program at the target between the copy and the start.
  process::Command command(target.string(), relaunch);
  auto child = process::spawn(command);
  if (!child) return err("spawn relocated uninstaller: " + child.error());
  auto status = child->wait();
  // The copy and its web view's data go with the run; its diagnostic log and last error stay for support (and
  // go with the folder at the first run's start a day later).
  (void)::unlinkat(dir_fd->get(), std::string(kRelocatedExeName).c_str(), 0);
  (void)fs::remove_tree_at(dir_fd->get(), "webview");
  if (!status) return std::int64_t{-1};
  return static_cast<std::int64_t>(static_cast<std::int32_t>(*status));
}

Status relocate_uninstaller(std::span<const std::string> args) {
  const auto self = current_exe();
  const stdfs::path work_dir = uninstall_work_dir_for(self);
  if (!self) return err("resolve current exe: " + process::os_error_text(errno ? errno : ENOENT));
  auto code = relocate_and_wait(*self, work_dir, args);
  if (!code) return err(code.error());
  std::fflush(nullptr);
  std::_Exit(static_cast<int>(*code));
}

std::optional<bool> e2e_auto_confirm_choice(std::span<const std::string> args) {
  bool confirm = false, delete_data = false;
  for (const auto& a : args) {
    const auto t = trimmed(a);
    if (t == "--e2e-auto-confirm-uninstall") confirm = true;
    if (t == "--e2e-delete-app-data") delete_data = true;
  }
  if (!confirm) return std::nullopt;
  return delete_data;
}

}  // namespace varnex::installer
