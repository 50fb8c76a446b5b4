#include "desktop/src/services/auto_updater/manifest.h"

#include "common/json/strict_json.h"
#include "common/log/log.h"

#include <fmt/format.h>

#include <charconv>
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
    auto entry = platform_entry_reader().read(it.value());
    if (!entry) return err(entry.error());
    out[it.key()] = std::move(entry).value();
  }
  return out;
}

const json::RecordReader<UpdateManifest>& manifest_reader() {
  static const auto r = json::record_object_only<UpdateManifest>(
      "UpdateManifest", json::required("version", &UpdateManifest::version),
      json::optional("minVersion", &UpdateManifest::min_version), json::optional("notes", &UpdateManifest::notes),
      json::required("pubDate", &UpdateManifest::pub_date),
      json::defaulted("platforms", &UpdateManifest::platforms,
                      json::ReadFn<std::map<std::string, PlatformEntry>>(read_platforms)));
  return r;
}

// One piece of a version text as a number: digits with at most one leading "+", fitting 32 bits.
std::optional<std::uint32_t> version_number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::vector<std::uint32_t> version_numbers(std::string_view text) {
  text = text.substr(0, text.find('-'));
  std::vector<std::uint32_t> numbers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (auto n = version_number(text.substr(start, dot == std::string_view::npos ? dot : dot - start)))
      numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

}  // namespace

Result<UpdateManifest> read_update_manifest(std::string_view body) {
  if (body.size() > kMaxManifestBytes)
    return err(fmt::format("the update manifest is {} bytes long, over the limit of {} bytes", body.size(),
                           kMaxManifestBytes));
  auto parsed = json::parse_strict(body, json::ParseOptions{{"platforms"}});
  if (!parsed) return err(parsed.error());
  auto manifest = manifest_reader().read(*parsed);
  if (!manifest) return err(manifest.error());
  if (!version_has_number(manifest->version))
    return err(fmt::format("the update manifest's version \"{}\" holds no version number", manifest->version));
  return manifest;
}

VersionTriple parse_version(std::string_view text) {
  const auto n = version_numbers(text);
  VersionTriple v;
  if (n.size() > 0) v.major = n[0];
  if (n.size() > 1) v.minor = n[1];
  if (n.size() > 2) v.patch = n[2];
  return v;
}

bool version_has_number(std::string_view text) { return !version_numbers(text).empty(); }

bool version_less(std::string_view a, std::string_view b) { return parse_version(a) < parse_version(b); }

std::string update_mode_text(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::SilentPatch: return "silent-patch";
    case UpdateMode::SilentPrompt: return "silent-prompt";
    case UpdateMode::Prompt: return "prompt";
    case UpdateMode::ForceReinstall: return "force-reinstall";
  }
  return "prompt";
}

UpdateDecision update_mode_for(std::string_view current, const UpdateManifest& manifest) {
  const VersionTriple cur = parse_version(current);
  const VersionTriple next = parse_version(manifest.version);
  const bool below_min = manifest.min_version && cur < parse_version(*manifest.min_version);
  if (next.major > cur.major) return {UpdateMode::ForceReinstall, true};
  if (next.major == cur.major && next.minor > cur.minor) {
    return below_min ? UpdateDecision{UpdateMode::Prompt, true} : UpdateDecision{UpdateMode::SilentPrompt, false};
  }
  if (!below_min) return {UpdateMode::SilentPatch, false};
  VLOG_ERROR(kLogTarget,
             "[auto-updater] Misconfigured manifest: current {} is below minVersion Some(\"{}\") but {} is only a "
             "PATCH bump. Treating as a blocking minor-below-minVersion prompt.",
             current, *manifest.min_version, manifest.version);
  return {UpdateMode::Prompt, true};
}

Status check_signed_version(const minisign::PublicKey& key, std::string_view signature, std::string_view version) {
  auto sig = minisign::decode_signature_base64(signature);
  if (!sig) return err(sig.error());
  auto comment = minisign::verify_trusted_comment(key, *sig);
  if (!comment) return err("the signature's trusted comment does not verify: " + comment.error());
  std::vector<std::string_view> versions;
  std::string_view rest = *comment;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t");
    const std::string_view token = rest.substr(0, end);
    if (token.substr(0, 8) == "version:") versions.push_back(token.substr(8));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (versions.empty())
    return err(fmt::format("the signature names no version (its trusted comment has no version:{} token)", version));
  if (versions.size() > 1) return err("the signature's trusted comment names more than one version");
  if (versions.front() != version)
    return err(fmt::format("the signature is for version {} but the manifest offers {}", versions.front(), version));
  return {};
}

Status check_manifest_signatures(const UpdateManifest& manifest, std::string_view public_key_base64) {
  auto entry = manifest.platforms.find(std::string(kPlatformKey));
  if (entry == manifest.platforms.end()) return {};
  auto key = minisign::decode_public_key_base64(public_key_base64);
  if (!key) return err("the update manifest cannot be trusted: " + key.error());
  if (auto s = check_signed_version(*key, entry->second.signature, manifest.version); !s)
    return err("the update manifest's signature does not hold: " + s.error());
  if (const auto& package = entry->second.install_package_signature) {
    if (auto s = check_signed_version(*key, *package, manifest.version); !s)
      return err("the update manifest's installPackageSignature does not hold: " + s.error());
  }
  return {};
}

}  // namespace varnex::desktop::services::auto_updater
