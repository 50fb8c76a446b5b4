#include "common/app_folders/paths.h"

#include "common/winapi/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace varnex::app_folders {
namespace {

// An environment variable as the program sees it: set, not empty and valid UTF-8, or nothing. An empty value
// counts as unset (Windows has no empty variables), so no folder turns relative to the working folder.
std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::filesystem::path path_join(const std::filesystem::path& base, std::string_view part) {
  std::string text = base.string();
  if (text.empty()) return std::filesystem::path(std::string(part));
  const bool posix = text.front() == '/';
  const char last = text.back();
  if (last != '\\' && last != '/') text.push_back(posix ? '/' : '\\');
  text.append(part);
  return std::filesystem::path(text);
}

std::filesystem::path local_app_data_dir() {
  if (auto v = unicode_env("LOCALAPPDATA")) return std::filesystem::path(*v);
  std::filesystem::path profile = "C:\\Users\\Default";
  if (auto v = unicode_env("USERPROFILE")) profile = *v;
  return path_join(path_join(profile, "AppData"), "Local");
}

std::filesystem::path app_data_dir() { return path_join(path_join(local_app_data_dir(), "Varnex"), "Data"); }

std::filesystem::path app_install_dir() { return path_join(path_join(local_app_data_dir(), "Varnex"), "App"); }

std::filesystem::path host_path(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.empty() || text.front() == '/') return path;
  // Windows-form text goes through the drive mapping; text that cannot be mapped stays as it is, so the file
  // operation that uses it fails with its own error.
  auto mapped = winapi::to_host_path(text);
  return mapped.ok() ? mapped.value() : path;
}

}  // namespace varnex::app_folders
