// The user's OpenSSH client configuration as the SSH features read it: where the file and the SSH folder are
// (VARNEX_SSH_CONFIG_PATH, VARNEX_SSH_HOME, HOME, USERPROFILE), its Host blocks as host records, its
// IdentityFile values, the jump hosts that ProxyJump values need, the checks on a host typed by hand and on
// settings before they are stored, and path text that works for both Windows-form folders (`C:\Users\ana`)
// and host folders (`/home/ana`).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "desktop/src/ssh/ssh_settings_records.h"

namespace varnex::desktop::ssh {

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

inline constexpr const char* kSshConfigLogTarget = "varnex_desktop_lib::utils::ssh_config";

// A configuration file larger than this is not read (it is treated as unreadable), so a hostile file cannot
// hold the reader up or fill memory.
inline constexpr std::size_t kMaxSshConfigBytes = 1024 * 1024;

// The whole configuration file as UTF-8 text; the error text when it cannot be read, is too large or is not
// UTF-8.
Result<std::string> read_ssh_config_text(const std::string& path);

// The Host blocks' concrete aliases as host records, in file order (the first block naming an alias wins;
// blocks of only wildcard or negated patterns supply defaults). Include and Match blocks are not followed.
std::vector<SshHostSpec> parse_ssh_config(std::string_view text);

// parse_ssh_config of the configuration file; empty (with an info line) when it cannot be read. Never fails.
std::vector<SshHostSpec> read_config_hosts();

// The aliases a ProxyJump value names (user and numeric port stripped); none for an empty or "none" value.
std::vector<std::string> proxy_jump_aliases(std::string_view value);

// The chosen hosts followed by copies (marked implicit) of the pool hosts their ProxyJump chains reach; unknown
// aliases are logged once and skipped.
std::vector<SshHostSpec> expand_proxy_jumps(const std::vector<SshHostSpec>& chosen,
                                            const std::vector<SshHostSpec>& pool);

// A host typed as [user@]host[:port] or [user@][v6]:port, or the user's message for the first fault found.
Result<SshHostSpec> parse_manual_host(std::string_view input);

// The settings to store: one host per name, implicit hosts recomputed from the pool, Slurm heads only among
// the chosen hosts (else the Slurm message), adjacent repeats of a head collapsed.
Result<SshSettings> normalize_ssh_settings(SshSettings settings, const std::vector<SshHostSpec>& pool);

// Path text helpers. A Windows-form base joins with `\` (a `/` in the part becomes `\`), any other with `/`.
std::string join_path_text(std::string_view base, std::string_view part);

// The host path a path text names: Windows-form text through the drive mapping, anything else as it is
// (relative text stays relative to the working folder).
std::filesystem::path host_path_of(std::string_view text);

// Path order, component by component: a drive prefix before a root, both before names; names by their bytes.
// Both separators split; repeated separators count once.
int compare_path_text(std::string_view a, std::string_view b);

}  // namespace varnex::desktop::ssh
