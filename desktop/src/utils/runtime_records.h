// The signed-in user's runtime records: the runtime's `.env` and the store's gateway, instance and image keys.
// A sign-out's wipe removes them one by one over several seconds (the engine steps between run in the
// distribution, which a reset may be importing anew), while a fresh sign-in and set-up may already be writing
// the next user's records. Both go through this one lock: the wipe holds it from its first step to its last, and
// every writer holds it while it writes, so a late removal of the wipe never falls after a newer write.
#pragma once

#include <mutex>

namespace varnex::desktop::utils {

[[nodiscard]] std::unique_lock<std::mutex> lock_runtime_records();

}  // namespace varnex::desktop::utils
