/*
 * Runs two child processes for one test: a message bus on a socket in a temporary folder, and a
 * Python service on that bus. What happened comes back through a record file, which the event
 * queries and waits read afresh on each call. Steering goes the other way, one gdbus process per
 * command over the same bus, so commands need a bus that is running and not frozen. The service is
 * launched only once the bus socket exists and is stopped before the bus.
 */
#include "common/testing/logind_standin.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "common/testing/build_paths.h"
#include "common/testing/eventually.h"

namespace varnex::testing_support {
namespace {

namespace fsys = std::filesystem;

// Debian's interpreter: the one with python3-dbus and python3-gi, whatever else is first on PATH.
constexpr const char* kPython = "/usr/bin/python3";

fsys::path standin_dir() { return source_dir() / "standins" / "logind"; }

}  // namespace

// Each tool is tried by running it, and the first failure decides the text. The last check imports
// the modules with the same interpreter that start_bus launches.
std::string LogindStandin::unavailable() {
  if (run_tool({"dbus-daemon", "--version"}, {}, "", std::chrono::seconds(10)).exit_code != 0)
    return "dbus-daemon is not installed (package dbus-daemon)";
  if (run_tool({"gdbus", "help"}, {}, "", std::chrono::seconds(10)).exit_code != 0)
    return "gdbus is not installed (package libglib2.0-bin)";
  if (run_tool({kPython, "-c", "import dbus, dbus.mainloop.glib, gi.repository.GLib"}, {}, "",
               std::chrono::seconds(20))
          .exit_code != 0)
    return "python3 with dbus and gi is not installed (packages python3-dbus, python3-gi)";
  return "";
}

LogindStandin::LogindStandin() {
  // The address must name the same socket file that start_bus waits for.
  address_ = "unix:path=" + (dir_.path() / "system_bus").string();
  ready_ = start_bus();
}

bool LogindStandin::start_bus() {
  const fsys::path socket = dir_.path() / "system_bus";
  bus_ = std::make_unique<BackgroundTool>(std::vector<std::string>{
      "dbus-daemon", "--config-file=" + (standin_dir() / "bus.conf").string(), "--address=" + address_, "--nofork"});
  if (!wait_for_path(socket, std::chrono::seconds(20))) {
    ADD_FAILURE() << "the private bus did not come up at " << socket;
    return false;
  }
  // Ready events already in the record are counted before the launch, so one left by an earlier
  // start does not pass for this one: with 1 there, the wait needs 2.
  const std::size_t readies = events("ready").size();
  logind_ = std::make_unique<BackgroundTool>(std::vector<std::string>{
      kPython, (standin_dir() / "logind.py").string(), "--address", address_, "--record",
      (dir_.path() / "record.jsonl").string()});
  const bool up = wait_for([readies](const LogindStandin& s) { return s.events("ready").size() > readies; });
  if (!up) ADD_FAILURE() << "the logind stand-in did not take its name on " << address_;
  return up;
}

void LogindStandin::freeze_bus() const {
  // Unlike stop_bus, this leaves the process, its socket and its open connections in place, so
  // clients see silence rather than a disconnect.
  if (bus_) ::kill(bus_->pid(), SIGSTOP);
}

void LogindStandin::thaw_bus() const {
  if (bus_) ::kill(bus_->pid(), SIGCONT);
}

void LogindStandin::stop_bus() {
  logind_.reset();
  bus_.reset();
  std::error_code ec;
  // A leftover socket file would satisfy the wait in start_bus before the new daemon listens.
  fsys::remove(dir_.path() / "system_bus", ec);
}

bool LogindStandin::restart_bus() {
  stop_bus();
  ready_ = start_bus();
  return ready_;
}

LogindStandin::~LogindStandin() {
  // The stand-in first, so it does not see its bus go away under it.
  logind_.reset();
  bus_.reset();
}

std::vector<nlohmann::json> LogindStandin::events() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.path() / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions lets a line that is not complete JSON, such as one still being
    // written, be skipped; a later call reads it again. A missing file gives an empty list.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded()) out.push_back(std::move(event));
  }
  return out;
}

std::vector<nlohmann::json> LogindStandin::events(const std::string& kind) const {
  std::vector<nlohmann::json> out;
  for (auto& e : events())
    if (e.value("event", "") == kind) out.push_back(std::move(e));
  return out;
}

int LogindStandin::held_locks() const {
  // Derived from the whole record: 3 handed out and 1 closed gives 2.
  return static_cast<int>(events("handed_out").size()) - static_cast<int>(events("closed").size());
}

bool LogindStandin::wait_for(const std::function<bool(const LogindStandin&)>& done,
                             std::chrono::milliseconds limit) const {
  // The condition gets this object, so its calls to events() or held_locks() see new records on
  // each poll.
  return eventually([&] { return done(*this); }, limit, std::chrono::milliseconds(20));
}

ToolRun LogindStandin::control(const std::string& method, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.login1",
                                   "--object-path", "/com/varnex/LogindStandin", "--method",
                                   "com.varnex.LogindStandin.Control." + method};
  // Each argument stays one argv element after the method name, so a message with spaces needs no
  // shell quoting.
  argv.insert(argv.end(), args.begin(), args.end());
  // The levers judge success by gdbus's exit code alone.
  return run_tool(argv, {}, "", std::chrono::seconds(20));
}

bool LogindStandin::fail_next_inhibit(const std::string& error_name, const std::string& message) const {
  return control("FailNextInhibit", {error_name, message}).exit_code == 0;
}
bool LogindStandin::delay_next_inhibit(std::chrono::milliseconds delay) const {
  return control("DelayNextInhibit", {std::to_string(delay.count())}).exit_code == 0;
}
bool LogindStandin::never_answer_next_inhibit() const { return control("NeverAnswerNextInhibit", {}).exit_code == 0; }
bool LogindStandin::emit_prepare_for_sleep(bool start) const {
  return control("EmitPrepareForSleep", {start ? "true" : "false"}).exit_code == 0;
}

bool LogindStandin::emit_prepare_for_sleep_as_stranger(bool start) const {
  return control("EmitPrepareForSleepAsStranger", {start ? "true" : "false"}).exit_code == 0;
}

}  // namespace varnex::testing_support
