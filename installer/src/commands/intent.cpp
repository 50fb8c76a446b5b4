/*
 * Turns the process arguments into five mode flags, once into the shared record and once, by a
 * fresh look at the same arguments, into the JSON answer for the window. The answer therefore does
 * not depend on fill_intent having run.
 */
#include "installer/src/commands/intent.h"

#include <cstdlib>

#include "common/text/decode.h"
#include "common/winapi/elevation.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/switches.h"
#include "installer/src/setup/phases.h"

namespace varnex::installer {

void fill_intent(Stage1Intent& intent, std::span<const std::string> args) {
  intent.stage1 = has_flag(args, "--stage1");
  intent.resume = has_flag(args, "--resume");
  intent.repair = has_flag(args, "--repair");
  intent.wizard = has_flag(args, "--wizard");
  intent.uninstall = has_flag(args, "--uninstall");
}

nlohmann::ordered_json setup_status(std::span<const std::string> args) {
  nlohmann::ordered_json j;
  j["version"] = VARNEX_APP_VERSION;
  j["is_elevated"] = winapi::is_elevated();
  for (const char* flag : {"stage1", "resume", "repair", "wizard", "uninstall"})
    j[flag] = has_flag(args, std::string("--") + flag);
  j["simulate_reboot"] = simulate_reboot_requested();
  // Parsing the stored text back nests it as JSON instead of a quoted string.
  if (auto last = load_last_error()) j["last_error"] = nlohmann::ordered_json::parse(last_error_compact(*last));
  else j["last_error"] = nullptr;
  return j;
}

}  // namespace varnex::installer
