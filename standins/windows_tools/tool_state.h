// What the stand-ins of the Windows servicing tools (dism.exe, msiexec.exe, shutdown.exe) and the restart step
// share: one state folder with a folder per tool holding its `invocations.log` and `control.json`, and the
// states of the Windows optional features that DISM changes, a restart completes and wsl.exe follows.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace varnex::tools_standin {

// VARNEX_TOOLS_STATE, else ~/.local/state/varnex-tools.
std::filesystem::path state_root();
// state_root()/<tool>, created when missing.
std::filesystem::path tool_dir(std::string_view tool);

// Appends {"time", "pid", "args", "cwd"} as one JSON line to the file `log` (the wsl.exe stand-in keeps its own).
void append_invocation(const std::filesystem::path& log, const std::vector<std::string>& args);
// The same to <tool>/invocations.log.
void log_invocation(std::string_view tool, const std::vector<std::string>& args);

// <tool>/control.json: an empty object when the file is missing; an error when it is not a JSON object.
Result<nlohmann::json> read_control(std::string_view tool);

// Feature states, as DISM names them.
inline constexpr std::string_view kDisabled = "Disabled";
inline constexpr std::string_view kEnablePending = "Enable Pending";
inline constexpr std::string_view kEnabled = "Enabled";

// dism/features.json: feature name → state. A feature it does not name is Enabled (a machine that has it), so
// a missing file is a machine with every feature on.
std::filesystem::path features_file();
std::map<std::string, std::string> read_features();
std::string feature_state(std::string_view feature);
// Sets one feature's state (read-modify-write under a lock, replaced atomically).
Status set_feature_state(std::string_view feature, std::string_view state);
// What a restart does: every Enable Pending feature becomes Enabled. Gives the features it enabled.
Result<std::vector<std::string>> complete_pending_features();

// For wsl.exe: the feature's state when features.json names it, else nothing.
std::optional<std::string> listed_feature_state(std::string_view feature);

}  // namespace varnex::tools_standin
