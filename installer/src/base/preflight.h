// Two judgements stage 1 makes before it changes anything: whether setup may go ahead at all (elevation, Windows
// build, free space), and which entries of the Windows list of installed programs belong to earlier
// installations of the desktop program (their uninstallers are run and their keys removed by the legacy sweep).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::installer {

inline constexpr std::uint32_t kMinWindowsBuild = 18362;
inline constexpr std::uint64_t kRequiredFreeBytes = 8589934592;  // 8 GiB

struct PreflightFacts {
  std::uint64_t system_drive_free_bytes = 0;
  bool elevated = false;
  bool windows_build_supported = false;
};

struct PreflightBlock {
  std::string message;
  std::string code;  // "not_elevated", "os", "disk_space"
  bool operator==(const PreflightBlock&) const = default;
};

// A build that cannot be read counts as supported.
bool windows_build_supported(std::optional<std::uint32_t> build);
// The facts as they stand now: free bytes on the system drive, the given elevation, the Windows build.
PreflightFacts preflight_facts(bool elevated);
// The first failing check in the order elevation, Windows build, disk space; nothing when setup may go ahead.
std::optional<PreflightBlock> preflight_check(const PreflightFacts& facts);

// HKEY_LOCAL_MACHINE, read in the 64-bit view and then in the 32-bit view.
inline constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The last two components of the current installation folder, lower-cased.
inline constexpr std::string_view kCurrentInstallMarker = "varnex\\desktop";

// One subkey of the Uninstall key as read.
struct UninstallEntry {
  std::string key_name;
  std::string display_name;
  std::optional<std::string> display_version;
  std::optional<std::string> publisher;
  std::optional<std::string> install_location;
  std::optional<std::string> uninstall_string;
  bool view_32bit = false;
};

// An entry chosen as an earlier installation.
struct LegacyUninstallEntry {
  std::string key_name;
  std::string display_name;                      // trimmed
  std::optional<std::string> display_version;    // trimmed; absent when blank
  std::optional<std::string> install_location;   // the installation folder worked out from the entry
  std::optional<std::string> uninstall_string;   // after strip_quotes; absent when blank
  bool view_32bit = false;
  bool operator==(const LegacyUninstallEntry&) const = default;
};

// Every legacy entry, 64-bit view first; an installation seen in both views is listed twice.
std::vector<LegacyUninstallEntry> scan_uninstall_entries();
// Nothing when the subkey has no readable DisplayName.
std::optional<UninstallEntry> read_uninstall_entry(std::string_view key_name, bool view_32bit);
std::vector<LegacyUninstallEntry> select_legacy_entries(const std::vector<UninstallEntry>& entries);
// The entry's key path under HKEY_LOCAL_MACHINE: the Uninstall key, "\" and the subkey name.
std::string uninstall_key_path(std::string_view key_name);

bool is_product_display_name(std::string_view name);
bool is_product_publisher(std::string_view publisher);
bool is_current_install_path(std::string_view path);

}  // namespace varnex::installer
