// The scripted machine of the installer's tests with the servicing tools besides: the stand-ins of dism.exe,
// msiexec.exe and shutdown.exe with their state in the test's folder, the test switches cleared, and the
// progress records the steps emit collected.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/src/setup/progress.h"
#include "installer/src/base/testing/scripted_machine.h"

namespace varnex::installer::scripted {

// The installer as the user started it from a download, and the copy stage 1 keeps for the run after a restart.
inline constexpr const char* kDownloadedInstaller = "C:\\Users\\ana\\Downloads\\VarnexDesktopInstaller.exe";
inline constexpr const char* kStagedInstaller = "C:\\ProgramData\\Varnex\\Desktop\\VarnexDesktopInstaller.exe";

class ServicingMachine : public ScriptedMachine {
 public:
  // The test's own folder (drive C: is its folder "c").
  const std::filesystem::path& root() const { return tmp.path(); }
  // C:\ProgramData\Varnex\Desktop on the host.
  std::filesystem::path data_dir() const { return host("C:\\ProgramData\\Varnex\\Desktop"); }

  // dism/features.json.
  void set_features(const std::map<std::string, std::string>& states) const;
  std::string feature(std::string_view name) const;
  // <tool>/control.json ("wsl": the wsl.exe stand-in's), written atomically.
  void script(std::string_view tool, const nlohmann::json& control) const;
  // The arguments of each recorded run of the tool ("wsl" included), oldest first.
  std::vector<std::vector<std::string>> runs(std::string_view tool) const;

  // A REG_SZ under HKEY_LOCAL_MACHINE (64-bit view), nothing when missing.
  std::optional<std::string> hklm(std::string_view key, std::string_view name) const;

  // Writes a file on C: (folders created) with the mode and gives its host path.
  std::filesystem::path put_file(std::string_view windows_path, const std::string& content, unsigned mode = 0644) const;

  // Collects every record the steps emit.
  EventEmitter emitter();
  const std::vector<nlohmann::ordered_json>& events() const { return *events_; }

 private:
  testing_support::ScopedEnv tools_{"VARNEX_TOOLS_STATE", (tmp.path() / "tools").string()};
  testing_support::ScopedEnv simulate_reboot_{"VARNEX_SIMULATE_REBOOT", std::nullopt};
  testing_support::ScopedEnv ui_slow_{"VARNEX_UI_SLOW", std::nullopt};
  std::shared_ptr<std::vector<nlohmann::ordered_json>> events_ = std::make_shared<std::vector<nlohmann::ordered_json>>();
};

}  // namespace varnex::installer::scripted
