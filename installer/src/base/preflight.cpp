/*
 * Decides whether setup may start and picks out the Uninstall entries of earlier installations.
 * Both jobs are split in the same way: preflight_facts and scan_uninstall_entries read the
 * machine, while preflight_check and select_legacy_entries judge plain values handed to them. The
 * selection works by exclusion, and an entry has to pass each test to be kept.
 */
#include "installer/src/base/preflight.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text/strings.h"
#include "common/text/unicode.h"
#include "installer/src/base/path_text.h"
#include "installer/src/base/probes.h"
#include "installer/src/base/reg.h"

namespace varnex::installer {

namespace {

std::string lower_trimmed(std::string_view text) { return text::unicode_lower(text::trim_unicode_space(text)); }

}  // namespace

bool windows_build_supported(std::optional<std::uint32_t> build) { return !build || *build >= kMinWindowsBuild; }

PreflightFacts preflight_facts(bool elevated) {
  // The values follow the member order of PreflightFacts. The last two are both bool, so swapping
  // them would still compile.
  return PreflightFacts{system_drive_free_bytes(), elevated, windows_build_supported(windows_build_number())};
}

std::optional<PreflightBlock> preflight_check(const PreflightFacts& facts) {
  if (!facts.elevated) {
    return PreflightBlock{"Administrator privileges are required to finish setup.", "not_elevated"};
  }
  if (!facts.windows_build_supported) {
    return PreflightBlock{
        "This version of Windows does not support WSL 2. Windows 10 version 1903 (build 18362) or newer is "
        "required.",
        "os"};
  }
  // Exactly kRequiredFreeBytes is enough.
  if (facts.system_drive_free_bytes < kRequiredFreeBytes) {
    // Shifting by 30 rounds down to whole GiB, so one byte short of 8 GiB is shown as 7 and never
    // as "8 required, 8 free".
    return PreflightBlock{
        fmt::format("Not enough disk space to install. About {} GB is required but only {} GB is free. Please free "
                    "up space and try again.",
                    kRequiredFreeBytes >> 30, facts.system_drive_free_bytes >> 30),
        "disk_space"};
  }
  return std::nullopt;
}

std::string uninstall_key_path(std::string_view key_name) {
  return std::string(kUninstallKey) + "\\" + std::string(key_name);
}

std::optional<UninstallEntry> read_uninstall_entry(std::string_view key_name, bool view_32bit) {
  const std::string key = uninstall_key_path(key_name);
  auto read = [&](std::string_view value) { return read_reg_string(RegHive::LocalMachine, key, value, view_32bit); };
  auto display_name = read("DisplayName");
  if (!display_name) return std::nullopt;
  UninstallEntry entry;
  entry.key_name = std::string(key_name);
  entry.display_name = std::move(*display_name);
  entry.display_version = read("DisplayVersion");
  entry.publisher = read("Publisher");
  entry.install_location = read("InstallLocation");
  entry.uninstall_string = read("UninstallString");
  // The view is kept with the entry because the same subkey name can exist in both views, and the
  // name alone would not tell which key is meant.
  entry.view_32bit = view_32bit;
  return entry;
}

std::vector<LegacyUninstallEntry> select_legacy_entries(const std::vector<UninstallEntry>& entries) {
  std::vector<LegacyUninstallEntry> out;
  for (const auto& e : entries) {
    if (!is_product_display_name(e.display_name)) continue;
    // A missing publisher is tolerated; one that is present has to be a known name.
    if (e.publisher && !is_product_publisher(*e.publisher)) continue;

    std::optional<std::string> folder;
    // Values holding nothing but blanks or quotes become empty here and are then treated like
    // absent ones.
    const std::string location = e.install_location ? strip_quotes(*e.install_location) : std::string();
    const std::string uninstaller = e.uninstall_string ? strip_quotes(*e.uninstall_string) : std::string();
    if (!location.empty()) {
      folder = location;
    } else if (!uninstaller.empty()) {
      std::string path = uninstaller;
      std::replace(path.begin(), path.end(), '/', '\\');
      if (const auto cut = path.rfind('\\'); cut != std::string::npos) folder = path.substr(0, cut);
    }
    // The current installation folder is left out whatever version the entry shows, since the
    // entries returned here are meant for removal.
    if (folder && is_current_install_path(*folder)) continue;

    std::optional<std::string> version_text;
    if (e.display_version && !text::trim_unicode_space(*e.display_version).empty()) {
      version_text = std::string(text::trim_unicode_space(*e.display_version));
    }
    const auto version = version_text ? parse_install_version(*version_text) : std::nullopt;
    // Only a version that could be parsed can exclude an entry here; a text such as "beta" goes on
    // to the next test.
    if (version && version->major >= 3) continue;
    // With neither a folder nor a readable version, nothing but the name would speak for an
    // earlier installation, and that is not enough.
    if (!folder && !version) continue;

    LegacyUninstallEntry legacy;
    legacy.key_name = e.key_name;
    legacy.display_name = std::string(text::trim_unicode_space(e.display_name));
    legacy.display_version = version_text;
    legacy.install_location = folder;
    legacy.uninstall_string = uninstaller.empty() ? std::nullopt : std::optional<std::string>(uninstaller);
    legacy.view_32bit = e.view_32bit;
    out.push_back(std::move(legacy));
  }
  return out;
}

std::vector<LegacyUninstallEntry> scan_uninstall_entries() {
  std::vector<UninstallEntry> entries;
  for (const bool view_32bit : {false, true}) {
    for (const auto& name : enum_reg_subkeys(RegHive::LocalMachine, kUninstallKey, view_32bit)) {
      if (auto entry = read_uninstall_entry(name, view_32bit)) entries.push_back(std::move(*entry));
    }
  }
  return select_legacy_entries(entries);
}

bool is_product_display_name(std::string_view name) {
  const std::string n = lower_trimmed(name);
  // The space at the end of the prefix demands a further word: "varnex desktop beta" matches,
  // "varnex desktopx" does not. Trimming removes that space from the bare name, which therefore
  // needs its own comparison.
  return n == "varnex desktop" || n == "varnex" || n.starts_with("varnex desktop ");
}

bool is_product_publisher(std::string_view publisher) {
  const std::string p = lower_trimmed(publisher);
  return p == "varnex ai" || p == "korvantis" || p == "varnex";
}

// Only the end of the path is compared, so drive and parent folder do not matter, but a subfolder
// does not match. kCurrentInstallMarker must stay in the form normalize_path yields: lower case,
// with backslashes.
bool is_current_install_path(std::string_view path) { return normalize_path(path).ends_with(kCurrentInstallMarker); }

}  // namespace varnex::installer
