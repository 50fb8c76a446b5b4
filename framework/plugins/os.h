// Facts about the operating system for pages: `platform`, `os_type`, `family`, `version`, `arch`,
// `exe_extension`, `locale` and `hostname`. The programs are Windows programs, so the answers are the Windows
// ones, read through the layer that stands in for Windows facilities (its registry and environment), not those
// of the host underneath.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/plugin.h"

namespace varnex::framework {

// "{major}.{minor}.{build}" from the registry's CurrentVersion key of Windows NT, "Unknown" when it cannot be
// read.
std::string windows_version();

// The user's locale as a BCP 47 tag ("en-US"), from LC_ALL, else LC_MESSAGES, else LANG ("en_US.UTF-8");
// nothing for the neutral "C" and "POSIX" locales, an unset one or one that is not a language tag.
std::optional<std::string> user_locale();

// The answer of an os command, or nothing for a command the plug-in does not have.
std::optional<nlohmann::ordered_json> os_answer(std::string_view command);

class OsPlugin : public Plugin {
 public:
  std::string name() const override { return "os"; }
  bool handle(Application& app, PluginCall& call) override;
};

}  // namespace varnex::framework
