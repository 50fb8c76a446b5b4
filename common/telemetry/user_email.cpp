/*
 * Keeps one process-wide string behind a reader-writer lock: readers share the lock and get a
 * copy, while the setter swaps in a new value under the exclusive lock.
 */
#include "common/telemetry/user_email.h"

#include "common/log/log.h"

#include <shared_mutex>
#include <utility>

namespace varnex::telemetry {
namespace {

struct EmailSlot {
  std::shared_mutex mutex;
  std::string telemetry_user_email = "anonymous";
};

EmailSlot& slot() {
  static EmailSlot* s = new EmailSlot();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

std::string current_telemetry_email() {
  // The return value is copied while the lock is still held.
  std::shared_lock lock(slot().mutex);
  return slot().telemetry_user_email;
}

void set_telemetry_email(std::string email) {
  std::unique_lock lock(slot().mutex);
  slot().telemetry_user_email = std::move(email);
}

void install_log_user_prefix() { varnex::log::set_user_email_source([] { return current_telemetry_email(); }); }

}  // namespace varnex::telemetry
