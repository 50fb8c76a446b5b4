#include "installer/src/stage1/pipeline.h"

namespace varnex::installer {

// This build carries no phase runner yet: a run fails at once and says so.
Status run_stage1_pipeline(const EventEmitter&, bool, bool) {
  return err("the stage-1 pipeline is not available in this build");
}

}  // namespace varnex::installer
