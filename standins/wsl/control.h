// Fault switches of the `wsl.exe` stand-in, read from `$VARNEX_WSL_STATE/control.json` on every run, and the
// log of every invocation. The format is described in README.md beside this file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "standins/wsl/state.h"

namespace varnex::wsl_standin {

// A fixed answer for a command run inside a distribution.
struct Answer {
  std::string out;
  std::string err;
  int exit_code = 0;
};

struct Fault {
  std::string action;               // error, hang, delay or stall
  std::vector<std::string> match;   // a contiguous run of arguments; empty matches every run
  std::optional<long long> count;   // runs left; absent means every matching run
  std::string text;                 // error: the message, printed in UTF-16LE
  int exit_code = 1;                // error: the exit code
  std::string stream = "stderr";    // error: stdout, stderr or both
  long long ms = 0;                 // delay: milliseconds before the run goes on
  long long bytes = 0;              // stall: bytes an import copies before its disk stops growing
};

struct Control {
  bool utf16_bom = false;
  std::vector<Fault> faults;
  std::vector<std::string> corrupt;            // distributions whose commands fail with the corruption signature
  std::string corruption_text;                 // that signature
  std::map<std::string, std::string> states;   // fixed state words in listings
  bool states_in_plain_lists = false;          // a fixed state word does not hide its distribution from them
  bool wsl_installed = true;                   // false: every run answers that WSL is not installed
  bool wsl2_supported = true;                  // false: WSL 2 cannot be the default nor a distribution's version
  Answer hostname_i;                           // `hostname -I` inside
  Answer ip_route_default;                     // `ip -4 route show default` inside
};

// What this run must do before, or instead of, its own work.
struct RunFaults {
  long long delay_ms = 0;
  std::optional<long long> stall_after_bytes;  // an import's disk stops growing here and the run hangs
  std::optional<Fault> stop;                   // an error or a hang
};

struct ControlDecision {
  Control control;
  RunFaults faults;
};

// True when `pattern` occurs in `args` as a contiguous run (an empty pattern matches everything).
bool args_match(const std::vector<std::string>& args, const std::vector<std::string>& pattern);

// Parses control-file text; an empty text gives the defaults.
Result<Control> parse_control(const std::string& text);

// Reads the control file under its lock, picks the faults that match this run's arguments and counts the
// chosen ones down, writing the file back when a count changed.
Result<ControlDecision> take_faults(const StateDir& state, const std::vector<std::string>& args);

// A fresh import is a fresh disk: unregistering a distribution clears its corruption switch.
void forget_corruption(const StateDir& state, const std::string& name);

// Appends one JSON line {time, pid, args, cwd} to the invocation log.
void log_invocation(const StateDir& state, const std::vector<std::string>& args);

}  // namespace varnex::wsl_standin
