/*
 * Picks the installation package by file name from a folder, then decides from its bytes and its
 * detached signature whether it may be used. A search ends in one of three states, nothing there,
 * a package, or an error, and the callers depend on the difference: nothing lets the search go on,
 * while an error usually ends it. The signature check likewise separates a missing signature from
 * a bad one, and a separate rule turns that result into a refusal or a pass. No state is kept
 * between calls.
 */
#include "installer/src/steps/master_integrity.h"

#include "common/fs/atomic_file.h"
#include "common/minisign/minisign.h"
#include "common/process/cli.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "common/text/version.h"
#include "common/winapi/paths.h"
#include "installer/src/base/data_folder.h"
#include "installer/src/setup/progress.h"
#include "installer/src/setup/step_rules.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <unistd.h>

// Build settings, for this file alone.
#ifndef VARNEX_MASTER_PUBKEY
#define VARNEX_MASTER_PUBKEY ""
#endif
#ifndef VARNEX_MASTER_SIGNATURE_REQUIRED
// A build that sets nothing requires signatures. The development search is switched by the
// opposite of this value, so such a build also looks for packages beside the installer alone.
#define VARNEX_MASTER_SIGNATURE_REQUIRED 1
#endif

namespace varnex::installer {
namespace fsys = std::filesystem;
namespace {

// Paths in texts the window shows are in Windows form.
// Reads a whole file of at most `limit` bytes.
Result<std::string> read_bounded(const fsys::path& p, std::uint64_t limit) {
  // The size is tested before reading, so an oversized file is not loaded, and again afterwards,
  // because the file can grow between the two steps.
  std::error_code ec;
  const auto size = fsys::file_size(p, ec);
  if (ec) return err(ec.message());
  if (size > limit) return err(fmt::format("larger than {} bytes", limit));
  std::string out;
  std::string why;
  if (!fs::read_file(p, out, &why)) return err(why);
  if (out.size() > limit) return err(fmt::format("larger than {} bytes", limit));
  return out;
}

}  // namespace

bool master_signature_required() { return VARNEX_MASTER_SIGNATURE_REQUIRED != 0; }
std::string_view built_in_master_key() { return VARNEX_MASTER_PUBKEY; }

// A cheap plausibility test, not a parse of the executable: a regular file of at least 65536 bytes
// whose first two bytes are "MZ". A folder with the right name, a file of 65535 bytes and an
// unreadable file all give false.
bool is_valid_pe_payload(const fsys::path& path) {
  std::error_code ec;
  if (!fsys::is_regular_file(path, ec)) return false;
  const auto size = fsys::file_size(path, ec);
  if (ec || size < kMinPackageBytes) return false;
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {};
  if (!in.read(magic, 2)) return false;
  return magic[0] == 'M' && magic[1] == 'Z';
}

MasterSearch find_master_in_dir(const fsys::path& folder, std::string_view target_version) {
  std::error_code ec;
  fsys::directory_iterator it(folder, ec);
  if (ec) {
    // A folder that does not exist counts as empty, so a caller can try a list of possible
    // folders. Any other failure to open it is reported.
    if (ec == std::errc::no_such_file_or_directory) return std::monostate{};
    return MasterSearchError{inspect_error(windows_form(folder), process::os_error_text(ec.value()))};
  }
  std::vector<std::string> names;
  std::vector<fsys::path> paths;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A name that is not UTF-8 is taken with its bad parts replaced; it then matches nothing.
    names.push_back(text::is_valid_utf8(name) ? name : text::decode_utf8_lossy(name));
    paths.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and the loop simply stops. Without
  // this test a listing cut short would pass for a complete one.
  if (ec) return MasterSearchError{inspect_error(windows_form(folder), process::os_error_text(ec.value()))};
  const MasterChoice choice = select_master_installer(names, target_version);
  if (const auto* failure = std::get_if<MasterChoiceFailure>(&choice)) return MasterSearchError{failure->message};
  const auto* chosen = std::get_if<std::string>(&choice);
  if (chosen == nullptr) return std::monostate{};
  fsys::path path;
  // The choice is made on names as text; the index leads back to the path as the file system
  // spelled it, which is why both vectors are filled in step.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *chosen) {
      path = paths[i];
      break;
    }
  if (!is_valid_pe_payload(path))
    return MasterSearchError{"target master installer is not a valid PE payload: " + windows_form(path)};
  return MasterFound{path};
}

MasterSearch find_master_in_dev_roots(const fsys::path& installer_dir, std::string_view target_version) {
  // Only the installer's own folder chain: the working folder is whoever started us, and its packages are not
  // ours to run.
  std::vector<fsys::path> roots;
  for (fsys::path p = installer_dir; !p.empty(); p = p.parent_path()) {
    roots.push_back(p);
    // The parent of "/" is "/" itself, so without this break the loop would not end for an
    // absolute path.
    if (p == p.parent_path()) break;
  }
  const fsys::path below[] = {fsys::path("dist") / "perMachine", fsys::path("dist"),
                              fsys::path(std::string(kAppShellProjectDir)) / "target" / "release" / "bundle" / "nsis",
                              fsys::path("target") / "release" / "bundle" / "nsis"};
  std::vector<std::string> kept;
  for (const auto& root : roots) {
    for (const auto& sub : below) {
      MasterSearch r = find_master_in_dir(root / sub, target_version);
      if (std::holds_alternative<MasterFound>(r)) return r;
      if (const auto* e = std::get_if<MasterSearchError>(&r)) {
        // A wrong version in one folder does not rule out the right one further up, so that error
        // is put aside; any other error ends the search. The test is on the message text, so the
        // wording used for a mismatch has to keep these words.
        if (e->message.find("version mismatch") == std::string::npos) return r;
        kept.push_back(e->message);
      }
    }
  }
  if (kept.empty()) return std::monostate{};
  return MasterSearchError{fmt::format("{}", fmt::join(kept, "; "))};
}

