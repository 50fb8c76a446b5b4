// A private system bus (dbus-daemon) with the logind stand-in (standins/logind) on it, for one test; both are
// stopped when the object goes. Tests point DBUS_SYSTEM_BUS_ADDRESS at address(), read what the stand-in
// recorded, and steer it through its control object with gdbus.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/ssh_tools.h"
#include "common/testing/temp_dir.h"

namespace varnex::testing_support {

class LogindStandin {
 public:
  // Empty when dbus-daemon, gdbus or Debian's python3 with its dbus and gi modules is missing.
  static std::string unavailable();

  // Starts both and waits (bounded) until the stand-in owns its name; fails the running test otherwise.
  LogindStandin();
  ~LogindStandin();
  LogindStandin(const LogindStandin&) = delete;
  LogindStandin& operator=(const LogindStandin&) = delete;

  bool ready() const { return ready_; }
  // "unix:path=…"
  const std::string& address() const { return address_; }

  // Every recorded event, in order ({"event": "inhibit"|"handed_out"|"closed"|…, …}).
  std::vector<nlohmann::json> events() const;
  std::vector<nlohmann::json> events(const std::string& kind) const;
  // Locks handed out and not closed yet.
  int held_locks() const;
  // Waits (bounded) until `done` holds for the recorded events.
  bool wait_for(const std::function<bool(const LogindStandin&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // The control levers (see standins/logind/README.md). True when the call went through.
  bool fail_next_inhibit(const std::string& error_name = "org.freedesktop.DBus.Error.AccessDenied",
                         const std::string& message = "refused by the stand-in") const;
  bool delay_next_inhibit(std::chrono::milliseconds delay) const;
  bool never_answer_next_inhibit() const;
  bool emit_prepare_for_sleep(bool start) const;
  // The same signal broadcast by a connection that does not own login1.
  bool emit_prepare_for_sleep_as_stranger(bool start) const;

  // The bus daemon frozen (SIGSTOP) and running again (SIGCONT): it accepts nothing and answers nothing meanwhile.
  void freeze_bus() const;
  void thaw_bus() const;
  // The bus goes away (the daemon and the stand-in end, the socket is removed), then comes back on the same
  // address with a fresh stand-in; false when it did not come back in time.
  void stop_bus();
  bool restart_bus();

 private:
  ToolRun control(const std::string& method, const std::vector<std::string>& args) const;
  bool start_bus();

  TempDir dir_;
  std::string address_;
  std::unique_ptr<BackgroundTool> bus_;
  std::unique_ptr<BackgroundTool> logind_;
  bool ready_ = false;
};

}  // namespace varnex::testing_support
