// What earlier versions of the desktop program left on the machine, and the operations that remove it: their
// program folder "Varnex Desktop", per-user data folders of older bundle names, shortcuts, registry keys, a WSL
// distribution `varnex-vm` registered with its disk in one of those folders, and their NSIS uninstallers.
//
// The installer runs elevated, and profile, public and program folders hold names their users control. So
// nothing below such a folder is reached through a link: every walk opens name by name without following
// links, a candidate reached through one is noted and left, and a removed tree drops the links inside it as
// links. Scans never fail; removals report each outcome as a note instead of failing. Paths are Windows-form
// text; the file-system boundary maps them to host paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "installer/src/base/reg.h"

namespace varnex::installer {

inline constexpr std::string_view kProfileListKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
inline constexpr std::string_view kLxssKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Lxss";
inline constexpr std::string_view kLegacyDistroName = "varnex-vm";
inline constexpr std::string_view kLegacyShortcutName = "Varnex Desktop.lnk";
inline constexpr std::string_view kLegacyDataFolderNames[] = {"com.korvantis.desktop", "com.varnex.desktop",
                                                              "com.varnex.desktop.installer", "Varnex Desktop"};
// A shortcut is read up to this many bytes (its target path sits near the start).
inline constexpr std::size_t kMaxShortcutBytes = 64 * 1024;

// One outcome of a clean-up step as a line for the diagnostic log. `failed` marks a removal that was tried and
// did not happen (or could not be told to have happened).
struct CleanupNote {
  std::string text;
  bool failed = false;
  bool operator==(const CleanupNote&) const = default;
};

// A folder found by a scan: where it is, and the folder it was reached from without following links.
struct LegacyFolder {
  std::string path;                // Windows form, as the notes name it
  std::string base;                // a folder the scan trusts (a profile, ProgramFiles, ProgramData, PUBLIC)
  std::vector<std::string> below;  // names beneath `base`, the folder's own last
  bool through_link = false;       // one of those names is a link: the folder is left alone
  bool operator==(const LegacyFolder&) const = default;
};

struct LegacyDistroRegistration {
  std::string key_path;  // under HKEY_USERS: <user key>\SOFTWARE\...\Lxss\<registration>
  std::string base_path;
  bool operator==(const LegacyDistroRegistration&) const = default;
};

struct LegacyRegistryKey {
  RegHive hive;
  std::string path;
};

// ---- Scans ------------------------------------------------------------------------------------------------------

// ProfileImagePath of each ProfileList subkey in registry order: service profiles and missing folders left out.
std::vector<std::string> user_profile_dirs();
// "Varnex Desktop" under ProgramFiles and ProgramFiles(x86) (unset, empty or relative: skipped), existing folders
// other than the installed program's own folder.
std::vector<LegacyFolder> legacy_program_dirs();
// Each profile's AppData\Local and then AppData\Roaming folders of the legacy data folder names that exist.
std::vector<LegacyFolder> legacy_appdata_dirs();
// `varnex-vm` registrations under HKEY_USERS (no *_Classes keys) whose BasePath lies in a legacy place.
std::vector<LegacyDistroRegistration> find_legacy_distro_registrations();
// Not empty, not under the current data folder "\varnex\data", and under an earlier version's folder.
bool is_legacy_distro_base_path(std::string_view base_path);
bool legacy_distro_registered();
// A legacy program folder, a legacy data folder holding more than web-view leftovers (or reached through a
// link), or a legacy distribution registration.
bool legacy_install_present();
// The all-users Start Menu programs folder, the public desktop, and each profile's desktop and Start Menu
// programs folder, those that exist.
std::vector<LegacyFolder> shortcut_dirs();
std::vector<LegacyRegistryKey> legacy_registry_keys();

// ---- Removals ---------------------------------------------------------------------------------------------------

// "/S", "/P", "_?=<folder>": the folder without quotes, surrounding white space or trailing separators.
std::vector<std::string> legacy_uninstaller_args(std::string_view install_folder);

struct LegacyRemovalLimits {
  // An earlier version's uninstaller.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  std::chrono::milliseconds poll = std::chrono::milliseconds(250);
  // Each of `wsl --terminate` and `--unregister` of the old distribution: they stop a virtual machine and delete
  // its disk.
  std::chrono::milliseconds distro_removal = std::chrono::minutes(5);
};
// Starts the uninstaller without a console and polls it until it ends (its exit code) or its time runs out
// (killed; "legacy uninstaller '{path}' timed out after {n}s"). Other errors: "spawn legacy uninstaller
// '{path}': {error}", "wait for legacy uninstaller: {error}".
Result<std::int32_t> run_legacy_uninstaller(std::string_view uninstaller_path, std::string_view install_folder,
                                            const LegacyRemovalLimits& limits = {});

// "removed {path}", "already absent: {path}", "could not remove {path} ({error})", or
// "left {path}: reached through a link".
CleanupNote remove_legacy_dir(const LegacyFolder& folder);

// `wsl --terminate` and `--unregister varnex-vm` (each within `removal_limit`) only when the installer
// account's own `varnex-vm` is one of the listed legacy registrations: the commands address that account's
// distribution, which may be the current one. Then the key of every registration still present is deleted.
std::vector<CleanupNote> remove_legacy_distro_registrations(
    const std::vector<LegacyDistroRegistration>& found,
    std::chrono::milliseconds removal_limit = LegacyRemovalLimits{}.distro_removal);
// Its DistributionName can still be read.
bool distro_registration_present(std::string_view key_path);

// Looks at "Varnex Desktop.lnk" in the folder (read without following links, at most kMaxShortcutBytes) and
// deletes it when it points into an earlier installation and not into the current one. Nothing when the file
// is missing, unreadable or stays.
std::optional<CleanupNote> remove_legacy_shortcut(const LegacyFolder& folder);

}  // namespace varnex::installer
