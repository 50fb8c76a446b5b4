#include "installer/src/stage1/testing/scripted_machine.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "common/fs/atomic_file.h"
#include "common/process/cli.h"
#include "common/testing/build_paths.h"
#include "common/winapi/paths.h"
#include "common/winapi/registry.h"

namespace varnex::installer::testing {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;

std::string path_with_standins() {
  const char* old = std::getenv("PATH");
  return (testing_support::binary_dir() / "standins" / "bin").string() + ":" + (old ? old : "/usr/bin:/bin");
}

// Each line is a JSON object with an "args" array. A missing log gives no runs, because the stream
// yields no lines, but a malformed line throws.
std::vector<std::vector<std::string>> runs_in(const fsys::path& log) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    out.push_back(json::parse(line).at("args").get<std::vector<std::string>>());
  }
  return out;
}

}  // namespace

// The later initialisers read tmp_, so it must be declared before them in the class.
ScriptedMachine::ScriptedMachine()
    : drive_("VARNEX_DRIVE_C", tmp_.path().string()),
      program_data_("ProgramData", "C:\\ProgramData"),
      registry_("VARNEX_REGISTRY_ROOT", (tmp_.path() / "registry").string()),
      tools_("VARNEX_TOOLS_STATE", (tmp_.path() / "tools").string()),
      wsl_("VARNEX_WSL_STATE", (tmp_.path() / "wsl").string()),
      path_("PATH", path_with_standins()),
      simulate_reboot_("VARNEX_SIMULATE_REBOOT", std::nullopt),
      ui_slow_("VARNEX_UI_SLOW", std::nullopt) {}

fsys::path ScriptedMachine::host(std::string_view windows_path) const {
  auto h = winapi::to_host_path(windows_path);
  EXPECT_TRUE(h.ok()) << windows_path;
  return h.ok() ? *h : fsys::path();
}

// Replaces the whole file, so a feature left out of the map is reported by feature() as "Enabled"
// even if an earlier call had set it.
void ScriptedMachine::set_features(const std::map<std::string, std::string>& states) const {
  json doc = json::object();
  for (const auto& [name, state] : states) doc[name] = state;
  EXPECT_EQ(fs::write_file_atomic(root() / "tools" / "dism" / "features.json", doc.dump()), "");
}

std::string ScriptedMachine::feature(std::string_view name) const {
  std::string text;
  if (!fs::read_file(root() / "tools" / "dism" / "features.json", text)) return "Enabled";
  const json doc = json::parse(text);
  return doc.contains(std::string(name)) ? doc.at(std::string(name)).get<std::string>() : "Enabled";
}

void ScriptedMachine::script(std::string_view tool, const json& control) const {
  // wsl keeps its state in a folder of its own beside "tools". For the same reason its log is read
  // through wsl_runs(); runs("wsl") would look under "tools".
  const fsys::path file = tool == "wsl" ? root() / "wsl" / "control.json" : root() / "tools" / std::string(tool) / "control.json";
  EXPECT_EQ(fs::write_file_atomic(file, control.dump()), "");
}

std::vector<std::vector<std::string>> ScriptedMachine::runs(std::string_view tool) const {
  return runs_in(root() / "tools" / std::string(tool) / "invocations.log");
}

std::vector<std::vector<std::string>> ScriptedMachine::wsl_runs() const { return runs_in(root() / "wsl" / "invocations.log"); }

// Reads the 64-bit view. A missing key, a missing value and a value of another type than Sz all
// give nullopt, so a test cannot tell them apart.
std::optional<std::string> ScriptedMachine::hklm(std::string_view key, std::string_view name) const {
  namespace reg = winapi::registry;
  auto k = reg::default_registry().open_key(reg::Hive::LocalMachine, key, reg::View::Bits64);
  if (!k) return std::nullopt;
  auto v = k->query_value(name);
  if (!v || v->type != reg::ValueType::Sz) return std::nullopt;
  return v->text();
}

// The mode is set after the content is written, so the umask does not narrow it and a mode without
// write permission does not block the write.
fsys::path ScriptedMachine::put_file(std::string_view windows_path, const std::string& content, unsigned mode) const {
  const fsys::path p = host(windows_path);
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
  return p;
}

ScriptedMachine::Ran ScriptedMachine::run(const std::string& program, const std::vector<std::string>& args) const {
  desktop::cli::Command command(program, args);
  command.stdin_mode = desktop::cli::Stdio::Null;
  auto out = desktop::cli::run_streaming_command(command, program);
  // Only a run that gave no result fails the test; a non-zero exit is handed back for the caller
  // to judge.
  EXPECT_TRUE(out.ok()) << program << ": " << (out.ok() ? "" : out.error());
  if (!out) return {};
  return Ran{out->exit_code(), out->stdout, out->stderr};
}

// The closure holds the events_ pointer and not the machine itself. It drops the event name, so
// payloads of all events land in one list in the order they were emitted.
EventEmitter ScriptedMachine::emitter() {
  auto sink = events_;
  return [sink](std::string_view, const nlohmann::ordered_json& payload) { sink->push_back(payload); };
}

}  // namespace varnex::installer::testing
