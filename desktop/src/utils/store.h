// The settings store: one JSON object in the data folder's store.json, loaded at first use and then served
// from memory for the rest of the process. Every writing accessor saves the whole object at once.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/src/utils/app_handle.h"

namespace varnex::desktop::utils {

// data folder + store.json
std::filesystem::path store_path();

// A copy of the stored value; nullopt when the key is absent.
Result<std::optional<nlohmann::json>> store_get(const AppHandle& app, std::string_view key);
// The stored text; nullopt when absent; "Value for key '{}' is not a string" for any other value, null included.
Result<std::optional<std::string>> store_get_string(const AppHandle& app, std::string_view key);
// Sets the key (replacing any value), then saves. A failed save keeps the change in memory.
Status store_set(const AppHandle& app, std::string_view key, nlohmann::json value);
// Removes the key, then saves (also when the key was absent).
Status store_delete(const AppHandle& app, std::string_view key);
// Removes every key, then saves.
Status store_clear(const AppHandle& app);

// Tests only: forgets every in-memory store so the next use loads its file again.
void reset_stores_for_testing();

}  // namespace varnex::desktop::utils
