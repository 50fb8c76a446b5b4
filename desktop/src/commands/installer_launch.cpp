/*
 * Takes a downloaded Windows package from a path to a running installer, and offers this and the
 * two stage 1 launches as commands. The open_installer row builds an InstallerOpening from the
 * program's own key, version, private folder and starter, and open_installer does the work with
 * nothing else from the program's state. A package passes through path and extension checks, a
 * copy into a fresh folder, signature verification of that copy and a version comparison before it
 * is started. Only after a successful start does the row schedule the closing of the calling
 * window.
 */
#include "desktop/src/commands/installer_launch.h"

#include "common/app_folders/paths.h"
#include "common/fs/checked_copy.h"
#include "common/fs/fd.h"
#include "common/fs/private_dir.h"
#include "common/log/log.h"
#include "common/minisign/minisign.h"
#include "common/process/cli.h"
#include "common/tasks/tasks.h"
#include "common/text/version.h"
#include "common/winapi/paths.h"
#include "desktop/src/commands/verify_signature.h"
#include "desktop/src/services/auto_updater/manifest.h"
#include "desktop/src/services/auto_updater/update_key.h"
#include "desktop/src/services/auto_updater/elevated_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
namespace fsys = std::filesystem;

using ::varnex::process::os_error_text;

// Copies the regular file `from` (no link followed at its last component) to the new file `to`, created
// exclusively with owner-only rights, and returns the trusted comment of `signature` verified over the bytes read
// back from the copy: what is started later is exactly what was verified.
Result<std::string> copy_and_verify(const fsys::path& from, const fsys::path& to, const minisign::PublicKey& key,
                                    const minisign::Signature& signature) {
  auto in = fs::open_copy_source(from, false);
  // Tested before the general case so that a folder or device gets this fixed text instead of the
  // text of a system error code.
  if (!in && in.error().step == fs::FileStep::NotRegular) return err("Failed to copy installer: not a regular file");
  if (!in) return err(fmt::format("Failed to copy installer: {}", os_error_text(in.error().code)));
  if (auto copied = fs::copy_to_new_file(in->get(), AT_FDCWD, to.string(), {0700u}); !copied)
    return err(fmt::format("Failed to copy installer: {}", os_error_text(copied.error().code)));
  // O_NOFOLLOW makes the open fail if the last component has become a symbolic link. The
  // descriptor is then moved into the verification, which reads through it and not through the
  // path.
  fs::UniqueFd copy(::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (copy.get() < 0) return err(fmt::format("Failed to copy installer: {}", os_error_text(errno)));
  return verify_signature_streaming(std::move(copy), key, signature);
}

std::string lower_ascii(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7F can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The task the command leaves behind: a second later the calling window closes the normal way.
void close_after_installer_launch(std::shared_ptr<WindowCloser> closer, std::string label) {
  // The closer and label are captured by value, since the task runs on after the command has
  // returned and its locals are gone.
  tasks::spawn("installer-close", [closer, label](std::stop_token stop) {
    // A stop during the wait ends the task without asking the window to close.
    if (!tasks::sleep_for(stop, std::chrono::seconds(1))) return;
    VLOG_INFO(kOpenInstallerLogTarget, "Closing window after installer launch");
    // Both levels can be empty: no closer registered, or one whose function was never set, and
    // calling an empty std::function throws.
    if (!closer || !closer->close) {
      VLOG_ERROR(kOpenInstallerLogTarget, "Failed to close window: {}", "no window framework");
      return;
    }
    closer->close(label, [](const std::string& why) {
      VLOG_ERROR(kOpenInstallerLogTarget, "Failed to close window: {}", why);
    });
  });
}

}  // namespace

std::string signed_version(std::string_view trusted_comment) {
  // If the comment names several versions, the first one counts. An empty result is not an error
  // here; open_installer turns it into a refusal.
  const auto versions = text::signed_versions(trusted_comment);
  return versions.empty() ? std::string() : std::string(versions.front());
}

Result<fsys::path> open_installer(const std::string& file_path, const std::string& signature,
                                  const InstallerOpening& opening) {
  // Step by step as the page's forced reinstall expects; each failure is the command's error text.
  const auto host = winapi::to_host_path(file_path);
  std::error_code ec;
  // With `ec` given, exists() returns false on an error instead of throwing, so a path that cannot
  // be examined is also reported as not found.
  if (!host || !fsys::exists(*host, ec)) {
    VLOG_WARN(kOpenInstallerLogTarget, "[open_installer] Installer file not found: {}", file_path);
    return err(fmt::format("Installer file not found: {}", file_path));
  }
  // Links are resolved before the extension is read, so a link "setup.exe" that leads to
  // "data.txt" is judged as "txt" and refused.
  const fsys::path canonical = fsys::canonical(*host, ec);
  if (ec) return err(fmt::format("Failed to resolve path: {}", ec.message()));
  std::string extension = canonical.extension().string();
  // extension() includes the dot: ".MSI" becomes "MSI", then "msi". The guard is needed because
  // substr(1) on an empty string throws.
  if (!extension.empty()) extension = lower_ascii(extension.substr(1));
  if (!text::is_valid_utf8(extension)) extension.clear();
  VLOG_INFO(kOpenInstallerLogTarget, "[open_installer] Opening installer: {} (extension: {})", canonical.string(),
            extension);
  if (extension != "exe" && extension != "msi")
    return err(fmt::format("Unsupported installer format on Windows: .{}", extension));

  // Key and signature are decoded before anything is written, so the returns up to here leave
  // nothing to clean up.
  auto key = minisign::decode_public_key_base64(opening.public_key_base64);
  if (!key) return err(key.error());
  auto sig = minisign::decode_signature_base64(signature);
  if (!sig) return err(sig.error());

  // The page checked the file where anyone may write (the shared TEMP folder); what is started is a copy in a
  // fresh folder only this program writes, verified on the bytes it holds.
  if (auto made = varnex::fs::make_private_dir(opening.private_root); !made)
    return err(fmt::format("Failed to copy installer: {}", made.error()));
  // mkdtemp replaces the six X's in place, hence the writable string, and creates the folder with
  // owner-only rights.
  std::string pattern = (opening.private_root / "installer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return err(fmt::format("Failed to copy installer: {}", os_error_text(errno)));
  const fsys::path folder = pattern;
  const fsys::path copy = folder / canonical.filename();
  // Every failure after the folder exists must call this before returning. The error code overload
  // keeps a failed removal from throwing and hiding the real reason.
  auto discard = [&folder] {
    std::error_code ignored;
    fsys::remove_all(folder, ignored);
  };

  auto comment = copy_and_verify(canonical, copy, *key, *sig);
  if (!comment) {
    discard();
    VLOG_WARN(kOpenInstallerLogTarget, "[open_installer] refused {}: {}", canonical.string(), comment.error());
    return err(comment.error());
  }
  // No downgrade: the signed package must be newer than the program that starts it.
  const std::string version = signed_version(*comment);
  // An equal version is refused too: with 2.4.0 running, 2.4.0 and 2.3.9 fail and 2.4.1 passes.
  // Text that is not an exact version is refused before the comparison and reported with the "not
  // newer" wording.
  if (version.empty() || !::varnex::text::read_exact_version(version) ||
      !services::auto_updater::version_less(opening.running_version, version)) {
    discard();
    const std::string why =
        version.empty()
            ? std::string("Installer signature names no version")
            : fmt::format("Installer version {} is not newer than the running version {}", version,
                          opening.running_version);
    VLOG_WARN(kOpenInstallerLogTarget, "[open_installer] refused {}: {}", canonical.string(), why);
    return err(why);
  }
  if (auto started = opening.start(copy.string()); !started) {
    discard();
    VLOG_WARN(kOpenInstallerLogTarget, "[open_installer] launch failed for {}: {}", copy.string(), started.error());
    return err(started.error());
  }
  VLOG_INFO(kOpenInstallerLogTarget, "Successfully launched installer with elevation");
  // On success the folder stays, because the installer was started from the copy inside it.
  return copy;
}

std::vector<CommandRow> installer_launch_rows() {
  std::vector<CommandRow> rows;
  const std::string module(kInstallerLaunchLogTarget);
  rows.push_back(command({"launch_stage1_bootstrapper", Form::Sync, module, Entry::Neither}, args(), logs(),
                         []() -> Result<nlohmann::ordered_json> {
                           // The launch result is serialised and parsed again into ordered_json,
                           // which keeps the keys in the order to_json wrote them.
                           return nlohmann::ordered_json::parse(to_json(services::auto_updater::launch_stage1({"--stage1"})));
                         }));
  rows.push_back(command({"launch_stage1_repair", Form::Sync, module, Entry::Neither}, args(), logs(),
                         []() -> Result<nlohmann::ordered_json> {
                           return nlohmann::ordered_json::parse(to_json(services::auto_updater::launch_stage1({"--stage1", "--repair"})));
                         }));
  rows.push_back(command(
      {"open_installer", Form::Async, std::string(kOpenInstallerLogTarget)},
      args(arg::path("filePath"), arg::text("signature"), arg::window(), arg::app()),
      logs(show<0>("file_path")),
      [](std::string file_path, std::string signature, CallingWindow window, AppHandle app) -> Status {
        InstallerOpening opening{std::string(services::auto_updater::updater_public_key()), VARNEX_APP_VERSION,
                                 app_folders::host_path(app_folders::path_join(app_folders::app_data_dir(), "Installers")),
                                 services::auto_updater::run_installer_elevated};
        auto opened = open_installer(file_path, signature, opening);
        // A failed opening returns here, so the window stays open and the page can show the error.
        if (!opened) return err(opened.error());
        close_after_installer_launch(app.state().try_get<WindowCloser>(), window.label);
        return {};
      }));
  return rows;
}

}  // namespace varnex::desktop::commands
