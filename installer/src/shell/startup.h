// The installer's entry: the mode from the command line, the self-tests, telemetry, the elevated relaunch, the
// single-instance guard, the persisted endpoint overrides, and the window with its commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "framework/assets.h"

namespace varnex::installer {

struct StartupModes {
  bool setup = false;      // --stage1, --resume or --repair
  bool uninstall = false;  // --uninstall
  bool administrator() const { return setup || uninstall; }
};
StartupModes startup_modes(std::span<const std::string> args);

// Compared after white space is trimmed from both ends ("--relocated", the end-to-end switches).
bool has_trimmed_flag(std::span<const std::string> args, std::string_view flag);

// The hold time after the first occurrence of `flag`: an unsigned decimal number of up to 64 bits, not trimmed;
// 1500 when missing or not a number.
std::uint64_t selftest_hold_ms(std::span<const std::string> args, std::string_view flag);

// <installer data folder>\installer-webview on the host; empty when the data folder is outside every drive.
std::filesystem::path installer_webview_dir();
// <LOCALAPPDATA>\Varnex\Desktop\installer-webview on the host, for a process without administrator rights.
std::filesystem::path user_webview_dir();

// The process entry. Returns only for the exits it makes itself; a window run ends the process.
int installer_main(int argc, char** argv, framework::AssetTable assets);

}  // namespace varnex::installer
