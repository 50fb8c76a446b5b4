#include "common/endpoint_config/endpoint_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs/atomic_file.h"
#include "common/json/strict_json.h"
#include "common/net/stream_io.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "common/url/url.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"

#ifndef VARNEX_SERVICE_BASE_URL
#define VARNEX_SERVICE_BASE_URL "http://localhost:3000"
#endif
#ifndef VARNEX_MAKER_DOMAIN
#define VARNEX_MAKER_DOMAIN "varnex.com"
#endif

namespace varnex::endpoint_config {
namespace {

constexpr std::string_view kBaseUrlBuildValue = VARNEX_SERVICE_BASE_URL;
constexpr std::string_view kBaseUrlDefault = "http://localhost:3000";
constexpr std::string_view kNamespaceBuildValue = "prod";
constexpr std::string_view kNamespaceDefault = "test";
constexpr std::string_view kSocketioPathDefault = "/socket.io";
constexpr std::string_view kMakerDomain = VARNEX_MAKER_DOMAIN;

std::string trim(std::string_view s) { return std::string(text::trim_ascii_space(s)); }

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// --- Reading ---------------------------------------------------------------------------------------------

using json::Json;

Result<std::optional<std::string>> read_text_member(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return err(json::invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<bool>> read_switch(const Json& v) {
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return err(json::invalid_type(v, "a boolean"));
  return std::optional<bool>(v.get<bool>());
}

Result<std::optional<std::vector<std::string>>> read_mirrors(const Json& v) {
  if (v.is_null()) return std::optional<std::vector<std::string>>();
  auto list = json::read_sequence<std::string>(v, &json::read_string);
  if (!list) return err(list.error());
  return std::optional<std::vector<std::string>>(std::move(list).value());
}

Result<std::optional<TelemetryToggles>> read_toggles(const Json& v) {
  if (v.is_null()) return std::optional<TelemetryToggles>();
  if (!v.is_object()) return err(json::invalid_type(v, "struct TelemetryToggles"));
  TelemetryToggles t;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::optional<bool> TelemetryToggles::*member = nullptr;
    if (it.key() == "otlp") member = &TelemetryToggles::otlp;
    else if (it.key() == "sentry") member = &TelemetryToggles::sentry;
    else if (it.key() == "loki") member = &TelemetryToggles::loki;
    else continue;
    auto r = read_switch(it.value());
    if (!r) return err(r.error());
    t.*member = *r;
  }
  return std::optional<TelemetryToggles>(t);
}

// --- Writing ---------------------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const EndpointFile& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (f.base_url) j["base_url"] = *f.base_url;
  if (f.namespace_name) j["namespace"] = *f.namespace_name;
  if (f.gateway_socketio_path) j["gateway_socketio_path"] = *f.gateway_socketio_path;
  if (f.registry_mirrors) j["registry_mirrors"] = *f.registry_mirrors;
  if (f.environment) j["environment"] = *f.environment;
  if (f.image_url) j["image_url"] = *f.image_url;
  if (f.telemetry) {
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    if (f.telemetry->otlp) t["otlp"] = *f.telemetry->otlp;
    if (f.telemetry->sentry) t["sentry"] = *f.telemetry->sentry;
    if (f.telemetry->loki) t["loki"] = *f.telemetry->loki;
    j["telemetry"] = t;
  }
  return j;
}

// --- Locations -------------------------------------------------------------------------------------------

// An override names a host path, or a Windows path that goes through the drive map; a relative override stays
// relative to the working folder, as the user wrote it.
std::filesystem::path override_path(const std::string& value) {
  if (winapi::is_fully_qualified_windows_path(value)) {
    if (auto host = winapi::to_host_path(value)) return *host;
  }
  return std::filesystem::path(value);
}

// A default location is always absolute: the known folder is never taken from an empty variable (that would
// put the file in the working folder), and a folder outside the drive map gives no location at all.
std::filesystem::path default_path(const std::string& windows_path) {
  auto host = winapi::to_host_path(windows_path);
  if (!host || !host->is_absolute()) return {};
  return *host;
}

const std::string& maker_domain() {
  static const std::string d = text::to_lower_ascii(kMakerDomain);
  return d;
}

}  // namespace

std::string_view source_name(EndpointSource source) {
  switch (source) {
    case EndpointSource::Env: return "env";
    case EndpointSource::User: return "user";
    case EndpointSource::Machine: return "machine";
    case EndpointSource::Build: return "build";
    case EndpointSource::Default: return "default";
  }
  return "default";
}

Result<EndpointFile> parse_endpoint_file(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return err(parsed.error());
  const Json& doc = *parsed;
  if (!doc.is_object()) return err(json::invalid_type(doc, "struct EndpointFile"));
  EndpointFile f;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    Status s;
    auto text_member = [&](std::optional<std::string> EndpointFile::*m) -> Status {
      auto r = read_text_member(it.value());
      if (!r) return err(r.error());
      f.*m = *r;
      return {};
    };
    if (key == "base_url") s = text_member(&EndpointFile::base_url);
    else if (key == "namespace") s = text_member(&EndpointFile::namespace_name);
    else if (key == "gateway_socketio_path") s = text_member(&EndpointFile::gateway_socketio_path);
    else if (key == "environment") s = text_member(&EndpointFile::environment);
    else if (key == "image_url") s = text_member(&EndpointFile::image_url);
    else if (key == "registry_mirrors") {
      auto r = read_mirrors(it.value());
      if (!r) s = err(r.error());
      else f.registry_mirrors = *r;
    } else if (key == "telemetry") {
      auto r = read_toggles(it.value());
      if (!r) s = err(r.error());
      else f.telemetry = *r;
    }
    if (!s) return err(s.error());
  }
  return f;
}

