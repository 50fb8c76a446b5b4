/*
 * Reads the update manifest, picks the way an offered version is installed and checks which
 * version the package signatures were made for. read_update_manifest goes from size limit to
 * strict JSON, to the record readers, to the version's form, and stops at the first problem.
 * update_mode_for compares version triples, and check_manifest_signatures passes this platform's
 * signatures to check_signed_version. The record readers are built on first use and then shared;
 * they hold no manifest data.
 */
#include "desktop/src/services/auto_updater/manifest.h"

#include "common/json/strict_json.h"
#include "common/log/log.h"

#include <fmt/format.h>

#include <vector>

namespace varnex::desktop::services::auto_updater {
namespace {

const json::RecordReader<PlatformEntry>& platform_entry_reader() {
  static const auto r = json::record_object_only<PlatformEntry>(
      "PlatformEntry", json::required("url", &PlatformEntry::url),
      json::required("signature", &PlatformEntry::signature),
      json::optional("installPackageUrl", &PlatformEntry::install_package_url),
      json::optional("installPackageSignature", &PlatformEntry::install_package_signature));
  return r;
}

// The platforms object: every entry is read, so a malformed entry under any key fails the whole manifest.
Result<std::map<std::string, PlatformEntry>> read_platforms(const json::Json& value) {
  if (!value.is_object()) return err(json::invalid_type(value, "a map"));
  std::map<std::string, PlatformEntry> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The first bad entry in iteration order gives the error, and nothing read before it is
    // returned.
    auto entry = platform_entry_reader().read(it.value());
    if (!entry) return err(entry.error());
    out[it.key()] = std::move(entry).value();
  }
  return out;
}

// A manifest without `platforms` reads as one with an empty map, whereas a missing `version` or
// `pubDate` fails.
const json::RecordReader<UpdateManifest>& manifest_reader() {
  static const auto r = json::record_object_only<UpdateManifest>(
      "UpdateManifest", json::required("version", &UpdateManifest::version),
      json::optional("minVersion", &UpdateManifest::min_version), json::optional("notes", &UpdateManifest::notes),
      json::required("pubDate", &UpdateManifest::pub_date),
      json::defaulted("platforms", &UpdateManifest::platforms,
                      json::ReadFn<std::map<std::string, PlatformEntry>>(read_platforms)));
  return r;
}

}  // namespace

Result<UpdateManifest> read_update_manifest(std::string_view body) {
  // Checked before parsing, so an oversized body costs no parse. A body of exactly the limit is
  // still read.
  if (body.size() > kMaxManifestBytes)
    return err(fmt::format("the update manifest is {} bytes long, over the limit of {} bytes", body.size(),
                           kMaxManifestBytes));
  // Names the object in which a repeated key is let through; elsewhere a repeat is an error.
  auto parsed = json::parse_strict(body, json::ParseOptions{{"platforms"}});
  if (!parsed) return err(parsed.error());
  auto manifest = manifest_reader().read(*parsed);
  if (!manifest) return err(manifest.error());
  // The record reader takes any string as the version, so the form has to be checked here, before
  // the text reaches parse_version.
  if (!::varnex::text::read_exact_version(manifest->version))
    return err(fmt::format("the update manifest's version \"{}\" is not of the form X.Y.Z", manifest->version));
  return manifest;
}

std::string update_mode_text(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::SilentPatch: return "silent-patch";
    case UpdateMode::SilentPrompt: return "silent-prompt";
    case UpdateMode::Prompt: return "prompt";
    case UpdateMode::ForceReinstall: return "force-reinstall";
  }
  // Reached only by a value outside the four enumerators.
  return "prompt";
}

// The highest part that grows decides. From 2.4.7, 3.0.0 forces a reinstall whatever the minimum;
// 2.5.0 is a silent prompt, or a blocking one when the minimum is 2.5.0; 2.4.8 is a silent patch.
UpdateDecision update_mode_for(std::string_view current, const UpdateManifest& manifest) {
  const VersionTriple cur = parse_version(current);
  const VersionTriple next = parse_version(manifest.version);
  const bool below_min = manifest.min_version && cur < parse_version(*manifest.min_version);
  if (next.major > cur.major) return {UpdateMode::ForceReinstall, true};
  if (next.major == cur.major && next.minor > cur.minor) {
    return below_min ? UpdateDecision{UpdateMode::Prompt, true} : UpdateDecision{UpdateMode::SilentPrompt, false};
  }
  // What is left is taken as a patch step; that rests on the caller offering only higher versions.
  if (!below_min) return {UpdateMode::SilentPatch, false};
  // `below_min` is true here, which implies that `min_version` is set and may be dereferenced.
  VLOG_ERROR(kLogTarget,
             "[auto-updater] Misconfigured manifest: current {} is below minVersion Some(\"{}\") but {} is only a "
             "PATCH bump. Treating as a blocking minor-below-minVersion prompt.",
             current, *manifest.min_version, manifest.version);
  return {UpdateMode::Prompt, true};
}

// The comment is verified before its version token is looked at, since its text means nothing
// until the key vouches for it. The package's bytes are not examined here.
Status check_signed_version(const minisign::PublicKey& key, std::string_view signature, std::string_view version) {
  auto sig = minisign::decode_signature_base64(signature);
  if (!sig) return err(sig.error());
  auto comment = minisign::verify_trusted_comment(key, *sig);
  if (!comment) return err("the signature's trusted comment does not verify: " + comment.error());
  return ::varnex::text::require_signed_version(*comment, version);
}

Status check_manifest_signatures(const UpdateManifest& manifest, std::string_view public_key_base64) {
  auto entry = manifest.platforms.find(std::string(kPlatformKey));
  if (entry == manifest.platforms.end()) return {};
  // Decoded only once an entry is found, so a manifest without one passes even with an empty key.
  auto key = minisign::decode_public_key_base64(public_key_base64);
  if (!key) return err("the update manifest cannot be trusted: " + key.error());
  if (auto s = check_signed_version(*key, entry->second.signature, manifest.version); !s)
    return err("the update manifest's signature does not hold: " + s.error());
  // An absent package signature is skipped; a present one must name the same version as the main
  // signature.
  if (const auto& package = entry->second.install_package_signature) {
    if (auto s = check_signed_version(*key, *package, manifest.version); !s)
      return err("the update manifest's installPackageSignature does not hold: " + s.error());
  }
  return {};
}

}  // namespace varnex::desktop::services::auto_updater
