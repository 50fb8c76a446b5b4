// The installer's one door to the registry: its install markers under HKEY_LOCAL_MACHINE\SOFTWARE\Varnex\Desktop,
// the RunOnce resume value, and the reads, listings and key deletions it makes elsewhere (Uninstall entries,
// profiles, WSL registrations, keys of earlier versions). Reads never fail: whatever cannot be read is absent.
// Writes and deletions fail with texts that name the Windows call and the code ("WIN32_ERROR(5)").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/winapi/registry.h"

namespace varnex::installer {

using RegHive = winapi::registry::Hive;

// The marker key and its values, shared with the desktop program (it finds the installer through
// BootstrapperPath and the runtime image through WslImagePath). Every value is REG_SZ, 64-bit view.
inline constexpr std::string_view kDesktopKey = "SOFTWARE\\Varnex\\Desktop";
inline constexpr std::string_view kInstallDirValue = "InstallDir";
inline constexpr std::string_view kSetupVersionValue = "SetupVersion";
inline constexpr std::string_view kMasterVersionValue = "MasterVersion";
inline constexpr std::string_view kStage1DoneValue = "Stage1Done";
inline constexpr std::string_view kBootstrapperPathValue = "BootstrapperPath";
inline constexpr std::string_view kWslImagePathValue = "WslImagePath";
inline constexpr std::string_view kLegacyCleanupDoneValue = "LegacyCleanupDone";
inline constexpr std::string_view kStage1RebootValue = "Stage1Reboot";

inline constexpr std::string_view kRunOnceKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// The hive selector the callers pass around: 0 HKEY_LOCAL_MACHINE, 1 HKEY_CURRENT_USER, anything else HKEY_USERS.
RegHive registry_root(std::uint32_t selector);

// Read as a Windows program reads a string value: REG_SZ or REG_EXPAND_SZ only (the latter with its %NAME%
// references expanded), decoded from UTF-16 with undecodable units replaced, trailing NULs and then surrounding
// white space removed. Absent when the key or value is missing, of another type, or empty after that.
std::optional<std::string> read_reg_string(RegHive hive, std::string_view key_path, std::string_view value_name,
                                           bool view_32bit);
std::optional<std::string> read_hklm_string(std::string_view key_path, std::string_view value_name);

// Creates the key when missing and sets a REG_SZ value (UTF-16 plus one NUL), replacing a value of any type.
// Errors: "RegCreateKeyExW({key}) failed: {code}", "RegSetValueExW({value}) failed: {code}".
Status write_hklm_string(std::string_view key_path, std::string_view value_name, std::string_view text);
// A missing key or value is success. Errors: "RegOpenKeyExW({key}) failed: {code}",
// "RegDeleteValueW({value}) failed: {code}".
Status delete_hklm_value(std::string_view key_path, std::string_view value_name);

// The same on the marker key.
std::optional<std::string> read_desktop_value(std::string_view value_name);
Status write_desktop_value(std::string_view value_name, std::string_view text);
Status delete_desktop_value(std::string_view value_name);
// The same on the RunOnce key.
Status write_runonce_value(std::string_view value_name, std::string_view text);
Status delete_runonce_value(std::string_view value_name);

// The key's direct subkeys in the order the registry lists them; empty when the key cannot be opened.
std::vector<std::string> enum_reg_subkeys(RegHive hive, std::string_view key_path, bool view_32bit);

// Deletes the key with all its subkeys and values. A missing parent or key is success (there is nothing to
// delete). Errors: "RegOpenKeyExW({parent}) failed: {code}", "RegDeleteTreeW({full path}) failed: {code}".
Status delete_reg_key_tree(RegHive hive, std::string_view key_path, bool view_32bit);

}  // namespace varnex::installer
