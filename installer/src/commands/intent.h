// What the process was started to do (`Stage1Intent`, one shared record per process), the application as the
// commands and the drivers see it, and the first answer the window asks for (`SetupStatus`).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "installer/src/setup/progress.h"

namespace varnex::installer {

// The application as commands and drivers see it.
struct InstallerApp {
  EventEmitter emit;               // any thread: sends an event to the window
  std::function<void(int)> exit;   // any thread: ends the event loop, and the process, with the code
  std::vector<std::string> args;   // the process's arguments after the program path
};

struct Stage1Intent {
  bool stage1 = false;
  bool resume = false;
  bool repair = false;
  bool wizard = false;
  bool uninstall = false;
  // A driver has been started in this process (set by the start-once guards, cleared by uninstall_retry).
  std::atomic<bool> started{false};
  // A driver, or one of the synchronous stage-1 commands, is running the pipeline or the uninstall. One machine
  // takes one run at a time: a second asks for this mark and is refused while it is held.
  std::atomic<bool> running{false};

  bool setup_mode() const { return stage1 || resume || repair; }
  // Takes the running mark; false when a run holds it already.
  bool try_begin_run() {
    bool expected = false;
    return running.compare_exchange_strong(expected, true);
  }
  void end_run() { running.store(false); }
};

// From the five mode switches (exact comparison); `started` and `running` false.
void fill_intent(Stage1Intent& intent, std::span<const std::string> args);

// The `SetupStatus` record: version, is_elevated, the five switches read from the command line again,
// simulate_reboot and last_error (null when none), members in this order.
nlohmann::ordered_json setup_status(std::span<const std::string> args);

}  // namespace varnex::installer
