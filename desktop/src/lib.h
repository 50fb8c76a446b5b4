// The desktop program's start-up: everything between the process start and the window framework's event loop,
// in one fixed order.
#pragma once

namespace varnex::desktop {

// The program entry: web view data folder, old web view folders, the stage-1 switches, the per-user hand-off,
// error reporting, plug-ins, logging, the context, then the event loop. Returns the process exit code.
int desktop_main(int argc, char** argv);

}  // namespace varnex::desktop
