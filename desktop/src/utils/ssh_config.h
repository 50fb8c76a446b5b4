// The user's OpenSSH client configuration as the SSH features read it: where the file and the SSH folder are
// (VARNEX_SSH_CONFIG_PATH, VARNEX_SSH_HOME, HOME, USERPROFILE), its IdentityFile values, and path text that
// works for both Windows-form folders (`C:\Users\ana`) and host folders (`/home/ana`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex::desktop::utils {

// The folder that holds `.ssh`: VARNEX_SSH_HOME when set and not blank (used untrimmed), else HOME when set
// (an empty HOME means none, and USERPROFILE is then not consulted), else USERPROFILE when set and not empty.
std::optional<std::string> ssh_home();

// `.ssh` in ssh_home(); the folder need not exist.
std::optional<std::string> ssh_dir();

// VARNEX_SSH_CONFIG_PATH when set and not blank, else `config` in ssh_dir(); the file need not exist.
std::optional<std::string> ssh_config_path();

// One configuration line as (keyword, value); nothing for a blank or comment line. Values are taken as written.
std::optional<std::pair<std::string, std::string>> split_config_line(std::string_view line);

// The IdentityFile values outside Match blocks, in file order, surrounding double quotes stripped, each once.
std::vector<std::string> parse_identity_files(std::string_view text);

// parse_identity_files of the configuration file; empty when there is no path or it cannot be read.
std::vector<std::string> identity_files();

// Path text helpers. A Windows-form base joins with `\` (a `/` in the part becomes `\`), any other with `/`.
std::string join_path_text(std::string_view base, std::string_view part);

// The host path a path text names: Windows-form text through the drive mapping, anything else as it is
// (relative text stays relative to the working folder).
std::filesystem::path host_path_of(std::string_view text);

// Path order, component by component: a drive prefix before a root, both before names; names by their bytes.
// Both separators split; repeated separators count once.
int compare_path_text(std::string_view a, std::string_view b);

}  // namespace varnex::desktop::utils
