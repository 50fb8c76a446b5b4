// Where the installer laid the local runtime's files: the distribution archive that `wsl --import` takes,
// the configuration folder, and the archive files of an image preload folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/winapi/registry.h"

namespace varnex::desktop::local_runtime::windows {

// The archive file names, tried in this order in every folder.
inline constexpr std::string_view kDistroArchiveNames[] = {"varnex-vm.wsl.gz", "varnex-vm.wsl"};

// What the lookups read besides the environment: the running program's path and the registry. Paths keep the
// form they are found in (Windows-form text or host paths); only existence checks map them to the host.
struct InstallerPlaces {
  std::optional<std::filesystem::path> program_path;  // nothing when it cannot be determined
  winapi::registry::Registry registry;

  // The running program (/proc/self/exe) and the default registry.
  static InstallerPlaces current();
};

// The archive: the HKLM `SOFTWARE\Varnex\Desktop` value `WslImagePath` (REG_SZ, 64-bit view; trailing NULs
// dropped; a missing file gives way to an archive beside it), then ProgramData\Varnex\Desktop\shared, then
// _up_\installer\windows beside the program, then %USERPROFILE%\.varnex\windows. Error text
// "Unable to locate varnex-vm.wsl.gz (or varnex-vm.wsl) image".
Result<std::filesystem::path> find_distro_archive(const InstallerPlaces& places);
Result<std::filesystem::path> find_distro_archive();

// _up_\installer\config-folder beside the program, else %USERPROFILE%\.varnex; else
// "Unable to locate config-folder".
Result<std::filesystem::path> find_config_folder(const InstallerPlaces& places);
Result<std::filesystem::path> find_config_folder();

// The files directly in `folder` whose extension is "tar" in any ASCII case, sorted by path; the first
// file-system error ends the listing.
Result<std::vector<std::filesystem::path>> list_tar_files(const std::filesystem::path& folder);

}  // namespace varnex::desktop::local_runtime::windows
