#include "installer/src/base/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/process/cli.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "installer/src/base/diag_log.h"

namespace varnex::installer {
namespace {

namespace stdfs = std::filesystem;

std::string changeable(const stdfs::path& folder, const std::string& reason) {
  return fmt::format("installer data folder {} can be changed by other users: {}", windows_form(folder), reason);
}

// ProgramData itself is the system's: made when missing (a bare machine), judged, never taken over.
void make_root_when_missing(const stdfs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0 || errno != ENOENT) return;
  std::error_code ec;
  stdfs::create_directories(root, ec);
  if (!ec) (void)::chmod(root.c_str(), 0755);
}

}  // namespace

stdfs::path machine_data_root() {
  const stdfs::path data = data_dir();
  if (data.empty()) return {};
  return data.parent_path().parent_path();
}

std::string windows_form(const stdfs::path& host) {
  auto w = winapi::to_windows_path(host);
  return w ? *w : host.string();
}

Result<bool> secure_data_dir() {
  const stdfs::path data = data_dir(), root = machine_data_root();
  if (data.empty()) return err(fmt::format("installer data folder {} lies on no mapped drive", winapi::program_data()));
  make_root_when_missing(root);
  // A ProgramData this process cannot even open holds nothing it writes either: there is nothing to secure.
  if (fs::UniqueFd reach(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); !reach.valid()) return false;
  std::vector<std::string> set_aside;
  auto made = fs::make_admin_only_folder(data, root, 0755, &set_aside);
  for (const auto& aside : set_aside)
    diag_log_line(fmt::format("took over the installer data folder: set aside {}, which another user could change",
                              windows_form(aside)));
  if (!made) return err(changeable(data, made.error()));
  return true;
}

std::optional<fs::AdminOnlyProblem> data_folder_problem(const stdfs::path& folder) {
  const stdfs::path root = machine_data_root();
  if (root.empty()) return fs::AdminOnlyProblem{folder, "the installer data folder lies on no mapped drive"};
  return fs::admin_only_problem(folder, root);
}

Result<fs::UniqueFd> admin_only_data_subfolder(const stdfs::path& folder) {
  const stdfs::path root = machine_data_root();
  if (root.empty()) return err("the installer data folder lies on no mapped drive");
  make_root_when_missing(root);
  auto made = fs::make_admin_only_folder(folder, root, 0755, nullptr, /*take_over=*/false);
  if (made) return made;
  if (auto problem = data_folder_problem(folder)) return err(windows_form(problem->at) + " can be changed by other users");
  return err(made.error());
}

}  // namespace varnex::installer
