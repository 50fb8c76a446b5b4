// The update manifest and the version rules of the updater: reading the manifest that the update host serves,
// turning version texts into triples and comparing them, and choosing how an offered update is installed.
// Everything here is pure: no input/output beyond one possible log record, no state.
#pragma once

#include "common/minisign/minisign.h"
#include "common/result.h"
#include "common/text/version.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace varnex::desktop::services::auto_updater {

inline constexpr std::string_view kLogTarget = "varnex_desktop_lib::services::auto_updater";

// The one platform key the desktop program looks up: the operating system's name and the processor's.
inline constexpr std::string_view kPlatformKey = "windows-x86_64";

// The largest manifest body that is read at all.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

struct PlatformEntry {
  std::string url;
  std::string signature;
  std::optional<std::string> install_package_url;
  std::optional<std::string> install_package_signature;
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> min_version;
  std::optional<std::string> notes;
  std::string pub_date;
  std::map<std::string, PlatformEntry> platforms;
};

// Reads a manifest body. Besides the JSON reader's texts (the first problem; a repeated key inside `platforms`
// keeps its last value, any other repeated key fails), it refuses a body over kMaxManifestBytes and a `version`
// that is not exactly X.Y.Z (optionally with a "-" label): read by the rule, "v3.0.18" would be 0.0.0 ("up to
// date", hiding the update) and "99999999999999999999.4.0" a step down.
Result<UpdateManifest> read_update_manifest(std::string_view body);

// The version rules (common/text/version.h), under the names this service has always used.
using ::varnex::text::VersionTriple;
using ::varnex::text::parse_version;
using ::varnex::text::version_less;

enum class UpdateMode { SilentPatch = 0, SilentPrompt = 1, Prompt = 2, ForceReinstall = 3 };
// "silent-patch", "silent-prompt", "prompt", "force-reinstall"
std::string update_mode_text(UpdateMode mode);

struct UpdateDecision {
  UpdateMode mode;
  bool blocking;  // true exactly for prompt and force-reinstall
};

// How the update from `current` to the manifest's version is installed. Called only when the manifest offers a
// higher version. A patch step below `minVersion` is a misconfigured manifest: it is logged at error level and
// treated as a blocking prompt.
UpdateDecision update_mode_for(std::string_view current, const UpdateManifest& manifest);

// The manifest itself is unsigned, so an old manifest with its old, validly signed packages could be replayed to
// hold a program back or move it down. A package signature therefore counts only when its trusted comment
// (checked through the global signature, which needs no file) holds exactly one "version:X.Y.Z" token equal to
// the manifest's `version`. Publishers sign with `minisign -S -t "version:X.Y.Z …"`.
// Checks `signature` (base64 of a .minisig text, as the manifest carries it) against `key`.
Status check_signed_version(const minisign::PublicKey& key, std::string_view signature, std::string_view version);
// The same for the manifest's entry under kPlatformKey: its `signature` and, when present,
// `installPackageSignature`. An entry that is missing is no error here (the check decides what that means).
// An empty or unreadable built-in key refuses every signature.
Status check_manifest_signatures(const UpdateManifest& manifest, std::string_view public_key_base64);

}  // namespace varnex::desktop::services::auto_updater
