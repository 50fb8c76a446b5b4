// The endpoint values the installer and the desktop program share: overrides given on the installer's command
// line or in its environment, carried across the elevated relaunch and persisted into the machine endpoint file
// `endpoint.json` that the desktop program reads; and the values the installer itself uses, each resolved once.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::installer {

struct EndpointOverride {
  std::string_view switch_prefix;
  std::string_view variable;
  std::string_view key;
};
inline constexpr EndpointOverride kEndpointOverrides[] = {
    {"--image-url=", "VARNEX_IMAGE_URL", "image_url"},
    {"--base-url=", "VARNEX_BASE_URL", "base_url"},
    {"--namespace=", "VARNEX_NAMESPACE", "namespace"},
    {"--socketio-path=", "VARNEX_GATEWAY_SOCKETIO_PATH", "gateway_socketio_path"},
};

// Sets each override switch's variable in this process (the last occurrence wins) and returns the variable
// names set, in order. Blank values and values of quotes only are ignored.
std::vector<std::string> apply_endpoint_override_args(std::span<const std::string> args);
// "[\"A\", \"B\"]": how the start-up lines print a list of names.
std::string quoted_name_list(std::span<const std::string> names);
// The switches to add to an elevated relaunch's arguments for overrides known only from the environment.
std::vector<std::string> endpoint_override_relaunch_args(std::span<const std::string> args);
bool is_endpoint_override_arg(std::string_view arg);

// The same path rule as the desktop program's: VARNEX_MACHINE_ENDPOINT_CONFIG when not blank, else
// <ProgramData>\Varnex\Desktop\endpoint.json.
std::filesystem::path machine_endpoint_config_path();

// Writes the overrides from the environment into the machine endpoint file, keeping its other keys, with keys in
// byte order and two-space indentation, through a unique temporary name and a rename. Returns the keys written
// (none: the file is not touched). An existing file that cannot be read makes it fail (the file stays); an
// invalid one is set aside first.
Result<std::vector<std::string>> persist_endpoint_overrides();

struct MachineTelemetry {
  std::optional<bool> otlp;
  bool operator==(const MachineTelemetry&) const = default;
};
struct MachineEndpoint {
  std::optional<std::string> image_url;
  std::optional<std::string> base_url;
  std::optional<std::string> namespace_name;  // `namespace`
  MachineTelemetry telemetry;
  bool operator==(const MachineEndpoint&) const = default;
};
// Every field absent when the file is missing, unreadable, larger than 1 MiB or invalid.
MachineEndpoint load_machine_endpoint();

// Each computed on first use, then fixed for the process.
const std::string& resolved_image_url();
const std::string& resolved_base_url();
const std::string& resolved_namespace();
const std::string& resolved_otlp_endpoint();

// The resolution rules behind them, read now.
std::string resolve_image_url();
std::string resolve_base_url();
std::string resolve_namespace_value();
std::string resolve_otlp_endpoint();

}  // namespace varnex::installer
