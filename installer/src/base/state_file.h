// The installer's small state files (the last error, the endpoint overrides), read whole and bounded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace varnex::installer {

// The last-error and endpoint files are read up to this size.
inline constexpr std::size_t kMaxStateFileBytes = 1024 * 1024;

// Reads one of the installer's small state files whole, up to kMaxStateFileBytes.
enum class StateFileRead { Ok, Missing, Unreadable, TooLarge };
StateFileRead read_state_file(const std::filesystem::path& path, std::string& out);

}  // namespace varnex::installer
