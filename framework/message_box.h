// A message box of its own, for a program that has no window of its own (yet): an information box with one OK
// button, without an owner window, shown until the person closes it.
#pragma once

#include <string>
#include <vector>

#include "framework/config.h"

namespace varnex::framework {

// False (nothing shown) when there is no display to show it on. Call it on the thread that will run the program's
// window, before any window exists.
// The box offers `icon` to the desktop as its window icon.
bool show_message_box(const std::string& caption, const std::string& text, const std::vector<Icon>& icon = {});

}  // namespace varnex::framework
