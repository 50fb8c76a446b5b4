/*
 * Refuses a fixed set of commands to pages whose URL is not local and lets every other command
 * through, matching names exactly.
 */
#include "desktop/src/shell/page_access.h"

#include "framework/origin.h"

#include <fmt/format.h>

#include <array>

namespace varnex::desktop::shell {

bool embedded_interface_only(std::string_view command) {
  // The size must equal the number of names: unfilled entries would be empty and match an empty
  // command.
  static constexpr std::array<std::string_view, 6> kCommands = {
      "open_installer",   "set_endpoint_config", "download_file_stream", "clear_and_start_from_scratch",
      "verify_signature", "relaunch_app"};
  for (auto c : kCommands)
    if (c == command) return true;
  return false;
}

Status admit_program_command(std::string_view command, std::string_view page_url) {
  if (embedded_interface_only(command) && !framework::is_local_url(page_url))
    return err(fmt::format("Command {} not allowed by ACL", command));
  return {};
}

}  // namespace varnex::desktop::shell
