/*
 * Finds what an earlier desktop version left on the machine and removes it, in scans that return
 * lists and removals that act on those lists. A folder scan returns the starting folder and the
 * names below it separately, and the matching removal walks those names again, so a change in
 * between is noticed. Both go through reach_beneath, which hands back an open descriptor of the
 * parent folder for deletions to work from. Distribution registrations are found in the registry,
 * unregistered through WSL where the current account owns one, and then deleted as keys. Nothing
 * is cached between calls.
 */
#include "installer/src/steps/legacy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/fs/contained.h"
#include "common/fs/walk.h"
#include "common/process/cli.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "common/text/strings.h"
#include "common/text/unicode.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "common/winapi/registry.h"
#include "common/wsl/wsl_commands.h"
#include "installer/src/base/path_text.h"
#include "installer/src/base/probes.h"
#include "installer/src/setup/step_rules.h"

namespace varnex::installer {
namespace stdfs = std::filesystem;

namespace {

// Drops the mapping error: callers here need only know that a path has no host form, and they
// treat such a path as nothing to work on.
std::optional<stdfs::path> host(std::string_view windows_path) {
  auto mapped = winapi::to_host_path(windows_path);
  if (!mapped) return std::nullopt;
  return *mapped;
}

// A folder named by an environment variable: set, not empty, valid text and an absolute path; else nothing.
std::optional<std::string> env_folder(std::string_view name) {
  auto value = winapi::windows_env(name);
  if (!value || !text::is_valid_utf8(*value) || !host(*value)) return std::nullopt;
  return value;
}

std::string join_below(std::string_view base, const std::vector<std::string>& below) {
  std::string path(base);
  for (const auto& name : below) path = winapi::join_windows_path(path, name);
  return path;
}

// Splits at either separator and drops empty parts, so doubled or trailing separators make no
// difference: both "C:\Apps\\Tool\" and "C:/Apps/Tool" give {"C:", "Apps", "Tool"}.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::string current;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next name is
      // collected.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// How far a walk from a trusted folder got without following a link.
struct Beneath {
  enum class Reach { Missing, ThroughLink, Found } reach = Reach::Missing;
  unsigned kind = 0;      // the last name's own type (S_IFDIR, S_IFREG, S_IFLNK, ...) when Found
  fs::UniqueFd parent;    // the folder holding the last name when Found
};

// Walks from base through the names in below, holding one folder open at a time and looking up
// each name relative to it. For {"AppData", "Local", "X"} it opens AppData and Local but only asks
// for the type of X, and returns Local as parent. Links in base itself are followed; the rule
// against links starts with the first name below it. An empty list gives Missing.
Beneath reach_beneath(const stdfs::path& base, const std::vector<std::string>& below) {
  Beneath out;
  fs::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || below.empty()) return out;
  for (std::size_t i = 0; i < below.size(); ++i) {
    const unsigned kind = fs::own_kind_at(dir.get(), below[i]);
    if (kind == 0) return out;
    // The last name is reported whatever its type and is not opened. A link in that position is
    // therefore Found with kind S_IFLNK, not ThroughLink, and callers have to test for both.
    if (i + 1 == below.size()) {
      out.reach = Beneath::Reach::Found;
      out.kind = kind;
      out.parent = std::move(dir);
      return out;
    }
    if (kind == S_IFLNK) {
      out.reach = Beneath::Reach::ThroughLink;
      return out;
    }
    if (kind != S_IFDIR) return out;
    // The name can be replaced between the type check and this call. O_NOFOLLOW makes the open
    // fail on a link put there meanwhile, and the errno test below reports that as ThroughLink
    // instead of Missing.
    fs::UniqueFd next(::openat(dir.get(), below[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ELOOP || errno == ENOTDIR) out.reach = Beneath::Reach::ThroughLink;
      return out;
    }
    dir = std::move(next);
  }
  return out;
}

// The folder at base\below when it is one: reached directly, or (flagged) through a link.
std::optional<LegacyFolder> existing_folder(const std::string& base, std::vector<std::string> below) {
  auto base_host = host(base);
  if (!base_host) return std::nullopt;
  // Members in braces are initialised from left to right, so join_below reads the names before
  // they are moved into the struct. Reordering the members of LegacyFolder would break this.
  LegacyFolder folder{join_below(base, below), base, std::move(below), false};
  Beneath b = reach_beneath(*base_host, folder.below);
  if (b.reach == Beneath::Reach::Found && b.kind == S_IFDIR) return folder;
  // A link can show up in the middle of the walk or as the last name. Either way the folder is
  // listed only if windows_folder_exists confirms the full path, so a link that leads to no folder
  // is not reported.
  const bool linked = b.reach == Beneath::Reach::ThroughLink || (b.reach == Beneath::Reach::Found && b.kind == S_IFLNK);
  if (!linked || !windows_folder_exists(folder.path)) return std::nullopt;
  folder.through_link = true;
  return folder;
}

std::string os_error(int errnum) { return process::os_error_text(errnum); }

// Folds ASCII letters only. The length test comes first, so a text shorter than the prefix is a
// plain mismatch.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         text::to_lower_ascii(text.substr(0, prefix.size())) == text::to_lower_ascii(prefix);
}

}  // namespace

