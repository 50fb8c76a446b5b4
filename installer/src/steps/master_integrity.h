// Finding the desktop program's installation package (the master installer) of exactly the target version,
// checking that it looks like a Windows executable, and verifying its minisign signature against the key built
// into the installer; the signed trusted comment must name the target version, so a signed older package under
// the new name is refused. Nothing here changes the machine.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnex::installer {

// The smallest file that counts as a package (64 KiB).
inline constexpr std::uint64_t kMinPackageBytes = 65536;
// The package is read whole for its signature; a larger one is refused.
inline constexpr std::uint64_t kMaxPackageBytes = 1ULL << 30;
// A signature file is a few hundred bytes; a larger one is not read.
inline constexpr std::uint64_t kMaxSignatureFileBytes = 16 * 1024;

// The project folder whose build writes the NSIS package, searched in development builds.
inline constexpr std::string_view kAppShellProjectDir = "desktop";

// Whether this build refuses a package without a signature (on in release builds: a build setting).
bool master_signature_required();
// The minisign public key built into the installer (a build setting; the build's test key by default).
std::string_view built_in_master_key();

struct MasterFound {
  std::filesystem::path path;
};
struct MasterSearchError {
  std::string message;
};
using MasterSearch = std::variant<std::monostate, MasterFound, MasterSearchError>;

bool is_valid_pe_payload(const std::filesystem::path& path);
MasterSearch find_master_in_dir(const std::filesystem::path& folder, std::string_view target_version);
// The development folders around the installer's own folder chain, nearest first.
MasterSearch find_master_in_dev_roots(const std::filesystem::path& installer_dir, std::string_view target_version);

// Where the search looks: the installer's folder, and whether the development folders are searched at all
// (only in builds that do not require a signature).
struct MasterSearchPlaces {
  std::filesystem::path installer_dir;
  bool dev_search = false;
};
// The running installer's folder; development search when the build does not require a signature.
MasterSearchPlaces default_master_search_places();
Result<std::filesystem::path> locate_master_installer(const MasterSearchPlaces& places = default_master_search_places());

enum class SignatureCheck { Verified, Missing, Failed };
std::string_view signature_check_name(SignatureCheck c);

// Trims and decodes standard base64 when that gives UTF-8 text; otherwise the text unchanged.
std::string normalize_minisign_text(std::string_view text);
// The built-in key, normalized, blank ones and repeats left out.
std::vector<std::string> trusted_master_keys(std::string_view built_in = built_in_master_key());

// Verified only when a trusted key verifies the package (prehashed or legacy) and the trusted comment names
// `target_version` ("version:<target>"). `why` receives the reason of a Failed check for the log.
SignatureCheck verify_master_signature(const std::filesystem::path& package, std::string_view target_version,
                                       const std::vector<std::string>& keys, std::string* why = nullptr);
std::optional<std::string> integrity_rejection(SignatureCheck check, bool signature_required);
// The check, or "<rejection>: <path>".
Result<SignatureCheck> check_master_integrity(const std::filesystem::path& package, bool signature_required,
                                              const std::vector<std::string>& keys = trusted_master_keys());

}  // namespace varnex::installer
