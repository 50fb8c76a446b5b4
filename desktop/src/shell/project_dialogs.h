// The project commands' native warnings, shown through the window framework's dialog plug-in (whose scripted
// answers stand in for the user in tests).
#pragma once

#include <memory>

#include "desktop/src/commands/file/file_upload.h"
#include "desktop/src/commands/open_project.h"
#include "framework/app.h"
#include "framework/plugins/basic.h"

namespace varnex::desktop::shell {

// Dialogs that run on the window's thread and hand their answer back to the waiting command.
std::shared_ptr<commands::ProjectDialogs> make_project_dialogs(framework::Application& app,
                                                               std::shared_ptr<framework::DialogPlugin> plugin);

// The native dialog for choosing existing files for one window; what the user picks is recorded as handed to
// that window.
std::shared_ptr<commands::file::FilePicker> make_file_picker(framework::Application& app,
                                                             std::shared_ptr<framework::DialogPlugin> plugin);

}  // namespace varnex::desktop::shell
