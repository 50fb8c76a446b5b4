// The per-user folders of the desktop program (local application data, data, install) and the one place where
// the program's Windows-form path text is turned into a host path for the file system.
#pragma once

#include "common/text/decode.h"

#include <filesystem>
#include <string_view>

namespace varnex::app_folders {

// LOCALAPPDATA when set and valid UTF-8 (unchanged, even when empty); else USERPROFILE\AppData\Local; else
// C:\Users\Default\AppData\Local. Creates nothing.
std::filesystem::path local_app_data_dir();
// local_app_data_dir() + Varnex + Data: store.json, .env, logs, the web view's data, the distribution's disk.
std::filesystem::path app_data_dir();
// local_app_data_dir() + Varnex + App: the per-user copy of the program and the stage-1 result files.
std::filesystem::path app_install_dir();

// Appends one component the way the path's own form does: "/" after an absolute POSIX path, "\" otherwise
// (Windows-form text); no separator is added when the base is empty or already ends with one.
std::filesystem::path path_join(const std::filesystem::path& base, std::string_view part);

// Maps the program's path text to the host file system. Every file-system call of these modules goes through
// here: Windows-form text goes through the drive map of the Windows-facility layer; absolute POSIX paths (as
// tests use) pass unchanged.
std::filesystem::path host_path(const std::filesystem::path& path);

using text::is_valid_utf8;
using text::utf8_sequence_length;

}  // namespace varnex::app_folders
