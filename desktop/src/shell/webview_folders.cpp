#include "desktop/src/shell/webview_folders.h"

#include "common/app_folders/paths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace varnex::desktop::shell {

namespace fsys = std::filesystem;

void reset_legacy_webview_folders() {
  const char* base = std::getenv("LOCALAPPDATA");
  // An empty value would name folders relative to the working folder; nothing of ours lives there.
  if (!base || !*base || !text::is_valid_utf8(base)) return;
  for (const char* name : {"com.varnex.desktop", "Varnex Desktop"}) {
    const fsys::path folder = app_folders::host_path(app_folders::path_join(base, name));
    std::error_code ec;
    (void)fsys::symlink_status(folder, ec);
    if (ec) continue;
    fsys::remove_all(folder, ec);
  }
}

}  // namespace varnex::desktop::shell
