// The registration record WSL keeps for each distribution in the calling user's registry:
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Lxss\{id} with DistributionName and BasePath (the
// install folder in Windows form), State and Version. Programs that look for distributions in the registry (the
// installer's scan of every user's registrations) find the stand-in's there as they would find the real tool's.
// Best effort: a registry that cannot be written leaves the stand-in's own table as the truth.
#pragma once

#include <filesystem>
#include <string_view>

namespace varnex::wsl_standin {

inline constexpr std::string_view kLxssKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";

// Adds a record for a distribution that has just been registered.
void mirror_registration(std::string_view name, const std::filesystem::path& install_dir, int version);
// Removes every record that names the distribution (names compare without regard to case, as WSL's do).
void forget_registration(std::string_view name);

}  // namespace varnex::wsl_standin