std::string endpoint_file_text(const EndpointFile& file) {
  return to_json(file).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string endpoint_file_compact(const EndpointFile& file) {
  return to_json(file).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::filesystem::path user_endpoint_config_path() {
  if (auto v = non_blank(winapi::windows_env("VARNEX_USER_ENDPOINT_CONFIG"))) return override_path(*v);
  return default_path(winapi::join_windows_path(winapi::app_data(), {"Varnex", "endpoint.json"}));
}

std::filesystem::path machine_endpoint_config_path() {
  if (auto v = non_blank(winapi::windows_env("VARNEX_MACHINE_ENDPOINT_CONFIG"))) return override_path(*v);
  return default_path(winapi::join_windows_path(winapi::program_data(), {"Varnex", "Desktop", "endpoint.json"}));
}

Result<std::optional<EndpointFile>> read_endpoint_file(const std::filesystem::path& path) {
  if (path.empty()) return std::optional<EndpointFile>();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return std::optional<EndpointFile>();
    return err("failed to read " + path.string() + ": " + net::errno_text(e));
  }
  std::string text;
  char buf[8192];
  while (true) {
    if (text.size() > kMaxEndpointFileBytes) {
      ::close(fd);
      return err(fmt::format("failed to read {}: the file is larger than {} bytes", path.string(),
                             kMaxEndpointFileBytes));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err("failed to read " + path.string() + ": " + net::errno_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(text)) return err("failed to read " + path.string() + ": stream did not contain valid UTF-8");
  if (text::trim_ascii_space(text).empty()) return std::optional<EndpointFile>(EndpointFile{});
  auto parsed = parse_endpoint_file(text);
  if (!parsed) return err("invalid " + path.string() + ": " + parsed.error());
  return std::optional<EndpointFile>(std::move(parsed).value());
}

std::optional<EndpointFile> load_endpoint_file(const std::filesystem::path& path, std::string_view source) {
  auto r = read_endpoint_file(path);
  if (r) return *r;
  // Standard error, not the log: the logger's own set-up reads these settings.
  std::string line = "[endpoint_config] ignoring " + std::string(source) + " config: " + r.error() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return std::nullopt;
}

bool endpoint_settings_available() {
  std::error_code ec1, ec2;
  auto machine = machine_endpoint_config_path();
  auto user = user_endpoint_config_path();
  bool m = !machine.empty() && std::filesystem::exists(std::filesystem::symlink_status(machine, ec1));
  bool u = !user.empty() && std::filesystem::exists(std::filesystem::symlink_status(user, ec2));
  return m || u;
}

Result<std::filesystem::path> save_user_endpoint_file(const EndpointFile& file) {
  auto path = user_endpoint_config_path();
  if (path.empty()) return err("create " + winapi::app_data() + ": the folder lies outside every mapped drive");
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return err("create " + parent.string() + ": " + ec.message());
  }
  std::string text;
  try {
    text = to_json(file).dump(2);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  // A unique temporary name per writer: two saves never share one, and a killed writer leaves the old file.
  if (auto failed = fs::write_file_atomic(path, text, {.secret = false, .create_parents = false}); !failed.empty())
    return err("write " + path.string() + ": " + failed);
  return path;
}

void remove_stale_endpoint_temporaries() {
  auto path = user_endpoint_config_path();
  if (!path.empty()) fs::remove_stale_temporaries(path);
}

// --- Resolution ---------------------------------------------------------------------------------------------

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
}

ResolvedSetting resolve_endpoint_setting(const EndpointSources& sources, std::string_view variable,
                                         std::optional<std::string> EndpointFile::*key,
                                         std::optional<std::string_view> build_value, std::string_view fallback) {
  if (sources.env) {
    if (auto v = non_blank(sources.env(variable))) return {*v, EndpointSource::Env};
  }
  if (sources.user) {
    if (auto v = non_blank((*sources.user).*key)) return {*v, EndpointSource::User};
  }
  if (sources.machine) {
    if (auto v = non_blank((*sources.machine).*key)) return {*v, EndpointSource::Machine};
  }
  if (build_value) {
    if (auto v = non_blank(std::string(*build_value))) return {*v, EndpointSource::Build};
  }
  return {std::string(fallback), EndpointSource::Default};
}

ResolvedSetting effective_base_url(const EndpointSources& sources) {
  auto r = resolve_endpoint_setting(sources, "VARNEX_BASE_URL", &EndpointFile::base_url, kBaseUrlBuildValue,
                                    kBaseUrlDefault);
  r.value = without_trailing_slashes(trim(r.value));
  return r;
}

ResolvedSetting resolve_namespace(const EndpointSources& sources) {
  return resolve_endpoint_setting(sources, "NAMESPACE", &EndpointFile::namespace_name, kNamespaceBuildValue,
                                  kNamespaceDefault);
}

std::string normalize_socketio_path(std::string_view path) {
  std::string p = without_trailing_slashes(trim(path));
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

std::string resolve_socketio_path(const EndpointSources& sources) {
  return normalize_socketio_path(resolve_endpoint_setting(sources, "GATEWAY_SOCKETIO_PATH",
                                                          &EndpointFile::gateway_socketio_path, std::nullopt,
                                                          kSocketioPathDefault)
                                     .value);
}

std::optional<std::string> resolve_orchestrator_namespace(const EndpointSources& sources) {
  auto r = resolve_endpoint_setting(sources, "ORCHESTRATOR_ENVIRONMENT", &EndpointFile::environment, std::nullopt, "");
  if (r.source == EndpointSource::Default || r.source == EndpointSource::Build) return std::nullopt;
  return r.value;
}

std::optional<std::vector<std::string>> resolve_registry_mirrors(const EndpointSources& sources,
                                                                 std::string_view base_url) {
  std::optional<std::vector<std::string>> list;
  if (auto v = sources.env ? non_blank(sources.env("REGISTRY_MIRRORS")) : std::nullopt) {
    list.emplace();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= v->size(); ++i) {
      if (i == v->size() || (*v)[i] == ',' || (*v)[i] == ';' || (*v)[i] == ' ') {
        std::string piece = trim(std::string_view(*v).substr(start, i - start));
        if (!piece.empty()) list->push_back(std::move(piece));
        start = i + 1;
      }
    }
  } else if (sources.user && sources.user->registry_mirrors) {
    list = sources.user->registry_mirrors;
  } else if (sources.machine && sources.machine->registry_mirrors) {
    list = sources.machine->registry_mirrors;
  }
  if (!list) {
    if (is_first_party_endpoint(base_url)) return std::nullopt;
    return std::vector<std::string>{};
  }
  std::vector<std::string> out;
  for (const auto& entry : *list) {
    std::string e = without_trailing_slashes(trim(entry));
    if (!e.empty()) out.push_back(std::move(e));
  }
  return out;
}

std::optional<bool> telemetry_toggle_enabled(const EndpointSources& sources, TelemetryKind kind) {
  std::string_view off, on;
  std::optional<bool> TelemetryToggles::*member;
  std::optional<bool> fallback;
  switch (kind) {
    case TelemetryKind::Sentry:
      off = "DISABLE_SENTRY", on = "ENABLE_SENTRY", member = &TelemetryToggles::sentry, fallback = true;
      break;
    case TelemetryKind::Otlp:
      off = "DISABLE_OTLP", on = "ENABLE_OTLP", member = &TelemetryToggles::otlp, fallback = true;
      break;
    case TelemetryKind::Loki:
    default:
      off = "DISABLE_LOKI", on = "ENABLE_LOKI", member = &TelemetryToggles::loki, fallback = std::nullopt;
      break;
  }
  if (sources.env) {
    if (non_blank(sources.env(off))) return false;
    if (non_blank(sources.env(on))) return true;
  }
  for (const auto* file : {&sources.user, &sources.machine}) {
    if (*file && (*file)->telemetry && ((*(*file)->telemetry).*member)) return (*(*file)->telemetry).*member;
  }
  return fallback;
}

// --- Process-wide values ----------------------------------------------------------------------------------

const EndpointFiles& endpoint_files() {
  static const EndpointFiles files{load_endpoint_file(user_endpoint_config_path(), "user"),
                                   load_endpoint_file(machine_endpoint_config_path(), "machine")};
  return files;
}

EndpointSources process_sources() {
  const auto& files = endpoint_files();
  return {process_env(), files.user, files.machine};
}

ResolvedSetting effective_base_url() { return effective_base_url(process_sources()); }

const std::string& base_url_static() {
  static const std::string v = effective_base_url().value;
  return v;
}

const std::string& namespace_static() {
  static const std::string v = resolve_namespace(process_sources()).value;
  return v;
}

const std::string& socketio_path_static() {
  static const std::string v = resolve_socketio_path(process_sources());
  return v;
}

const std::optional<std::string>& orchestrator_namespace_static() {
  static const std::optional<std::string> v = resolve_orchestrator_namespace(process_sources());
  return v;
}

const std::optional<std::vector<std::string>>& registry_mirrors_static() {
  static const std::optional<std::vector<std::string>> v =
      resolve_registry_mirrors(process_sources(), base_url_static());
  return v;
}

std::optional<bool> telemetry_toggle_enabled(TelemetryKind kind) {
  return telemetry_toggle_enabled(process_sources(), kind);
}

// --- URL tests ----------------------------------------------------------------------------------------------

std::string normalize_endpoint_url(std::string_view text) {
  std::string stripped = without_trailing_slashes(trim(text));
  auto u = url::parse(stripped);
  if (!u) return stripped;
  std::string out = u->scheme + "://" + text::to_lower_ascii(u->hostname());
  if (u->port) out += ":" + u->port_text();
  out += without_trailing_slashes(u->pathname());
  return out;
}

bool endpoint_base_url_differs(std::string_view a, std::string_view b) {
  return normalize_endpoint_url(a) != normalize_endpoint_url(b);
}

bool is_first_party_endpoint(std::string_view text) {
  auto u = url::parse(text);
  if (!u || !u->host) return false;
  const std::string host = text::to_lower_ascii(*u->host);
  const std::string& maker = maker_domain();
  if (host == maker) return true;
  if (host.size() > maker.size() + 1 && host.ends_with("." + maker)) return true;
  return host == "localhost" || host == "127.0.0.1" || host == kWebInterfaceHost;
}

}  // namespace varnex::endpoint_config
