// Read-only looks at the machine that stage 1 plans from: where the desktop program is installed and which
// version is recorded for it, whether the completion markers are in place, whether WSL makes version 2 the
// default, the Windows build and the free space on the system drive; and three small operations other steps
// share (decoding tool output, parsing version numbers, telling web-view leftovers). Nothing here writes, and
// nothing reports an error: every failure folds into the answer. Paths are Windows-form text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text/version.h"

namespace varnex::installer {

inline constexpr std::string_view kDesktopExeName = "varnex-desktop.exe";
inline constexpr std::string_view kVersionFileName = "version.txt";
inline constexpr std::string_view kLegacyInstallFolderName = "Varnex Desktop";
// A version file is a few bytes; a larger one is not read and counts as one that does not parse.
inline constexpr std::size_t kMaxVersionFileBytes = 4 * 1024;

// Whether a plain file (a folder) stands at the Windows path; false for a path that maps to no host path.
bool windows_file_exists(std::string_view windows_path);
bool windows_folder_exists(std::string_view windows_path);

// The program-files root: ProgramFiles (an empty value counts as unset), else the known-folder default.
std::string program_files_root();

// <root>\Varnex\Desktop, unless that holds no program while a version is recorded and <root>\Varnex Desktop
// holds one (an earlier installation): then that folder.
std::string installed_app_path();
// SetupVersion or MasterVersion is present in the marker key, whatever it holds.
bool has_install_versions();

// A recorded version, read by the programs' one version rule (common/text/version.h).
using InstallVersion = text::VersionTriple;
// An exact version ("3.0.17", "3.0.17-rc.1"), surrounding white space allowed; nothing for any other text.
std::optional<InstallVersion> parse_install_version(std::string_view text);

// Which source gave the recorded version, in order of trust.
enum class InstallVersionStatus {
  Absent,
  SetupVersion,
  LegacyMasterVersion,
  LegacyVersionFile,
  MalformedSetupVersion,
  MalformedLegacy,
};
// "Absent", "SetupVersion", ...: how diagnostic lines name it.
std::string_view install_version_status_name(InstallVersionStatus status);

struct InstallVersions {
  std::optional<std::string> installed_version;  // trimmed; only for the three statuses that found a version
  bool exe_present = false;
  InstallVersionStatus status = InstallVersionStatus::Absent;
  bool operator==(const InstallVersions&) const = default;
};
// SetupVersion alone decides when present; else MasterVersion, else version.txt in the installation folder.
InstallVersions read_install_versions();

// Stage1Done is exactly "1" and BootstrapperPath names something that exists.
bool read_markers_ok();

// Runs `wsl.exe --status` within the WSL runner's query limit and reads its default-version line. False when the
// tool cannot be run, runs past its limit or names another default.
bool probe_wsl_status();
// The decoded `--status` text makes version 2 the default: a line whose label (before its first colon) holds
// "default" and "version" and whose value is exactly 2. Other lines (a kernel version ending in 2) say nothing.
bool status_text_says_wsl2_default(std::string_view text);

// Captured tool output as text: UTF-16LE when it opens with a byte-order mark or shows UTF-16's pattern of NUL
// bytes; UTF-8 otherwise (so UTF-8 of even length stays as it is).
std::string decode_tool_output(std::string_view bytes);

// HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion" CurrentBuildNumber (REG_SZ only) as a number.
std::optional<std::uint32_t> windows_build_number();

// Bytes free to this user on SystemDrive (default "C:"); the largest value when it cannot be measured, so no
// caller's enough-space test ever blocks on a failed measurement.
std::uint64_t system_drive_free_bytes();
// The folder the free space is measured at: SystemDrive without trailing "\" and with one added ("C:\").
std::string system_drive_root();

// The folder can be listed and holds nothing but "EBWebView" and ".cookies" (exact names).
bool only_webview_leftovers(std::string_view folder);

}  // namespace varnex::installer
