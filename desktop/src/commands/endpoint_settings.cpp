/*
 * Serves the endpoint settings screen: it shows the configuration, saves the form and tests a
 * typed server, and wraps these as command rows. The view combines values in effect in this
 * process with both files read from disk. A save validates the form, compares its base URL with
 * the one in effect, writes the file and then signs out if the two differ. The connection test
 * shares the address check with the save but writes nothing, and it counts time spent queued
 * against its own limit.
 */
#include "desktop/src/commands/endpoint_settings.h"

#include "common/tasks/tasks.h"

#include <utility>

#include <fmt/format.h>

#include "common/http/http_client.h"
#include "common/json/strict_json.h"
#include "common/log/log.h"
#include "common/text/strings.h"
#include "common/url/url.h"
#include "desktop/src/commands/sign_out.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;
namespace ec = endpoint_config;

bool blank(const std::optional<std::string>& v) { return !v || text::trim_unicode_space(*v).empty(); }

// Turns blank text into an absent value, so a cleared input removes the member from the saved file
// instead of storing an empty string.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& v) {
  if (blank(v)) return std::nullopt;
  return std::string(text::trim_unicode_space(*v));
}

// Collects characters until a separator and then flushes the piece. "a/, b;" gives "a" and "b":
// the slash is stripped, and the empty pieces around the blank and after the semicolon are
// dropped.
std::vector<std::string> split_mirrors(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    std::string cleaned = text::without_trailing_slashes(text::trim_unicode_space(piece));
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
    // Cleared even when nothing was kept, so a piece of slashes alone does not run into the next
    // host.
    piece.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == ' ' || c == '\n')
      flush();
    else
      piece.push_back(c);
  }
  // The last host usually has no separator after it and would be lost without this flush.
  flush();
  return out;
}

nlohmann::ordered_json file_or_null(const std::optional<ec::EndpointFile>& file) {
  if (!file) return nullptr;
  return nlohmann::ordered_json::parse(ec::endpoint_file_compact(*file));
}

// The function-local static is initialised once, on first use, and the returned reference stays
// valid for later calls. The JSON names here are the form's contract with the screen; "namespace"
// differs from its C++ field.
const json::RecordReader<EndpointForm>& form_reader() {
  static const auto r = json::record<EndpointForm>(
      "EndpointForm", json::required("base_url", &EndpointForm::base_url),
      json::optional("gateway_socketio_path", &EndpointForm::gateway_socketio_path),
      json::optional("registry_mirrors", &EndpointForm::registry_mirrors),
      json::optional("namespace", &EndpointForm::namespace_name),
      json::optional("environment", &EndpointForm::environment));
  return r;
}

}  // namespace

Result<EndpointForm> read_endpoint_form(const nlohmann::json& value) { return form_reader().read(value); }