// ---- Scans ------------------------------------------------------------------------------------------------------

std::vector<std::string> user_profile_dirs() {
  std::vector<std::string> out;
  for (const auto& name : enum_reg_subkeys(RegHive::LocalMachine, kProfileListKey, false)) {
    const std::string key = std::string(kProfileListKey) + "\\" + name;
    auto path = read_reg_string(RegHive::LocalMachine, key, "ProfileImagePath", false);
    if (!path) continue;
    // The lower-case copy serves only the comparison with the service profile names; the list gets
    // the path as the registry spells it.
    const std::string lower = text::unicode_lower(*path);
    if (lower.find("\\systemprofile") != std::string::npos || lower.find("\\localservice") != std::string::npos ||
        lower.find("\\networkservice") != std::string::npos) {
      continue;
    }
    if (windows_folder_exists(*path)) out.push_back(*path);
  }
  return out;
}

std::vector<LegacyFolder> legacy_program_dirs() {
  std::vector<LegacyFolder> out;
  const std::vector<std::string> installed = components(installed_app_path());
  for (std::string_view variable : {"ProgramFiles", "ProgramFiles(x86)"}) {
    auto base = env_folder(variable);
    if (!base) continue;
    auto folder = existing_folder(*base, {std::string(kLegacyInstallFolderName)});
    // Compared part by part, so a trailing or doubled separator in the recorded path cannot make
    // the current installation look like an old one and put it on the removal list.
    if (folder && components(folder->path) != installed) out.push_back(std::move(*folder));
  }
  return out;
}

std::vector<LegacyFolder> legacy_appdata_dirs() {
  std::vector<LegacyFolder> out;
  for (const auto& profile : user_profile_dirs()) {
    for (const char* area : {"Local", "Roaming"}) {
      for (std::string_view name : kLegacyDataFolderNames) {
        // The profile is the base and the rest are names below it, so a link at AppData, at Local
        // or Roaming, or at the data folder itself is detected.
        if (auto folder = existing_folder(profile, {"AppData", area, std::string(name)})) {
          out.push_back(std::move(*folder));
        }
      }
    }
  }
  return out;
}

// The markers are lower case with backslashes and rely on normalize_path for that form. "\varnex
// desktop\" ends in a separator, so the path must go on below that folder. The two "com." markers
// have no such ending and also match longer names, such as "\com.varnex.desktop.installer". The
// current data folder is ruled out first and wins over every marker.
bool is_legacy_distro_base_path(std::string_view base_path) {
  const std::string p = normalize_path(base_path);
  if (p.empty() || p.find("\\varnex\\data") != std::string::npos) return false;
  return p.find("\\varnex desktop\\") != std::string::npos || p.find("\\com.varnex.desktop") != std::string::npos ||
         p.find("\\com.korvantis.desktop") != std::string::npos;
}