MasterSearchPlaces default_master_search_places() {
  MasterSearchPlaces places;
  std::error_code ec;
  const auto exe = fsys::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read the folder stays empty, and the search then reports the package
  // as not found.
  if (!ec) places.installer_dir = exe.parent_path();
  places.dev_search = !master_signature_required();
  return places;
}

Result<fsys::path> locate_master_installer(const MasterSearchPlaces& places) {
  if (!places.installer_dir.empty()) {
    MasterSearch beside = find_master_in_dir(places.installer_dir, kTargetVersion);
    if (auto* f = std::get_if<MasterFound>(&beside)) return f->path;
    // An error beside the installer is final: a wrong version there is reported even if a
    // development folder holds the right one.
    if (auto* e = std::get_if<MasterSearchError>(&beside)) return err(e->message);
    if (places.dev_search) {
      MasterSearch dev = find_master_in_dev_roots(places.installer_dir, kTargetVersion);
      if (auto* f = std::get_if<MasterFound>(&dev)) return f->path;
      if (auto* e = std::get_if<MasterSearchError>(&dev)) return err(e->message);
    }
  }
  return err(master_not_found_error());
}

std::string_view signature_check_name(SignatureCheck c) {
  switch (c) {
    case SignatureCheck::Verified: return "Verified";
    case SignatureCheck::Missing: return "Missing";
    case SignatureCheck::Failed: break;
  }
  return "Failed";
}

std::string normalize_minisign_text(std::string_view text) {
  const std::string_view trimmed = text::trim_ascii_space(text);
  // Keys and signatures may come as plain minisign text or with that whole text wrapped once more
  // in base64. Text that does not decode is handed back as it came, with its outer spaces.
  auto decoded = minisign::decode_base64(trimmed);
  if (decoded && text::is_valid_utf8(*decoded)) return std::move(*decoded);
  return std::string(text);
}

std::vector<std::string> trusted_master_keys(std::string_view built_in) {
  std::vector<std::string> keys;
  const std::string key = normalize_minisign_text(built_in);
  if (!text::trim_ascii_space(key).empty()) keys.push_back(key);
  return keys;
}

SignatureCheck verify_master_signature(const fsys::path& package, std::string_view target_version,
                                       const std::vector<std::string>& keys, std::string* why) {
  const auto fail = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return SignatureCheck::Failed;
  };
  fsys::path sig_path = package;
  sig_path += ".sig";
  std::error_code ec;
  (void)fsys::status(sig_path, ec);
  // Missing is decided by looking up the path alone. A signature file that is found but is too
  // large, unreadable or not UTF-8 counts as Failed, and is therefore refused even where
  // signatures are optional.
  if (ec) return SignatureCheck::Missing;

  auto bytes = read_bounded(package, kMaxPackageBytes);
  if (!bytes) return fail("package unreadable: " + bytes.error());
  auto sig_text = read_bounded(sig_path, kMaxSignatureFileBytes);
  if (!sig_text) return fail("signature unreadable: " + sig_text.error());
  if (!text::is_valid_utf8(*sig_text)) return fail("signature is not UTF-8 text");
  const std::string normalized = normalize_minisign_text(*sig_text);

  // Holds the reason from the key tried last; with an empty key list this text is what the caller
  // gets.
  std::string last = "no trusted key";
  for (const std::string& key_text : keys) {
    auto key = minisign::parse_public_key(key_text);
    if (!key) {
      last = "key: " + key.error();
      continue;
    }
    auto sig = minisign::parse_signature(normalized);
    if (!sig) {
      last = "signature: " + sig.error();
      continue;
    }
    auto verifier = minisign::StreamVerifier::start(*key, *sig, minisign::LegacySignatures::Accepted);
    if (!verifier) {
      last = verifier.error();
      continue;
    }
    verifier->update(*bytes);
    auto comment = verifier->finish();
    if (!comment) {
      last = comment.error();
      continue;
    }
    // The name of a file is not signed; the version in the trusted comment is.
    const auto versions = text::signed_versions(*comment);
    // Exactly one version must be named. A comment naming both 3.0.16 and 3.0.17 is refused, as is
    // a package signed as 3.0.16 and renamed to 3.0.17.
    if (versions.size() != 1 || versions.front() != target_version) {
      last = fmt::format("the signed trusted comment does not name version:{}", target_version);
      continue;
    }
    return SignatureCheck::Verified;
  }
  return fail(last);
}

std::optional<std::string> integrity_rejection(SignatureCheck check, bool signature_required) {
  switch (check) {
    case SignatureCheck::Verified: return std::nullopt;
    case SignatureCheck::Missing:
      if (signature_required) return "master installer signature is required in release builds";
      return std::nullopt;
    // A failed check leaves the switch for the refusal below without looking at
    // `signature_required`; that flag matters for a missing signature alone.
    case SignatureCheck::Failed: break;
  }
  return "master installer signature verification failed";
}

Result<SignatureCheck> check_master_integrity(const fsys::path& package, bool signature_required,
                                              const std::vector<std::string>& keys) {
  // No `why` is passed, so the detailed reason is dropped here; a caller that wants to log it
  // calls the verification directly.
  const SignatureCheck check = verify_master_signature(package, kTargetVersion, keys);
  if (auto rejection = integrity_rejection(check, signature_required))
    return err(integrity_error(windows_form(package), *rejection));
  return check;
}

}  // namespace varnex::installer
