// The installer's registry writes: its marker key SOFTWARE\Varnex\Desktop and the machine's RunOnce key, both
// under HKEY_LOCAL_MACHINE in the 64-bit view, every value a REG_SZ. Failures carry the texts a caller on
// Windows would see ("RegSetValueExW(Stage1Reboot) failed: WIN32_ERROR(5)").
#pragma once

#include <string_view>

#include "common/result.h"

namespace varnex::installer {

inline constexpr std::string_view kDesktopKey = "SOFTWARE\\Varnex\\Desktop";
inline constexpr std::string_view kRunOnceKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// Creates the key when missing and sets the value as REG_SZ, replacing a value of any type. Errors:
// "RegCreateKeyExW({key path}) failed: {code}" or "RegSetValueExW({value name}) failed: {code}".
Status write_hklm_string(std::string_view key_path, std::string_view name, std::string_view text);
// A missing key or value is success. Errors: "RegOpenKeyExW({key path}) failed: {code}" or
// "RegDeleteValueW({value name}) failed: {code}".
Status delete_hklm_value(std::string_view key_path, std::string_view name);

Status write_desktop_value(std::string_view name, std::string_view text);
Status delete_desktop_value(std::string_view name);
Status write_runonce_value(std::string_view name, std::string_view text);
Status delete_runonce_value(std::string_view name);

}  // namespace varnex::installer
