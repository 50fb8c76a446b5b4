// A machine for stage-1 tests: drive C: in a folder of the test's own with ProgramData on it, its own registry,
// the Windows tools' stand-ins first on PATH with their state (and the wsl.exe stand-in's) in the test's
// folder, the test switches cleared, and the progress records the steps emit collected.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "installer/src/stage1/progress.h"

namespace varnex::installer::testing {

class ScriptedMachine {
 public:
  ScriptedMachine();

  const std::filesystem::path& root() const { return tmp_.path(); }
  // A Windows path on C: as a host path.
  std::filesystem::path host(std::string_view windows_path) const;
  // C:\ProgramData\Varnex\Desktop on the host.
  std::filesystem::path data_dir() const { return host("C:\\ProgramData\\Varnex\\Desktop"); }

  // dism/features.json.
  void set_features(const std::map<std::string, std::string>& states) const;
  std::string feature(std::string_view name) const;
  // <tool>/control.json, written atomically.
  void script(std::string_view tool, const nlohmann::json& control) const;
  // The arguments of each recorded run of the tool, oldest first.
  std::vector<std::vector<std::string>> runs(std::string_view tool) const;
  // The wsl.exe stand-in's recorded runs.
  std::vector<std::vector<std::string>> wsl_runs() const;

  // A REG_SZ under HKEY_LOCAL_MACHINE (64-bit view), nothing when missing.
  std::optional<std::string> hklm(std::string_view key, std::string_view name) const;

  // Writes a file (folders created) and gives its host path.
  std::filesystem::path put_file(std::string_view windows_path, const std::string& content, unsigned mode = 0644) const;

  // Runs a stand-in or tool by name with the test's environment; gives (exit code, stdout, stderr).
  struct Ran {
    int code = -1;
    std::string out;
    std::string err;
  };
  Ran run(const std::string& program, const std::vector<std::string>& args) const;

  // Collects every record the steps emit.
  EventEmitter emitter();
  const std::vector<nlohmann::ordered_json>& events() const { return *events_; }

 private:
  testing_support::TempDir tmp_;
  testing_support::ScopedEnv drive_;
  testing_support::ScopedEnv program_data_;
  testing_support::ScopedEnv registry_;
  testing_support::ScopedEnv tools_;
  testing_support::ScopedEnv wsl_;
  testing_support::ScopedEnv path_;
  testing_support::ScopedEnv simulate_reboot_;
  testing_support::ScopedEnv ui_slow_;
  std::shared_ptr<std::vector<nlohmann::ordered_json>> events_ = std::make_shared<std::vector<nlohmann::ordered_json>>();
};

}  // namespace varnex::installer::testing
