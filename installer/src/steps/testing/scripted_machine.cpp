#include "installer/src/steps/testing/scripted_machine.h"

#include <sys/stat.h>

#include <fstream>

#include "common/fs/atomic_file.h"

namespace varnex::installer::scripted {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;

}  // namespace

// Replaces the whole file: a feature left out of `states` reads as "Enabled" from feature()
// afterwards, whatever an earlier call set.
void ServicingMachine::set_features(const std::map<std::string, std::string>& states) const {
  json doc = json::object();
  for (const auto& [name, state] : states) doc[name] = state;
  EXPECT_EQ(fs::write_file_atomic(root() / "tools" / "dism" / "features.json", doc.dump()), "");
}

std::string ServicingMachine::feature(std::string_view name) const {
  std::string text;
  if (!fs::read_file(root() / "tools" / "dism" / "features.json", text)) return "Enabled";
  const json doc = json::parse(text);
  return doc.contains(std::string(name)) ? doc.at(std::string(name)).get<std::string>() : "Enabled";
}

void ServicingMachine::script(std::string_view tool, const json& control) const {
  const fsys::path file =
      tool == "wsl" ? wsl_state() / "control.json" : root() / "tools" / std::string(tool) / "control.json";
  EXPECT_EQ(fs::write_file_atomic(file, control.dump()), "");
}

std::vector<std::vector<std::string>> ServicingMachine::runs(std::string_view tool) const {
  const fsys::path log =
      tool == "wsl" ? wsl_state() / "invocations.log" : root() / "tools" / std::string(tool) / "invocations.log";
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Each line is a JSON object by itself. One without "args" throws here and so fails the test
    // instead of dropping a run unseen.
    out.push_back(json::parse(line).at("args").get<std::vector<std::string>>());
  }
  return out;
}

std::optional<std::string> ServicingMachine::hklm(std::string_view key, std::string_view name) const {
  namespace reg = winapi::registry;
  auto k = store().open_key(reg::Hive::LocalMachine, key, reg::View::Bits64);
  if (!k) return std::nullopt;
  auto v = k->query_value(name);
  // A value of another type gives nothing, just as a missing one does.
  if (!v || v->type != reg::ValueType::Sz) return std::nullopt;
  return v->text();
}

fsys::path ServicingMachine::put_file(std::string_view windows_path, const std::string& content, unsigned mode) const {
  const fsys::path p = host(windows_path);
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
  return p;
}

EventEmitter ServicingMachine::emitter() {
  // The emitter shares ownership of the list, so it stays usable even if it outlives the machine.
  auto sink = events_;
  return [sink](std::string_view, const nlohmann::ordered_json& payload) { sink->push_back(payload); };
}

}  // namespace varnex::installer::scripted
