// Which deployment of the hosted service the program works against. Every setting comes from the first source
// that has it: an environment variable, the per-user endpoint file, the per-machine endpoint file, the build's
// value, the default. The process-wide values are fixed at first use; a saved endpoint applies at the next start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace varnex::endpoint_config {

// The `telemetry` object of an endpoint file: each switch on, off or unset.
struct TelemetryToggles {
  std::optional<bool> otlp;
  std::optional<bool> sentry;
  std::optional<bool> loki;
  bool operator==(const TelemetryToggles&) const = default;
};

// One `endpoint.json`. An existing file that sets nothing has every member absent; a missing file is no
// EndpointFile at all.
struct EndpointFile {
  std::optional<std::string> base_url;
  std::optional<std::string> namespace_name;  // `namespace`
  std::optional<std::string> gateway_socketio_path;
  std::optional<std::vector<std::string>> registry_mirrors;
  std::optional<std::string> environment;
  std::optional<std::string> image_url;
  std::optional<TelemetryToggles> telemetry;
  bool operator==(const EndpointFile&) const = default;
};

// Where a resolved value came from, highest precedence first.
enum class EndpointSource { Env, User, Machine, Build, Default };
std::string_view source_name(EndpointSource source);  // "env", "user", "machine", "build", "default"

struct ResolvedSetting {
  std::string value;
  EndpointSource source;
  bool operator==(const ResolvedSetting&) const = default;
};

// --- The document -------------------------------------------------------------------------------------------

// Strict reading: a duplicate key, a value of the wrong type anywhere (a string "false" as a switch included) or
// anything but white space after the object makes the whole document invalid. Unknown keys are skipped; null
// is absent.
Result<EndpointFile> parse_endpoint_file(std::string_view text);
// The file form: keys in a fixed order, absent members left out, two-space indentation, no final line break.
std::string endpoint_file_text(const EndpointFile& file);
// The same document in compact form, for the web interface.
std::string endpoint_file_compact(const EndpointFile& file);

// --- The files ----------------------------------------------------------------------------------------------

// VARNEX_USER_ENDPOINT_CONFIG when set and not blank, else <roaming application data>\Varnex\endpoint.json.
std::filesystem::path user_endpoint_config_path();
// VARNEX_MACHINE_ENDPOINT_CONFIG when set and not blank, else <program data>\Varnex\Desktop\endpoint.json.
std::filesystem::path machine_endpoint_config_path();

// The file holds a few URLs and names: a larger one is refused unread rather than read whole.
inline constexpr std::size_t kMaxEndpointFileBytes = 64 * 1024;

// No file when it does not exist; "failed to read {path}: {why}" or "invalid {path}: {why}" when it cannot be
// used (larger than kMaxEndpointFileBytes: "the file is larger than 65536 bytes"); an EndpointFile with nothing
// set when it holds only white space.
Result<std::optional<EndpointFile>> read_endpoint_file(const std::filesystem::path& path);
// As read_endpoint_file, but a file that cannot be used is reported with one "[endpoint_config]" line on
// standard error and then treated as missing. `source` is "user" or "machine".
std::optional<EndpointFile> load_endpoint_file(const std::filesystem::path& path, std::string_view source);
// Whether either endpoint file exists (an empty or invalid one counts).
bool endpoint_settings_available();
// Writes the user file atomically (a unique temporary name beside it, then a rename) and returns its path.
Result<std::filesystem::path> save_user_endpoint_file(const EndpointFile& file);
// Removes temporary files that a killed writer of the user file left beside it. Called once at start-up.
void remove_stale_endpoint_temporaries();

// --- Resolution ---------------------------------------------------------------------------------------------

// Reads one environment variable; nothing when it is unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

// Everything resolution looks at. The process-wide values use the process environment and endpoint_files().
struct EndpointSources {
  EnvLookup env;
  std::optional<EndpointFile> user;
  std::optional<EndpointFile> machine;
};

// The first of: the variable (trimmed, when not blank), the user file's member, the machine file's member
// (each trimmed, when not blank), the build value (trimmed, when given and not blank), the default unchanged.
ResolvedSetting resolve_endpoint_setting(const EndpointSources& sources, std::string_view variable,
                                         std::optional<std::string> EndpointFile::*key,
                                         std::optional<std::string_view> build_value, std::string_view fallback);

// The service base URL, trimmed and without trailing "/".
ResolvedSetting effective_base_url(const EndpointSources& sources);
ResolvedSetting resolve_namespace(const EndpointSources& sources);
// Trimmed, without trailing "/", with "/" in front ("" becomes "/").
std::string normalize_socketio_path(std::string_view path);
std::string resolve_socketio_path(const EndpointSources& sources);
// Absent when only the (empty) default applies.
std::optional<std::string> resolve_orchestrator_namespace(const EndpointSources& sources);
// Absent means "use the built-in registries"; a custom base URL without mirrors gives an empty list.
std::optional<std::vector<std::string>> resolve_registry_mirrors(const EndpointSources& sources,
                                                                 std::string_view base_url);

enum class TelemetryKind { Sentry, Otlp, Loki };
// The off variable (any non-blank value) wins, then the on variable, then the user file's switch, then the
// machine file's; with nothing set error reports and OTLP are on and Loki is unset.
std::optional<bool> telemetry_toggle_enabled(const EndpointSources& sources, TelemetryKind kind);

// --- Process-wide values (computed once, on first use, safe from any thread) -------------------------------

struct EndpointFiles {
  std::optional<EndpointFile> user;
  std::optional<EndpointFile> machine;
};
const EndpointFiles& endpoint_files();
// The process environment (read now) with endpoint_files().
EndpointSources process_sources();

const std::string& base_url_static();
const std::string& namespace_static();
const std::string& socketio_path_static();
const std::optional<std::string>& orchestrator_namespace_static();
const std::optional<std::vector<std::string>>& registry_mirrors_static();
// Reads the environment again on every call; the files come from endpoint_files().
ResolvedSetting effective_base_url();
std::optional<bool> telemetry_toggle_enabled(TelemetryKind kind);

// --- URL tests ----------------------------------------------------------------------------------------------

// The host of the program's own web interface (its local origin); counted as first-party.
inline constexpr std::string_view kWebInterfaceHost = "localhost";

// "scheme://host[:port]/path" (host lower case, default port and trailing "/" dropped, no user, query or
// fragment); the trimmed text itself when it is no URL.
std::string normalize_endpoint_url(std::string_view text);
bool endpoint_base_url_differs(std::string_view a, std::string_view b);
// The maker's domain and its subdomains, "localhost", "127.0.0.1" and the web interface's host.
bool is_first_party_endpoint(std::string_view url);

}  // namespace varnex::endpoint_config
