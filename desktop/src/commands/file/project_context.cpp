#include "desktop/src/commands/file/project_context.h"

#include <cctype>

namespace varnex::desktop::commands::file {
namespace {

std::vector<std::string> windows_pieces(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

bool has_drive_prefix(std::string_view piece) {
  return piece.size() >= 2 && std::isalpha(static_cast<unsigned char>(piece[0])) && piece[1] == ':';
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Pieces of an absolute Windows path with "." and empty pieces dropped and ".." applied; nothing when ".."
// climbs above the drive or a piece after the first carries a drive prefix.
std::optional<std::vector<std::string>> normalised(std::string_view path) {
  auto raw = windows_pieces(path);
  if (raw.empty() || !has_drive_prefix(raw.front()) || raw.front().size() != 2) return std::nullopt;
  std::vector<std::string> out{raw.front()};
  for (std::size_t i = 1; i < raw.size(); ++i) {
    const auto& p = raw[i];
    if (p.empty() || p == ".") continue;
    if (has_drive_prefix(p)) return std::nullopt;
    if (p == "..") {
      if (out.size() == 1) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  return out;
}

}  // namespace

Result<ProjectRef> require_current_project(const CurrentProjectInfo& info) {
  auto snap = info.get();
  if (!snap.project_path || snap.project_path->empty())
    return err("No project path set. Please open a project folder first.");
  if (!snap.project_name || snap.project_name->empty())
    return err("No project name set. Please open a project with a name.");
  return ProjectRef{*snap.project_path, *snap.project_name};
}

std::string workspace_root(std::string_view project_name) {
  return std::string(kWorkspaceUserDataRoot) + std::string(project_name);
}

std::string outside_project(std::string_view path) {
  return "Path is outside the project folder: " + std::string(path);
}

std::optional<std::vector<std::string>> names_below_project(std::string_view project_path,
                                                            std::string_view host_path) {
  auto folder = normalised(project_path);
  auto target = normalised(host_path);
  if (!folder || !target || target->size() < folder->size()) return std::nullopt;
  for (std::size_t i = 0; i < folder->size(); ++i) {
    if (!same_ignoring_case((*folder)[i], (*target)[i])) return std::nullopt;
  }
  return std::vector<std::string>(target->begin() + static_cast<std::ptrdiff_t>(folder->size()), target->end());
}

Result<std::string> vm_path_to_host(std::string_view project_path, std::string_view project_name,
                                    std::string_view path) {
  const std::string root = workspace_root(project_name);
  std::string host;
  if (path.substr(0, root.size()) == root) {
    std::string_view rest = path.substr(root.size());
    // "/home/user/user_data/Alpha2" does not begin the project Alpha: the root ends at a separator or the end.
    if (!rest.empty() && rest.front() != '/') return err(outside_project(path));
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    host = std::string(project_path);
    std::size_t start = 0;
    while (start <= rest.size()) {
      auto end = rest.find('/', start);
      if (end == std::string_view::npos) end = rest.size();
      auto piece = rest.substr(start, end - start);
      if (!piece.empty()) {
        if (!host.empty() && host.back() != '\\' && host.back() != '/') host += '\\';
        host += piece;
      }
      start = end + 1;
    }
  } else {
    host = std::string(path);
    for (auto& c : host) {
      if (c == '/') c = '\\';
    }
  }
  if (!names_below_project(project_path, host)) return err(outside_project(path));
  return host;
}

std::string host_path_to_vm(std::string_view project_path, std::string_view project_name, std::string_view host_path) {
  std::string host(host_path), folder(project_path);
  for (auto& c : host) if (c == '\\') c = '/';
  for (auto& c : folder) if (c == '\\') c = '/';
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string root = workspace_root(project_name);
  if (folder.empty()) return host;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = host.find(folder, pos);
    if (hit == std::string::npos) break;
    out.append(host, pos, hit - pos);
    out += root;
    pos = hit + folder.size();
  }
  out.append(host, pos, std::string::npos);
  return out;
}

}  // namespace varnex::desktop::commands::file
