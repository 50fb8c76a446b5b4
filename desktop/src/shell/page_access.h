// Which pages may call which of the program's own commands. Most are open to every page the bridge admits;
// those that start programs (the program itself included), change where the program connects, write downloaded
// files, read any file a page names or wipe the local environment answer only the embedded interface, never a
// remote page.
#pragma once

#include "common/result.h"

#include <string_view>

namespace varnex::desktop::shell {

bool embedded_interface_only(std::string_view command);

// Fails with "Command {} not allowed by ACL" when a page at `page_url` may not call `command`.
Status admit_program_command(std::string_view command, std::string_view page_url);

}  // namespace varnex::desktop::shell
