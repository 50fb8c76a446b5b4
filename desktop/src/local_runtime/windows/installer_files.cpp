/*
 * Finds the distribution archive and the configuration folder by probing a fixed order of places
 * and returning the first that exists, and lists the tar files of a folder. Paths travel through
 * in the form they were read in; on_host maps them only when a check or a listing has to touch the
 * disk. A place that is unknown or empty is passed over, so an error comes back only after the
 * last one has failed. No result is kept between calls, so each lookup sees the registry, the
 * environment and the disk as they are then.
 */
#include "desktop/src/local_runtime/windows/installer_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "desktop/src/platform/distro_state.h"
#include "common/app_folders/paths.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

namespace fs = std::filesystem;
namespace reg = winapi::registry;

constexpr const char* kArchiveMissing = "Unable to locate varnex-vm.wsl.gz (or varnex-vm.wsl) image";
constexpr const char* kInstallerKey = "SOFTWARE\\Varnex\\Desktop";
constexpr const char* kImagePathValue = "WslImagePath";

// A backslash anywhere or a colon as second character is enough, so both `C:\images` and
// `C:images` count, while `/srv/images` does not.
bool is_windows_form(std::string_view text) {
  return text.find('\\') != std::string_view::npos || (text.size() >= 2 && text[1] == ':');
}

// The host path where a path of the program (Windows form or host form) is found.
std::optional<fs::path> on_host(const fs::path& path) {
  const std::string text = path.string();
  // A NUL would cut the name short at the system call and name another file.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // Mapping comes before the refusal below, so that test meets only paths without a host location.
  // With C: mapped, `C:\images` is looked up in the mapped folder.
  auto mapped = winapi::to_host_path(text);
  if (mapped) return *mapped;
  if (winapi::is_fully_qualified_windows_path(text)) return std::nullopt;  // an unmapped drive
  return path;                                                             // relative: as the process sees it
}

// "Exists": the file system reports attributes for the path (file or folder, links followed).
bool path_exists(const fs::path& path) {
  auto host = on_host(path);
  if (!host) return false;
  // The error_code overload keeps a missing file from throwing; it simply counts as not existing.
  std::error_code ec;
  return fs::exists(fs::status(*host, ec));
}

