// The web view data folders that older versions of the program left behind.
#pragma once

namespace varnex::desktop::shell {

// Removes %LOCALAPPDATA%\com.varnex.desktop and %LOCALAPPDATA%\Varnex Desktop (web view folders of older
// versions) with everything inside. Does nothing without LOCALAPPDATA; never fails; logs nothing.
void reset_legacy_webview_folders();

}  // namespace varnex::desktop::shell
