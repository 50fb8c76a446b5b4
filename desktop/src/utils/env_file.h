// The runtime environment file (data folder + .env): the settings the local runtime's containers need. Reading
// and writing it, the completeness check, the compose overrides added in memory, and the lookup of the
// installer configuration files beside the program.
//
// Written files begin with the line "# varnex-env 2"; in such a file a value in double quotes carries
// backslash escapes, so any value (line breaks, quotes at its ends, any byte) reads back exactly as written.
// A file without that line is read by the plain grammar: quotes stripped, nothing interpreted.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/tasks/tasks.h"
#include "common/endpoint_config/endpoint_settings.h"

namespace varnex::desktop::utils {

using EnvMap = std::map<std::string, std::string>;
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::array<std::string_view, 6> REQUIRED_ENV_KEYS = {
    "GATEWAY_URL", "CONNECTION_TOKEN", "MACHINE_ID", "ORCHESTRATOR_IMAGE", "IMAGE_REGISTRY",
    "VARNEX_LOCAL_RUNTIME_IMAGE"};

// The first line of every file this program writes; it switches the reader to escaped values.
inline constexpr std::string_view ENV_FILE_HEADER = "# varnex-env 2";

// data folder + .env
std::filesystem::path env_file_path();

// A missing file reads as an empty map; an unreadable or non-UTF-8 file gives "Failed to read {}: {}".
Result<EnvMap> read_env_file(const std::filesystem::path& path);
Result<EnvMap> load_env_file();
// Whatever entries the grammar finds in the file's bytes, also where the file is not UTF-8 text (for the
// secrets, which must be hidden even when the file is damaged). `error` is read_env_file's text when the file is
// not sound; `readable` is false when its bytes could not be read at all (no entries then).
struct EnvFileSalvage {
  EnvMap env;
  std::string error;
  bool readable = true;
};
EnvFileSalvage salvage_env_file(const std::filesystem::path& path);

// True when every required key is present and non-empty; logs each key's length, never its value.
Result<bool> env_file_is_complete(const std::filesystem::path& path);
Result<bool> check_env_file();

// Merges the entries into the file (other keys keep their values) and replaces it atomically, mode 0600. A file
// that cannot be read (not UTF-8, a folder in its place) is moved aside to ".env.corrupt-<Unix seconds>" first
// and the entries start a fresh file. Writers in this process take turns. Blocks; call it from a worker thread, or use write_env_file_async.
Status write_env_file(const std::filesystem::path& path, const EnvEntries& entries);
// Removes the temporary files a killed writer of the runtime environment file left beside it. Start-up calls it
// once this process is the only instance, before anything writes the file.
void remove_stale_env_temporaries();
// The same on the task runtime; the result arrives through the one-shot.
tasks::OneShot<Status> write_env_file_async(std::filesystem::path path, EnvEntries entries);

// The five compose override pairs: ORCHESTRATOR_ENTRYPOINT, GATEWAY_SOCKETIO_PATH, ENVIRONMENT, LOKI_DISABLED,
// OTEL_LOGS_DISABLED, in this order. The first form uses this process's endpoint settings.
EnvEntries compose_overrides(const std::optional<std::string>& image);
EnvEntries compose_overrides(const std::optional<std::string>& image, const endpoint_config::EndpointSettings& settings);
// Adds the overrides for the map's ORCHESTRATOR_IMAGE to the map in place; the file is not changed.
void apply_compose_overrides(EnvMap& env);
void apply_compose_overrides(EnvMap& env, const endpoint_config::EndpointSettings& settings);

// "/app/debug.sh" for a -dev or -analysis image (or, without an image, a dev/test/analysis namespace), else
// "/app/orchestrator".
std::string orchestrator_entrypoint_for(const std::optional<std::string>& image);
std::string orchestrator_entrypoint_for(const std::optional<std::string>& image, std::string_view namespace_name);

// The installer configuration file or folder (empty name): beside the program first, then USERPROFILE\.varnex;
// the first that exists, else the first candidate; "Failed to resolve varnex config path" when there is none.
Result<std::filesystem::path> resolve_config_path(std::string_view name);

// The grammar itself (also what the fuzz target drives).
EnvMap parse_env_text(std::string_view text);
// The whole file text for a map: the header line, then one KEY="escaped value" line per entry.
std::string format_env_text(const EnvMap& env);
// Whether a key given to write_env_file can be written so that it reads back as the same key and nothing else.
bool is_writable_env_key(std::string_view key);

}  // namespace varnex::desktop::utils
