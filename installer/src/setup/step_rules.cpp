#include "installer/src/setup/step_rules.h"

#include "common/text/strings.h"
#include "common/url/url.h"
#include "installer/src/base/diag_log.h"

namespace varnex::installer {
namespace {

constexpr std::string_view kMasterPrefix = "Varnex Desktop_";
constexpr std::string_view kMasterSuffix = "_x64-setup.exe";

std::string joined(std::span<const std::string> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

bool image_url_allowed(std::string_view text) {
  auto parsed = url::parse(text::trim_ascii_space(text));
  return parsed && image_url_allowed(*parsed);
}

bool image_url_allowed(const url::Url& u) {
  if (!u.host) return false;
  if (u.scheme == "https") return true;
  if (u.scheme != "http") return false;
  if (!u.username.empty() || !u.password.empty()) return false;
  return *u.host == "127.0.0.1" || *u.host == "localhost" || *u.host == "[::1]";
}

std::string insecure_image_url_error(std::string_view url) {
  return "Refusing to download the VM image over an insecure URL: " + redact_urls(text::trim_ascii_space(url)) +
         ". Use https:// (plain http:// is only allowed for localhost).";
}

std::string master_installer_file_name(std::string_view version) {
  return std::string(kMasterPrefix) + std::string(version) + std::string(kMasterSuffix);
}

std::optional<std::string> master_version_from_file_name(std::string_view name) {
  if (name.size() < kMasterPrefix.size() + kMasterSuffix.size()) return std::nullopt;
  if (!name.starts_with(kMasterPrefix) || !name.ends_with(kMasterSuffix)) return std::nullopt;
  return std::string(name.substr(kMasterPrefix.size(), name.size() - kMasterPrefix.size() - kMasterSuffix.size()));
}

MasterChoice select_master_installer(std::span<const std::string> names, std::string_view target_version) {
  std::vector<std::string> matches, others;
  for (const auto& n : names) {
    auto v = master_version_from_file_name(n);
    if (!v) continue;
    (*v == target_version ? matches : others).push_back(n);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1)
    return MasterChoiceFailure{"multiple master installers match target version " + std::string(target_version) +
                               ": " + joined(matches)};
  if (others.empty()) return std::monostate{};
  return MasterChoiceFailure{"master installer version mismatch: expected " +
                             master_installer_file_name(target_version) + ", found " + joined(others)};
}

std::string master_not_found_error() {
  return "master installer not found: expected exact target " + master_installer_file_name(kTargetVersion) +
         " beside the bootstrapper or in deterministic dev build roots";
}
std::string master_launch_error(std::string_view e) { return "failed to launch master installer: " + std::string(e); }
std::string integrity_error(std::string_view path, std::string_view rejection) {
  return std::string(rejection) + ": " + std::string(path);
}
std::string inspect_error(std::string_view folder, std::string_view e) {
  return "could not inspect " + std::string(folder) + ": " + std::string(e);
}
std::string e2e_dir_error(std::string_view e) { return "create E2E pause directory: " + std::string(e); }
std::string e2e_marker_error(std::string_view e) { return "write E2E pause marker: " + std::string(e); }
std::string legacy_spawn_error(std::string_view path, std::string_view e) {
  return "spawn legacy uninstaller '" + std::string(path) + "': " + std::string(e);
}

std::string one_line(std::string_view output) {
  std::string out;
  std::size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && static_cast<unsigned char>(output[i]) <= ' ') ++i;
    std::size_t start = i;
    while (i < output.size() && static_cast<unsigned char>(output[i]) > ' ') ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(output.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace varnex::installer