std::vector<LegacyDistroRegistration> find_legacy_distro_registrations() {
  std::vector<LegacyDistroRegistration> out;
  for (const auto& user : enum_reg_subkeys(RegHive::Users, "", false)) {
    if (user.ends_with("_Classes")) continue;
    const std::string lxss = user + "\\" + std::string(kLxssKey);
    for (const auto& registration : enum_reg_subkeys(RegHive::Users, lxss, false)) {
      const std::string key = lxss + "\\" + registration;
      auto name = read_reg_string(RegHive::Users, key, "DistributionName", false);
      // The name alone does not prove an old registration, because the current version may use the
      // same one. The BasePath check below decides.
      if (!name || *name != kLegacyDistroName) continue;
      auto base = read_reg_string(RegHive::Users, key, "BasePath", false);
      if (!base || !is_legacy_distro_base_path(*base)) continue;
      out.push_back({key, *base});
    }
  }
  return out;
}

bool legacy_distro_registered() { return !find_legacy_distro_registrations().empty(); }

// Stops at the first trace found. Old program folders count by merely existing, while data folders
// are also judged by their contents.
bool legacy_install_present() {
  if (!legacy_program_dirs().empty()) return true;
  for (const auto& folder : legacy_appdata_dirs()) {
    // A folder behind a link is left by the sweep, so it stays a trace; its contents are not looked at.
    if (folder.through_link || !only_webview_leftovers(folder.path)) return true;
  }
  return legacy_distro_registered();
}

std::vector<LegacyFolder> shortcut_dirs() {
  std::vector<LegacyFolder> out;
  // Takes an optional base so that an unset or unusable environment variable just adds nothing to
  // the list.
  auto add = [&out](const std::optional<std::string>& base, std::vector<std::string> below) {
    if (!base) return;
    if (auto folder = existing_folder(*base, std::move(below))) out.push_back(std::move(*folder));
  };
  add(env_folder("ProgramData"), {"Microsoft", "Windows", "Start Menu", "Programs"});
  add(env_folder("PUBLIC"), {"Desktop"});
  for (const auto& profile : user_profile_dirs()) {
    add(profile, {"Desktop"});
    add(profile, {"AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs"});
  }
  return out;
}

