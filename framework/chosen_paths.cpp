#include "framework/chosen_paths.h"

#include <cctype>

namespace varnex::framework {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "file:///a%20b" and "file://localhost/a" to "/a b"; empty for other hosts and broken escapes.
std::string path_of_file_uri(std::string_view uri) {
  std::string_view rest = uri.substr(7);
  // Removes nine of the ten characters matched, so the path keeps its leading slash.
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with('/')) return {};
  // Cut before decoding, so an escaped %3F or %23 stays part of the file name.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    int hi = i + 1 < rest.size() ? hex_value(rest[i + 1]) : -1;
    int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return {};
    // For "%20" this is 2 * 16 + 0 = 32, a space.
    const char byte = static_cast<char>(hi * 16 + lo);
    if (byte == '\0') return {};
    out += byte;
    i += 2;
  }
  return out;
}

bool starts_with_file_scheme(std::string_view text) {
  if (text.size() < 7) return false;
  std::string head(text.substr(0, 7));
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "file://";
}

}  // namespace

std::filesystem::path ChosenPaths::normal_local_path(std::string_view entry) {
  std::string text = starts_with_file_scheme(entry) ? path_of_file_uri(entry) : std::string(entry);
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return {};
  auto normal = std::filesystem::path(text).lexically_normal();
  // "/a/b/" and "/a/b" are the same file.
  if (normal.has_parent_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

void ChosenPaths::record(std::string_view window_label, Use use, const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : paths) {
    auto normal = normal_local_path(entry);
    if (normal.empty()) continue;
    auto it = windows_.find(window_label);
    // A window's entry is created only once a usable path turns up.
    if (it == windows_.end()) it = windows_.emplace(std::string(window_label), decltype(it->second){}).first;
    it->second.emplace(use, normal.string());
  }
}

bool ChosenPaths::chosen(std::string_view window_label, Use use, const std::filesystem::path& path) const {
  auto normal = normal_local_path(path.string());
  if (normal.empty()) return false;
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window_label);
  // Use is part of the key, so a path recorded for Read does not answer for Write.
  return it != windows_.end() && it->second.count({use, normal.string()}) > 0;
}

void ChosenPaths::forget_window(std::string_view window_label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(window_label); it != windows_.end()) windows_.erase(it);
}

}  // namespace varnex::framework
