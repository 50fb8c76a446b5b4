#include "installer/src/base/endpoints.h"

#include "common/endpoint_config/endpoint_config.h"
#include "common/fs/atomic_file.h"
#include "common/json/strict_json.h"
#include "common/telemetry/otlp.h"
#include "common/text/strings.h"
#include "installer/src/base/state_file.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#ifndef VARNEX_INSTALL_HOST
#define VARNEX_INSTALL_HOST "http://localhost:3000"
#endif

namespace varnex::installer {
namespace ec = varnex::endpoint_config;

namespace {

constexpr std::string_view kInstallHost = VARNEX_INSTALL_HOST;
constexpr std::string_view kImagePath = "/windows/varnex.wsl.gz";
constexpr std::string_view kBaseUrlDefault = "http://localhost:3000";

std::string trim(std::string_view s) { return std::string(text::trim_ascii_space(s)); }

// The override value: trimmed, quotes at either end removed, trimmed again.
std::string clean_switch_value(std::string_view raw) {
  std::string_view v = text::trim_ascii_space(raw);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return trim(v);
}

std::optional<std::string> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_trimmed_non_empty(std::string_view name) {
  auto v = env(name);
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// The environment alone: the installer's own values come from its variables and the build, not from the
// desktop program's endpoint files.
ec::EndpointSources env_sources() { return {ec::process_env(), std::nullopt, std::nullopt}; }

}  // namespace

std::vector<std::string> apply_endpoint_override_args(std::span<const std::string> args) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& arg : args) {
    for (const auto& row : kEndpointOverrides) {
      if (!std::string_view(arg).starts_with(row.switch_prefix)) continue;
      std::string value = clean_switch_value(std::string_view(arg).substr(row.switch_prefix.size()));
      if (value.empty()) continue;
      std::erase_if(pairs, [&](const auto& p) { return p.first == row.variable; });
      pairs.emplace_back(std::string(row.variable), std::move(value));
    }
  }
  std::vector<std::string> names;
  for (const auto& p : pairs) {
    ::setenv(p.first.c_str(), p.second.c_str(), 1);
    names.push_back(p.first);
  }
  return names;
}

std::string quoted_name_list(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

std::vector<std::string> endpoint_override_relaunch_args(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (const auto& row : kEndpointOverrides) {
    bool given = false;
    for (const auto& a : args)
      if (std::string_view(a).starts_with(row.switch_prefix)) given = true;
    if (given) continue;
    if (auto v = env_trimmed_non_empty(row.variable)) out.push_back(std::string(row.switch_prefix) + *v);
  }
  return out;
}

bool is_endpoint_override_arg(std::string_view arg) {
  for (const auto& row : kEndpointOverrides)
    if (arg.starts_with(row.switch_prefix)) return true;
  return false;
}

std::filesystem::path machine_endpoint_config_path() { return ec::machine_endpoint_config_path(); }

Result<std::vector<std::string>> persist_endpoint_overrides() {
  const auto path = machine_endpoint_config_path();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& row : kEndpointOverrides) {
    auto v = env(row.variable);
    if (!v) continue;
    std::string value = text::without_trailing_slashes(trim(*v));
    if (!value.empty()) pairs.emplace_back(std::string(row.key), std::move(value));
  }
  if (pairs.empty()) return std::vector<std::string>{};
  if (path.empty()) return err("the machine endpoint file lies outside every mapped drive");

  nlohmann::json doc = nlohmann::json::object();
  std::string text;
  switch (read_state_file(path, text)) {
    case StateFileRead::Missing:
      break;
    case StateFileRead::Unreadable:
    case StateFileRead::TooLarge:
      // Replacing it with the overrides alone would lose what the file holds.
      return err("cannot read " + path.string() + "; it was left as it is");
    case StateFileRead::Ok: {
      auto parsed = json::parse_strict(text);
      if (parsed && parsed->is_object()) {
        doc = std::move(parsed).value();
      } else {
        // Kept for the user under another name; the new file starts empty.
        auto aside = fs::set_aside(path);
        if (!aside) return err("cannot set aside invalid " + path.string() + ": " + aside.error());
      }
      break;
    }
  }
  for (auto& [key, value] : pairs) doc[key] = value;
  // nlohmann::json keeps object keys in byte order, nested objects included.
  std::string bytes;
  try {
    bytes = doc.dump(2);
  } catch (const std::exception& e) {
    return err(std::string("serialise endpoint file: ") + e.what());
  }
  fs::remove_stale_temporaries(path);
  if (auto e = fs::write_file_atomic(path, bytes); !e.empty()) return err(e);
  std::vector<std::string> keys;
  for (auto& p : pairs) keys.push_back(p.first);
  return keys;
}

MachineEndpoint load_machine_endpoint() {
  const auto path = machine_endpoint_config_path();
  if (path.empty()) return {};
  std::string text;
  if (read_state_file(path, text) != StateFileRead::Ok) return {};
  auto parsed = ec::parse_endpoint_file(text);
  if (!parsed) return {};
  MachineEndpoint m;
  m.image_url = parsed->image_url;
  m.base_url = parsed->base_url;
  m.namespace_name = parsed->namespace_name;
  if (parsed->telemetry) m.telemetry.otlp = parsed->telemetry->otlp;
  return m;
}

std::string resolve_image_url() {
  if (auto v = env_trimmed_non_empty("VARNEX_IMAGE_URL")) return *v;
  if (auto f = load_machine_endpoint().image_url) {
    std::string t = trim(*f);
    if (!t.empty()) return t;
  }
  return text::without_trailing_slashes(trim(kInstallHost)) + std::string(kImagePath);
}

std::string resolve_base_url() {
  // The desktop program's rule; a value of slashes alone leaves nothing, and the default stands in for it.
  std::string v = ec::effective_base_url(env_sources()).value;
  return v.empty() ? std::string(kBaseUrlDefault) : v;
}

std::string resolve_namespace_value() { return ec::resolve_namespace(env_sources()).value; }

std::string resolve_otlp_endpoint() {
  auto r = ec::resolve_endpoint_setting(env_sources(), "OTLP_ENDPOINT", &ec::EndpointFile::base_url,
                                        std::string_view(varnex::telemetry::kBuiltInOtlpEndpoint),
                                        varnex::telemetry::kBuiltInOtlpEndpoint);
  std::string v = text::without_trailing_slashes(trim(r.value));
  return v.empty() ? std::string(varnex::telemetry::kBuiltInOtlpEndpoint) : v;
}

const std::string& resolved_image_url() {
  static const std::string v = resolve_image_url();
  return v;
}
const std::string& resolved_base_url() {
  static const std::string v = resolve_base_url();
  return v;
}
const std::string& resolved_namespace() {
  static const std::string v = resolve_namespace_value();
  return v;
}
const std::string& resolved_otlp_endpoint() {
  static const std::string v = resolve_otlp_endpoint();
  return v;
}

}  // namespace varnex::installer