// Whole key trees for the sweep to delete. legacy_install_present does not look at them, so one of
// these keys left alone does not count as an installation there.
std::vector<LegacyRegistryKey> legacy_registry_keys() {
  return {
      {RegHive::LocalMachine, "SOFTWARE\\korvantis"},
      {RegHive::CurrentUser, "SOFTWARE\\korvantis"},
      {RegHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnceEx\\VarnexDesktop"},
  };
}

// ---- Removals ---------------------------------------------------------------------------------------------------

std::vector<std::string> legacy_uninstaller_args(std::string_view install_folder) {
  // NSIS takes everything after "_?=" as the folder, so it has to be the last argument and carry
  // no quotes, even with spaces: "C:\Old App\" in quotes becomes _?=C:\Old App. The option also
  // makes the uninstaller run in place instead of from a temporary copy. Without it the started
  // process would end early, and waiting for it would say nothing about the real work.
  std::string folder = strip_quotes(install_folder);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return {"/S", "/P", "_?=" + folder};
}

Result<std::int32_t> run_legacy_uninstaller(std::string_view uninstaller_path, std::string_view install_folder,
                                            const LegacyRemovalLimits& limits) {
  auto program = winapi::to_host_path(uninstaller_path);
  if (!program) return err(legacy_spawn_error(uninstaller_path, program.error()));
  process::Command command(program->string(), legacy_uninstaller_args(install_folder));
  command.creation_flags = process::CREATE_NO_WINDOW;
  // With all three streams on the null device there is no pipe to drain, so the child cannot block
  // on output that nobody reads.
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Null;
  auto child = process::spawn(command);
  if (!child) return err(legacy_spawn_error(uninstaller_path, child.error()));

  // A steady clock keeps the limit independent of changes to the system time. Each round asks for
  // the status before it looks at the deadline, so a child that has just ended still yields its
  // exit code, and even a zero timeout gets one check.
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  for (;;) {
    auto status = child->try_wait();
    if (!status) return err("wait for legacy uninstaller: " + status.error());
    if (*status) return static_cast<std::int32_t>(**status);
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill();
      // Reaped when it goes within a moment; a child that does not is left to end on its own.
      for (int i = 0; i < 40; ++i) {
        auto gone = child->try_wait();
        // Stops on an exit or on a failed query. The wait is at most 40 times 50 ms, about 2
        // seconds, and the result is a timeout error even if the child ended during it.
        if (!gone || *gone) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return err(fmt::format("legacy uninstaller '{}' timed out after {}s", uninstaller_path,
                             std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count()));
    }
    std::this_thread::sleep_for(limits.poll);
  }
}

CleanupNote remove_legacy_dir(const LegacyFolder& folder) {
  const std::string& path = folder.path;
  auto base = host(folder.base);
  // With no names below the base, the target would be the base itself, for instance a whole
  // profile. The check also makes the later call to below.back() valid.
  if (!base || folder.below.empty()) return {"could not remove " + path + " (not below a known folder)", true};
  Beneath b = reach_beneath(*base, folder.below);
  const bool linked = b.reach == Beneath::Reach::ThroughLink || (b.reach == Beneath::Reach::Found && b.kind == S_IFLNK);
  // Tested before absence, so a folder that the scan flagged stays untouched even if the link has
  // since gone or become a real folder.
  if (folder.through_link || linked) return {"left " + path + ": reached through a link", false};
  if (b.reach == Beneath::Reach::Missing) return {"already absent: " + path, false};
  if (b.kind != S_IFDIR) return {"could not remove " + path + " (" + os_error(ENOTDIR) + ")", true};
  // Deletes by name within the parent descriptor from the walk. Resolving the full path again
  // could lead elsewhere if a folder above had been swapped for a link.
  if (auto removed = fs::remove_tree_at(b.parent.get(), folder.below.back()); !removed) {
    return {"could not remove " + path + " (" + removed.error() + ")", true};
  }
  return {"removed " + path, false};
}

bool distro_registration_present(std::string_view key_path) {
  return read_reg_string(RegHive::Users, key_path, "DistributionName", false).has_value();
}

std::vector<CleanupNote> remove_legacy_distro_registrations(const std::vector<LegacyDistroRegistration>& found,
                                                            std::chrono::milliseconds removal_limit) {
  std::vector<CleanupNote> notes;
  // The closing backslash makes the prefix match a whole key name: without it, a SID ending in
  // -100 would also match the keys of one ending in -1001.
  const std::string own_key = winapi::registry::current_user_sid() + "\\";
  bool own_is_legacy = false;
  for (const auto& r : found) own_is_legacy = own_is_legacy || starts_with_ignoring_case(r.key_path, own_key);

  if (own_is_legacy) {
    process::RunLimit limit;
    limit.total = removal_limit;
    // Terminate comes first so that the distribution is stopped before it is unregistered. If that
    // command cannot be run, the failure is noted and unregister is still tried.
    for (const char* verb : {"--terminate", "--unregister"}) {
      const std::vector<std::string> args{verb, std::string(kLegacyDistroName)};
      const std::string shown = args[0] + " " + args[1];
      auto output = wsl::run_wsl_within(args, limit);
      if (!output) {
        notes.push_back({"wsl " + shown + " failed: " + output.error(), true});
        continue;
      }
      const std::int32_t code = output->exit_code();
      // A distribution that is not running may refuse --terminate; only a refused --unregister leaves it behind.
      const bool failed = code != 0 && std::string_view(verb) == "--unregister";
      notes.push_back({"wsl " + shown + " -> exit " + text::optional_form(std::optional<std::int32_t>(code)), failed});
    }
  } else {
    notes.push_back({"wsl --terminate/--unregister " + std::string(kLegacyDistroName) +
                         " not run: this account has no legacy registration of it",
                     false});
  }

  for (const auto& r : found) {
    // A successful unregister has normally deleted this account's key already, so it is skipped
    // here without a note. What remains are other accounts' registrations, which wsl cannot
    // address from this account, and an own one that would not unregister.
    if (!distro_registration_present(r.key_path)) continue;
    if (auto deleted = delete_reg_key_tree(RegHive::Users, r.key_path, false); !deleted) {
      notes.push_back({"could not remove legacy distro registration " + r.key_path + ": " + deleted.error(), true});
    } else {
      notes.push_back(
          {"removed cross-profile legacy distro registration " + r.key_path + " (BasePath " + r.base_path + ")",
           false});
    }
  }
  return notes;
}

std::optional<CleanupNote> remove_legacy_shortcut(const LegacyFolder& folder) {
  const std::string path = winapi::join_windows_path(folder.path, kLegacyShortcutName);
  auto base = host(folder.base);
  if (!base) return std::nullopt;
  std::vector<std::string> below = folder.below;
  // The file name joins the walked names, so the returned parent is the folder holding the
  // shortcut.
  below.emplace_back(kLegacyShortcutName);
  Beneath b = reach_beneath(*base, below);
  if (b.reach == Beneath::Reach::ThroughLink || (b.reach == Beneath::Reach::Found && folder.through_link)) {
    auto p = host(path);
    std::error_code ec;
    // Notes the link only if a shortcut really is behind it; otherwise each linked desktop would
    // add a line about a file that does not exist. The error_code overload turns a failed lookup
    // into false instead of an exception.
    if (p && stdfs::exists(*p, ec)) return CleanupNote{"left " + path + ": reached through a link", false};
    return std::nullopt;
  }
  if (b.reach != Beneath::Reach::Found || b.kind != S_IFREG) return std::nullopt;

  const std::string name(kLegacyShortcutName);
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the walk. The fstat
  // below then checks the type of the file actually opened.
  fs::UniqueFd fd(::openat(b.parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes(kMaxShortcutBytes, '\0');
  std::size_t filled = 0;
  // A read may return less than asked for, so it repeats until the end of the file or a full
  // buffer. Interrupted calls are retried, and a longer file is judged by its first 64 KiB.
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);

  // A shortcut can hold its path as UTF-16 or as single bytes, so the same bytes are decoded both
  // ways and a marker counts if either text has it. Folding lets the lower-case markers match any
  // ASCII case.
  const std::string wide = text::fold_for_ascii_search(text::decode_utf16le_lossy(bytes));
  const std::string narrow = text::fold_for_ascii_search(text::decode_utf8_lossy(bytes));
  auto holds = [&](std::string_view marker) {
    return wide.find(marker) != std::string::npos || narrow.find(marker) != std::string::npos;
  };
  // The marker of the current installation is tested first, so a shortcut that mentions both
  // places is kept. The old marker needs its trailing backslash: "Varnex Desktop\app.exe" matches,
  // while the bare title "Varnex Desktop" does not.
  if (holds("varnex\\desktop")) return std::nullopt;
  if (!holds("varnex desktop\\")) return std::nullopt;
  if (::unlinkat(b.parent.get(), name.c_str(), 0) != 0) {
    return CleanupNote{"could not remove " + path + ": " + os_error(errno), true};
  }
  return CleanupNote{"removed legacy shortcut " + path, false};
}

}  // namespace varnex::installer
