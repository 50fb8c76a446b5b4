/*
 * Turns the settings form into a user endpoint file, reports the endpoint configuration and probes
 * a typed server. Both the save and the probe pass the typed address through validate_base_url, so
 * a server is tested under the same text that would be saved. A save builds the file from the form
 * and writes it; if the base URL then differs from the one the caller says is in effect, it runs
 * the caller's sign-out routine and forgets the region. The two endpoint files are read again on
 * each call.
 */
#include "desktop/src/commands/endpoint.h"

#include <fmt/format.h>

#include "common/http/http_client.h"
#include "common/json/strict_json.h"
#include "common/log/log.h"
#include "common/text/strings.h"
#include "common/url/url.h"
#include "desktop/src/utils/store.h"
#include "desktop/src/varnex_api/requests/service_request.h"

namespace varnex::desktop::commands {

namespace ec = endpoint_config;

namespace {

constexpr const char* kLogTarget = kEndpointLogTarget;

// The result is a view into the caller's text, which must outlive it. "a//" becomes "a", and "///"
// becomes empty, so callers check for that.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Trimmed text, or nothing for null and blank inputs.
std::optional<std::string> filled(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto t = text::trim_unicode_space(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Built once and shared by later calls. The JSON member "namespace" maps to namespace_name because
// the former is a C++ keyword. The field order here also matters to forms that arrive as an array.
const json::RecordReader<EndpointForm>& form_reader() {
  static const auto r = json::record<EndpointForm>(
      "EndpointForm", json::required("base_url", &EndpointForm::base_url),
      json::optional("gateway_socketio_path", &EndpointForm::gateway_socketio_path),
      json::optional("registry_mirrors", &EndpointForm::registry_mirrors),
      json::optional("namespace", &EndpointForm::namespace_name),
      json::optional("environment", &EndpointForm::environment));
  return r;
}

// An absent file becomes JSON null. Otherwise the file's own compact text is parsed back, so the
// screen sees the members as the serializer writes them.
nlohmann::ordered_json file_json(const std::optional<ec::EndpointFile>& file) {
  if (!file) return nullptr;
  return nlohmann::ordered_json::parse(ec::endpoint_file_compact(*file));
}

}  // namespace

Result<EndpointForm> read_endpoint_form(const nlohmann::json& value) { return form_reader().read(value); }

Result<std::string> validate_base_url(std::string_view typed) {
  std::string_view t = without_trailing_slashes(text::trim_unicode_space(typed));
  if (t.empty()) return err("Server URL is required");
  std::string candidate(t);
  // The scheme has to be added before parsing: "localhost:8080" alone would be read as a scheme
  // named "localhost". The search covers the whole text, so "://" further along also prevents the
  // prefix.
  if (candidate.find("://") == std::string::npos) candidate = "https://" + candidate;
  auto parsed = url::parse(candidate);
  if (!parsed) return err(fmt::format("Invalid URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return err(fmt::format("Unsupported scheme '{}' (use https://)", parsed->scheme));
  if (!parsed->host || parsed->host->empty()) return err("URL has no host");
  if (parsed->query || parsed->fragment) return err("URL must not contain a query or fragment");
  return candidate;
}

// The base URL is the one input that can make this fail; the other fields are normalised or left
// unset.
Result<ec::EndpointFile> user_file_from_form(const EndpointForm& form, const std::optional<ec::EndpointFile>& current) {
  ec::EndpointFile file;
  auto base = validate_base_url(form.base_url);
  if (!base) return err(base.error());
  file.base_url = *base;
  if (auto path = filled(form.gateway_socketio_path)) {
    std::string p(without_trailing_slashes(*path));
    // A path made of slashes alone is not blank, so it gets here and becomes the root "/".
    if (p.empty()) p = "/";
    else if (p[0] != '/') p.insert(p.begin(), '/');
    file.gateway_socketio_path = p;
  }
  if (auto mirrors = filled(form.registry_mirrors)) {
    std::vector<std::string> list;
    std::size_t start = 0;
    const std::string& m = *mirrors;
    // For "a, b" the pieces are "a", an empty one between comma and blank, and "b". The last piece
    // sets end to 4 and start to 5, past the size, which ends the loop.
    while (start <= m.size()) {
      auto end = m.find_first_of(",; \n", start);
      if (end == std::string::npos) end = m.size();
      auto piece = without_trailing_slashes(text::trim_unicode_space(std::string_view(m).substr(start, end - start)));
      if (!piece.empty()) list.emplace_back(piece);
      start = end + 1;
    }
    file.registry_mirrors = std::move(list);
  }
  file.namespace_name = filled(form.namespace_name);
  file.environment = filled(form.environment);
  // The form has no inputs for these two members, so a file built from it alone would lose them.
  if (current) {
    file.image_url = current->image_url;
    file.telemetry = current->telemetry;
  }
  return file;
}

// Combines values in effect in this process with the files as they are now. After a save, "user"
// can therefore show a new address while "base_url" still shows the old one.
nlohmann::ordered_json get_endpoint_config() {
  auto user = ec::load_endpoint_file(ec::user_endpoint_config_path(), "user");
  auto machine = ec::load_endpoint_file(ec::machine_endpoint_config_path(), "machine");
  const std::string& base = ec::base_url_static();
  nlohmann::ordered_json view;
  view["base_url"] = base;
  view["base_url_source"] = std::string(ec::source_name(ec::effective_base_url().source));
  view["needs_setup"] = false;
  view["namespace"] = ec::namespace_static();
  view["gateway_socketio_path"] = ec::socketio_path_static();
  view["offline_cluster_mode"] = false;
  view["settings_visible"] = ec::endpoint_settings_available();
  view["custom_domain"] = !ec::is_first_party_endpoint(base);
  view["user"] = file_json(user);
  view["machine"] = file_json(machine);
  view["user_path"] = ec::user_endpoint_config_path().string();
  view["machine_path"] = ec::machine_endpoint_config_path().string();
  return view;
}

Result<nlohmann::ordered_json> set_endpoint_config(const AppHandle& app, const EndpointForm& form,
                                                   std::string_view base_url_in_effect, const SignOutRoutine& sign_out) {
  if (!ec::endpoint_settings_available()) return err(std::string(kEndpointSettingsUnavailable));
  auto current = ec::read_endpoint_file(ec::user_endpoint_config_path());
  // A current file that cannot be read counts as absent: the save goes ahead, with no image_url or
  // telemetry carried over.
  auto file = user_file_from_form(form, current.ok() ? *current : std::nullopt);
  if (!file) return err(file.error());
  const bool changed = ec::endpoint_base_url_differs(*file->base_url, base_url_in_effect);
  // Saving comes before the sign-out, so a failed write returns with the session and the stored
  // region untouched.
  auto path = ec::save_user_endpoint_file(*file);
  if (!path) return err(path.error());
  VLOG_INFO(kLogTarget, "[endpoint] saved user endpoint config to {} (base_url={}, changed={})", path->string(),
            *file->base_url, changed);
  if (changed) {
    // The new file is already in place here, so a failed sign-out is logged and the save still
    // reports success.
    if (auto out = sign_out(app); !out)
      VLOG_WARN(kLogTarget, "[endpoint] cluster-state wipe after base URL change failed: {}", out.error());
    (void)utils::store_delete(app, "selected_region");
  }
  nlohmann::ordered_json result;
  result["path"] = path->string();
  result["base_url_changed"] = changed;
  return result;
}

Result<nlohmann::ordered_json> test_endpoint_connection(std::string_view typed_base_url,
                                                        std::chrono::milliseconds timeout) {
  if (!ec::endpoint_settings_available()) return err(std::string(kEndpointSettingsUnavailable));
  auto base = validate_base_url(typed_base_url);
  if (!base) return err(base.error());
  const std::string probe = *base + "/api/v1/discovery";
  http::Request request;
  request.url = probe;
  request.timeout = timeout;
  // The body is not read: the status alone answers the question.
  request.on_body = [](std::string_view) { return false; };
  // Stays 0 until response headers arrive. The callback below writes to it by reference, so it has
  // to outlive the send.
  int status = 0;
  request.on_headers = [&](int s, const std::multimap<std::string, std::string>&) { status = s; };
  http::Client client;
  auto response = client.send(request);
  nlohmann::ordered_json result;
  // The decision rests on the status and not on the response's error, because refusing the body
  // can end the transfer early although the server answered.
  if (status == 0) {
    result["ok"] = false;
    result["status"] = nullptr;
    result["message"] = fmt::format("Could not reach {}: {}", probe, response.error_text);
    return result;
  }
  const bool ok = status >= 200 && status <= 299;
  result["ok"] = ok;
  result["status"] = status;
  result["message"] = ok ? fmt::format("Connected to {}", *base)
                         : fmt::format("{} returned HTTP {}", probe, varnex_api::status_text(status));
  return result;
}

std::vector<CommandRow> endpoint_rows() {
  std::vector<CommandRow> rows;
  rows.push_back(command({"get_endpoint_config", Form::Sync, kLogTarget, Entry::Neither}, args(), logs(),
                         []() -> Result<nlohmann::ordered_json> { return get_endpoint_config(); }));
  rows.push_back(command({"test_endpoint_connection", Form::Async, kLogTarget, Entry::Neither},
                         args(arg::text("baseUrl")), logs(),
                         [](std::string base_url) { return test_endpoint_connection(base_url); }));
  return rows;
}

}  // namespace varnex::desktop::commands