std::optional<fs::path> parent_of(const fs::path& path) {
  std::string text = path.string();
  if (text.empty()) return std::nullopt;
  // Host rules see no separator in `C:\images\old.wsl.gz` and would give an empty parent, so
  // Windows-form text needs its own split.
  if (is_windows_form(text)) {
    auto parent = winapi::windows_parent(text);
    if (!parent) return std::nullopt;
    return fs::path(*parent);
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/") return std::nullopt;
  // With the end slashes gone, `/a/b/` gives `/a`; parent_path on the unstripped text would give
  // `/a/b`.
  return fs::path(text).parent_path();
}

fs::path join(const fs::path& base, std::initializer_list<std::string_view> parts) {
  fs::path out = base;
  // path_join, not operator/, adds each part, since operator/ would put a forward slash into a
  // Windows-form base.
  for (std::string_view part : parts) out = app_folders::path_join(out, part);
  return out;
}

// The first archive name that exists in `folder`.
std::optional<fs::path> archive_in(const fs::path& folder) {
  for (std::string_view name : kDistroArchiveNames) {
    fs::path candidate = app_folders::path_join(folder, name);
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// The text of WslImagePath as a Windows program reads it: nothing unless the key opens and the value is a
// non-empty REG_SZ; the bytes go into a zeroed buffer of whole UTF-16 units plus one, are decoded, and the
// NULs at the end are dropped.
std::optional<std::string> registry_image_path(const reg::Registry& registry) {
  auto key = registry.open_key(reg::Hive::LocalMachine, kInstallerKey, reg::View::Bits64);
  if (!key) return std::nullopt;
  auto value = key->query_value(kImagePathValue);
  // An expandable string is refused too, even if its text is a plain path. All these exits look
  // the same to the caller, which then logs nothing about the value.
  if (!value || value->type != reg::ValueType::Sz || value->data.empty()) return std::nullopt;
  // The extra unit guarantees a zero end, and an odd last byte gets a zero high half. Both 4 and 5
  // bytes of data give (2 + 1) * 2 = 6.
  std::string buffer((value->data.size() / 2 + 1) * 2, '\0');
  std::copy(value->data.begin(), value->data.end(), buffer.begin());
  std::string text = reg::utf16le_decode(buffer);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

bool is_tar_extension(const fs::path& file_name) {
  const std::string ext = file_name.extension().string();  // ".tar"; empty for ".tar" alone
  if (ext.size() != 4 || !text::is_valid_utf8(ext)) return false;
  std::string lower = ext.substr(1);
  // Folding by hand touches ASCII letters alone and doesn't depend on the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "tar";
}

}  // namespace

InstallerPlaces InstallerPlaces::current() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link can't be read, the program path stays empty and the lookups skip the places beside
  // the program.
  return InstallerPlaces{ec ? std::nullopt : std::optional<fs::path>(exe), reg::default_registry()};
}

Result<fs::path> find_distro_archive(const InstallerPlaces& places) {
  if (auto value = registry_image_path(places.registry)) {
    const fs::path path(*value);
    if (path_exists(path)) {
      VLOG_INFO(platform::kWindowsLogTarget, "[wsl] using shared VM image from HKLM WslImagePath: {}", *value);
      return path;
    }
    // For a value `C:\images\old.wsl.gz` that is missing, this looks for the known archive names
    // in `C:\images`. A value with no parent, such as empty text, goes straight to the warning.
    auto parent = parent_of(path);
    if (auto sibling = parent ? archive_in(*parent) : std::nullopt) {
      VLOG_INFO(platform::kWindowsLogTarget, "[wsl] HKLM WslImagePath set ({}) but missing; using sibling image {}", *value,
                sibling->string());
      return *sibling;
    }
    VLOG_WARN(platform::kWindowsLogTarget, "[wsl] HKLM WslImagePath set ({}) but file missing; falling back", *value);
  }

  if (auto program_data = winapi::windows_env("ProgramData")) {
    if (auto found = archive_in(join(*program_data, {"Varnex", "Desktop", "shared"}))) {
      VLOG_INFO(platform::kWindowsLogTarget, "[wsl] using shared VM image from ProgramData: {}", found->string());
      return *found;
    }
  }

  // A bare file name has no folder to start from, so it is treated like an unknown program.
  if (places.program_path && places.program_path->has_parent_path()) {
    if (auto found = archive_in(join(places.program_path->parent_path(), {"_up_", "installer", "windows"})))
      return *found;
  }

  if (auto profile = winapi::windows_env("USERPROFILE")) {
    if (auto found = archive_in(join(*profile, {".varnex", "windows"}))) return *found;
  }

  return err(kArchiveMissing);
}

Result<fs::path> find_distro_archive() { return find_distro_archive(InstallerPlaces::current()); }

Result<fs::path> find_config_folder(const InstallerPlaces& places) {
  if (places.program_path && places.program_path->has_parent_path()) {
    fs::path folder = join(places.program_path->parent_path(), {"_up_", "installer", "config-folder"});
    if (path_exists(folder)) return folder;
  }
  if (auto profile = winapi::windows_env("USERPROFILE")) {
    // Here the `.varnex` folder itself is the answer, whereas the archive lookup goes one level
    // deeper, into `windows`.
    fs::path folder = app_folders::path_join(*profile, ".varnex");
    if (path_exists(folder)) return folder;
  }
  return err("Unable to locate config-folder");
}

Result<fs::path> find_config_folder() { return find_config_folder(InstallerPlaces::current()); }

Result<std::vector<fs::path>> list_tar_files(const fs::path& folder) {
  auto host = on_host(folder);
  // An unmappable folder reports the same text as one that is absent on disk, so callers see one
  // kind of failure.
  if (!host) return err(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  std::error_code ec;
  fs::directory_iterator it(*host, ec);
  if (ec) return err(os_error_text(ec));

  std::vector<fs::path> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(os_error_text(ec));
    const fs::path name = it->path().filename();
    std::error_code status_ec;
    // status follows links, so a link to a regular file is listed, while a folder named `d.tar` is
    // not.
    if (!fs::is_regular_file(it->status(status_ec))) continue;
    if (is_tar_extension(name)) names.push_back(name);
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop without
  // running its body again. Without this check a partial listing would pass for a full one.
  if (ec) return err(os_error_text(ec));

  // Every entry shares the folder, so ordering the names orders the paths; bytes compare unsigned.
  std::stable_sort(names.begin(), names.end(),
                   [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  std::vector<fs::path> paths;
  paths.reserve(names.size());
  // Names are joined to the folder as the caller gave it, not to the mapped host path, so the
  // results keep the caller's form.
  for (const fs::path& name : names) paths.push_back(app_folders::path_join(folder, name.string()));
  return paths;
}

}  // namespace varnex::desktop::local_runtime::windows
