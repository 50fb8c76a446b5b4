#include "installer/src/shell/uninstall.h"

namespace varnex::installer {

// This build carries no removal steps yet: a run fails at once and says so.
Status uninstall_driver(const EventEmitter&, bool) { return err("the uninstall driver is not available in this build"); }

}  // namespace varnex::installer
