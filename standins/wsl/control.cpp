#include "standins/wsl/control.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/fs/atomic_file.h"
#include "standins/windows_tools/tool_state.h"

namespace varnex::wsl_standin {
using nlohmann::ordered_json;

namespace {

// The messages a real distribution prints when its disk lost the user database.
constexpr const char* kCorruptionSignature =
    "<3>WSL (9 - Relay) ERROR: UtilInitGroups:1307: getpwnam(root) failed 5\n"
    "<3>WSL (9 - Relay) ERROR: CreateProcessCommon:807: getpwnam(root) failed 5\n";

Result<Answer> parse_answer(const ordered_json& j, const std::string& key) {
  Answer a;
  if (j.is_string()) {
    a.out = j.get<std::string>();
    return a;
  }
  if (!j.is_object()) return err("answers." + key + " must be a text or an object");
  a.out = j.value("stdout", "");
  a.err = j.value("stderr", "");
  a.exit_code = j.value("exit_code", 0);
  return a;
}

Result<Fault> parse_fault(const ordered_json& j) {
  if (!j.is_object()) return err("every entry of faults must be an object");
  Fault f;
  f.action = j.value("action", "error");
  if (f.action != "error" && f.action != "hang" && f.action != "delay" && f.action != "stall")
    return err("unknown fault action: " + f.action);
  if (auto m = j.find("match"); m != j.end()) {
    if (!m->is_array()) return err("fault match must be a list of arguments");
    for (const auto& a : *m) {
      if (!a.is_string()) return err("fault match must be a list of arguments");
      f.match.push_back(a.get<std::string>());
    }
  }
  if (auto c = j.find("count"); c != j.end() && !c->is_null()) {
    if (!c->is_number_integer()) return err("fault count must be a whole number");
    f.count = c->get<long long>();
  }
  f.text = j.value("text", "");
  f.exit_code = j.value("exit_code", 1);
  f.stream = j.value("stream", "stderr");
  if (f.stream != "stdout" && f.stream != "stderr" && f.stream != "both")
    return err("fault stream must be stdout, stderr or both");
  f.ms = j.value("ms", 0LL);
  f.bytes = j.value("bytes", 0LL);
  if (f.bytes < 0) return err("fault bytes must not be negative");
  return f;
}

Result<ordered_json> parse_document(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return ordered_json::object();
  ordered_json j = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return err("control.json is not a JSON object");
  return j;
}

Result<Control> control_from(const ordered_json& j) {
  Control c;
  c.corruption_text = kCorruptionSignature;
  c.hostname_i.out = "127.0.0.1 \n";
  c.ip_route_default.out = "default via 127.0.0.1 dev lo \n";
  try {
    c.utf16_bom = j.value("utf16_bom", false);
    if (auto f = j.find("faults"); f != j.end()) {
      if (!f->is_array()) return err("faults must be a list");
      for (const auto& e : *f) {
        auto fault = parse_fault(e);
        if (!fault) return err(fault.error());
        c.faults.push_back(std::move(*fault));
      }
    }
    if (auto k = j.find("corrupt"); k != j.end())
      for (const auto& n : *k) c.corrupt.push_back(n.get<std::string>());
    if (auto t = j.find("corruption_text"); t != j.end()) c.corruption_text = t->get<std::string>();
    if (auto s = j.find("states"); s != j.end())
      for (auto it = s->begin(); it != s->end(); ++it) c.states[it.key()] = it.value().get<std::string>();
    c.states_in_plain_lists = j.value("states_in_plain_lists", false);
    c.wsl_installed = j.value("wsl_installed", true);
    c.wsl2_supported = j.value("wsl2_supported", true);
    if (auto a = j.find("answers"); a != j.end()) {
      if (auto h = a->find("hostname -I"); h != a->end()) {
        auto ans = parse_answer(*h, "hostname -I");
        if (!ans) return err(ans.error());
        c.hostname_i = std::move(*ans);
      }
      if (auto r = a->find("ip -4 route show default"); r != a->end()) {
        auto ans = parse_answer(*r, "ip -4 route show default");
        if (!ans) return err(ans.error());
        c.ip_route_default = std::move(*ans);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return err(std::string("control.json has a value of the wrong type: ") + e.what());
  }
  return c;
}

}  // namespace

bool args_match(const std::vector<std::string>& args, const std::vector<std::string>& pattern) {
  if (pattern.empty()) return true;
  if (pattern.size() > args.size()) return false;
  for (std::size_t start = 0; start + pattern.size() <= args.size(); ++start) {
    bool all = true;
    for (std::size_t k = 0; k < pattern.size() && all; ++k) all = args[start + k] == pattern[k];
    if (all) return true;
  }
  return false;
}

Result<Control> parse_control(const std::string& text) {
  auto doc = parse_document(text);
  if (!doc) return err(doc.error());
  return control_from(*doc);
}

Result<ControlDecision> take_faults(const StateDir& state, const std::vector<std::string>& args) {
  FileLock lock(state.lock_file("control"));
  std::string text;
  (void)::varnex::fs::read_file(state.control_file(), text);
  auto doc = parse_document(text);
  if (!doc) return err(doc.error());
  auto control = control_from(*doc);
  if (!control) return err(control.error());

  ControlDecision decision{std::move(*control), {}};
  std::vector<std::size_t> fired;
  const auto& faults = decision.control.faults;
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const Fault& f = faults[i];
    if ((f.count && *f.count <= 0) || !args_match(args, f.match)) continue;
    if (f.action == "delay") {
      decision.faults.delay_ms += f.ms;
      fired.push_back(i);
    } else if (f.action == "stall") {
      if (decision.faults.stall_after_bytes) continue;
      decision.faults.stall_after_bytes = f.bytes;
      fired.push_back(i);
    } else if (!decision.faults.stop) {
      decision.faults.stop = f;
      fired.push_back(i);
    }
  }

  bool changed = false;
  for (std::size_t i : fired) {
    if (!faults[i].count) continue;
    (*doc)["faults"][i]["count"] = *faults[i].count - 1;
    changed = true;
  }
  if (changed) {
    auto error = ::varnex::fs::write_file_atomic(state.control_file(), doc->dump(2) + "\n");
    if (!error.empty()) return err("cannot write control.json: " + error);
  }
  return decision;
}

void forget_corruption(const StateDir& state, const std::string& name) {
  FileLock lock(state.lock_file("control"));
  std::string text;
  if (!::varnex::fs::read_file(state.control_file(), text)) return;
  auto doc = parse_document(text);
  if (!doc) return;
  auto it = doc->find("corrupt");
  if (it == doc->end() || !it->is_array()) return;
  ordered_json kept = ordered_json::array();
  for (const auto& n : *it)
    if (!(n.is_string() && n.get<std::string>() == name)) kept.push_back(n);
  if (kept.size() == it->size()) return;
  *it = std::move(kept);
  (void)::varnex::fs::write_file_atomic(state.control_file(), doc->dump(2) + "\n");
}

void log_invocation(const StateDir& state, const std::vector<std::string>& args) {
  tools_standin::append_invocation(state.invocation_log(), args);
}

}  // namespace varnex::wsl_standin
