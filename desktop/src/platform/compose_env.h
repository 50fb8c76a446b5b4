// Handing environment variables from the host to commands inside `varnex-vm`: the shell file
// /run/varnex/env that a bash inside the distribution sources, its push, and docker compose run with it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/process/cli.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/utils/env_file.h"

namespace varnex::desktop::platform {

// The file holds the connection token and root sources it, so it lives in a folder only root can enter: in a
// shared folder such as /tmp another user could read it, or plant a link or a file of their own in its place.
inline constexpr const char* kVmEnvFolder = "/run/varnex";
// wsl::kVmEnvFile, the file itself, is declared with the wsl.exe runner, whose quick runs include its removal.

// The file holds the connection token, so it is written only by its owner-only copy script, and by one writer
// of this process at a time (a write that overlaps another could leave a mix of both maps).
std::mutex& vm_env_file_mutex();

// A name bash accepts as a variable: a letter or '_', then letters, digits and '_'.
bool is_shell_variable_name(std::string_view key);

// One line per variable: KEY="value" with \ $ ` " escaped, so a bash that sources the file gets each value back
// exactly (line feeds stay inside the quotes). A key that is not a shell variable name is refused:
// "Refusing environment variable with an invalid name: {key}".
Result<std::string> vm_env_file_content(const utils::EnvMap& vars);

// The script that stores its standard input as /run/varnex/env, readable by its owner only, replacing the file
// in one step. It makes the folder owner-only (mode 0700) and refuses a folder that is a link or belongs to
// another user; the new file is created under a fresh unguessable name in that folder, then renamed into place.
std::string vm_env_write_script();

// Writes the map into /run/varnex/env inside the distribution; a write still running past `limit` is killed and
// fails with the runner's time-out text.
Status write_env_to_wsl_async(const utils::EnvMap& env, const process::RunLimit& limit = {});

// Runs `docker compose` with the arguments inside the distribution, the map's variables exported (pushed first
// when the map is not empty, that push bounded by `limit` as well). The output whatever the exit code, or
// "Failed to run docker compose via WSL: {}" (also when `limit` ended it), or the push's error.
Result<process::ProcessOutput> docker_compose_via_wsl(const utils::EnvMap& env, const std::vector<std::string>& args,
                                                  const process::RunLimit& limit = {});

}  // namespace varnex::desktop::platform