Result<std::string> validate_base_url(std::string_view typed) {
  // The local variable does not hide the text namespace, since a name before "::" is looked up
  // among namespaces, types and templates only. Input such as " /// " is empty after both trims
  // and fails below.
  std::string text = text::without_trailing_slashes(text::trim_unicode_space(typed));
  if (text.empty()) return err("Server URL is required");
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto parsed = url::parse(text);
  if (!parsed) return err(fmt::format("Invalid URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return err(fmt::format("Unsupported scheme '{}' (use https://)", parsed->scheme));
  if (!parsed->host || parsed->host->empty()) return err("URL has no host");
  if (parsed->query || parsed->fragment) return err("URL must not contain a query or fragment");
  return text;
}

Result<ec::EndpointFile> endpoint_file_from_form(const EndpointForm& form, const std::optional<ec::EndpointFile>& current) {
  ec::EndpointFile out;
  auto base = validate_base_url(form.base_url);
  if (!base) return err(base.error());
  out.base_url = std::move(base).value();
  // Blank input leaves the path unset, while slashes alone mean the root. "///" is stripped to
  // nothing and then stored as "/", and "a/" becomes "/a".
  if (!blank(form.gateway_socketio_path)) {
    std::string path = text::without_trailing_slashes(text::trim_unicode_space(*form.gateway_socketio_path));
    if (path.empty())
      path = "/";
    else if (path.front() != '/')
      path.insert(path.begin(), '/');
    out.gateway_socketio_path = std::move(path);
  }
  // Text holding nothing but separators is not blank, so ",;" stores an empty list instead of
  // leaving the member unset.
  if (!blank(form.registry_mirrors)) out.registry_mirrors = split_mirrors(text::trim_unicode_space(*form.registry_mirrors));
  out.namespace_name = trimmed_or_absent(form.namespace_name);
  out.environment = trimmed_or_absent(form.environment);
  // The new file starts out empty, and the form cannot supply these two values, so they have to be
  // copied from the current one. A current namespace or environment is deliberately not used as a
  // fallback for a blank input.
  if (current) {
    out.image_url = current->image_url;
    out.telemetry = current->telemetry;
  }
  return out;
}

// The "user" and "machine" members are null when no file was loaded, but their paths are reported
// either way.
nlohmann::ordered_json endpoint_config_view() {
  const auto user = ec::load_endpoint_file(ec::user_endpoint_config_path(), "user");
  const auto machine = ec::load_endpoint_file(ec::machine_endpoint_config_path(), "machine");
  nlohmann::ordered_json v;
  v["base_url"] = ec::base_url_static();
  v["base_url_source"] = std::string(ec::source_name(ec::effective_base_url().source));
  v["needs_setup"] = false;
  v["namespace"] = ec::namespace_static();
  v["gateway_socketio_path"] = ec::socketio_path_static();
  v["offline_cluster_mode"] = false;
  v["settings_visible"] = ec::endpoint_settings_available();
  v["custom_domain"] = !ec::is_first_party_endpoint(ec::base_url_static());
  v["user"] = file_or_null(user);
  v["machine"] = file_or_null(machine);
  v["user_path"] = ec::user_endpoint_config_path().string();
  v["machine_path"] = ec::machine_endpoint_config_path().string();
  return v;
}

Result<EndpointSaveResult> set_endpoint_config(const AppHandle& app, UserInfoState& state, const EndpointForm& form,
                                               const services::ComposeRunner& compose) {
  if (!ec::endpoint_settings_available()) return err("Endpoint settings are not available in this build");
  auto current = ec::read_endpoint_file(ec::user_endpoint_config_path());
  // A read error is treated like a missing file, so a damaged user file does not block saving a
  // new one.
  const std::optional<ec::EndpointFile> current_file = current ? *current : std::nullopt;
  auto next = endpoint_file_from_form(form, current_file);
  if (!next) return err(next.error());
  // The comparison is with the URL this process runs on, not with the one in the previous file.
  // Saving a new server twice before a restart therefore counts as a change both times.
  const bool changed = ec::endpoint_base_url_differs(*next->base_url, ec::base_url_static());
  // Nothing has been altered up to this point, so a refused form or a failed write leaves the
  // session and the store as they were.
  auto saved = ec::save_user_endpoint_file(*next);
  if (!saved) return err(saved.error());
  VLOG_INFO(kEndpointCommandsLogTarget, "[endpoint] saved user endpoint config to {} (base_url={}, changed={})",
            saved->string(), *next->base_url, changed ? "true" : "false");
  if (changed) {
    // A sign-out error does not undo the saved file or skip forgetting the region; it is logged
    // and the caller still gets a success.
    if (auto signed_out = sign_out(app, state, compose); !signed_out)
      VLOG_WARN(kEndpointCommandsLogTarget, "[endpoint] cluster-state wipe after base URL change failed: {}",
                signed_out.error());
    (void)utils::store_delete(app, "selected_region");
  }
  return EndpointSaveResult{*saved, changed};
}

// An error result means that the test could not be made, through hidden settings or a bad address.
// A server that is silent or answers with a failure status is a normal result with ok set to
// false.
Result<EndpointTestResult> test_endpoint_connection(std::string_view base_url) {
  if (!ec::endpoint_settings_available()) return err("Endpoint settings are not available in this build");
  auto valid = validate_base_url(base_url);
  if (!valid) return err(valid.error());
  const std::string probe = fmt::format("{}/api/v1/discovery", *valid);
  http::Request request;
  request.url = probe;
  // The time-out counts from the call: one that waited for a free slot of the network pool (a flood of probes)
  // has that much less, and one that waited it all out answers at once without connecting.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kEndpointTestTimeout -
                                                                          tasks::current_job_queued_for());
  // A job that queued for 4 s has 11 s left; one that queued for 15 s or more stops here. A
  // remainder below one millisecond is cut to zero and also counts as used up.
  if (left <= std::chrono::milliseconds(0))
    return EndpointTestResult{false, std::nullopt,
                              fmt::format("Could not reach {}: Timeout was reached (no free connection within {}s)",
                                          probe, std::chrono::duration_cast<std::chrono::seconds>(kEndpointTestTimeout).count())};
  request.timeout = left;
  // The answer's body is not read: only its status counts.
  request.on_body = [](std::string_view) { return false; };
  const auto answer = http::send(request);
  // Both conditions are needed: refusing the body may make the answer report an error although a
  // status was received, and such an answer must still be judged by its status.
  if (!answer.ok() && answer.status == 0)
    return EndpointTestResult{false, std::nullopt, fmt::format("Could not reach {}: {}", probe, answer.error_text)};
  if (answer.status >= 200 && answer.status <= 299)
    return EndpointTestResult{true, answer.status, fmt::format("Connected to {}", *valid)};
  const std::string phrase = http::reason_phrase(answer.status);
  return EndpointTestResult{false, answer.status,
                            fmt::format("{} returned HTTP {} {}", probe, answer.status,
                                        phrase.empty() ? std::string("<unknown status code>") : phrase)};
}

std::vector<CommandRow> endpoint_settings_rows() {
  std::vector<CommandRow> out;
  const std::string target(kEndpointCommandsLogTarget);
  out.push_back(command({"get_endpoint_config", Form::Sync, target, Entry::Neither}, args(), logs(),
                        []() -> Result<nlohmann::ordered_json> { return endpoint_config_view(); }));
  // The handler gets the signed-in user's state from the app's managed state, since a changed base
  // URL has to clear it.
  out.push_back(command({"set_endpoint_config", Form::Async, target},
                        args(arg::record<EndpointForm>("form", &read_endpoint_form), arg::app(),
                             arg::state<UserInfoState>("userInfoState")),
                        logs(),
                        [](EndpointForm form, AppHandle app,
                           std::shared_ptr<UserInfoState> state) -> Result<nlohmann::ordered_json> {
                          // No compose runner is passed, so the sign-out gets the
                          // default-constructed one.
                          auto saved = set_endpoint_config(app, *state, form);
                          if (!saved) return err(saved.error());
                          nlohmann::ordered_json o;
                          o["path"] = saved->path.string();
                          o["base_url_changed"] = saved->base_url_changed;
                          return o;
                        }));
  // Marked as waiting on the network, so a call may queue for a slot first;
  // test_endpoint_connection takes that wait off its time-out.
  out.push_back(command({"test_endpoint_connection", Form::Async, target, Entry::Neither}, args(arg::text("baseUrl")),
                        logs(), [](std::string base_url) -> Result<nlohmann::ordered_json> {
                          auto tested = test_endpoint_connection(base_url);
                          if (!tested) return err(tested.error());
                          nlohmann::ordered_json o;
                          o["ok"] = tested->ok;
                          // The status member is always present, and null when no server answered,
                          // so the screen need not tell a missing member from a failed connection.
                          o["status"] = tested->status ? nlohmann::ordered_json(*tested->status) : nullptr;
                          o["message"] = tested->message;
                          return o;
                        })
                    .waiting_on_network());
  return out;
}

}  // namespace varnex::desktop::commands
